#pragma once
// KovTimerTask: what a KovTimer runs when one of its entries falls due.
//
// A task is reference counted through QSynch::RefCounted; each concrete task
// defines the count and deletes itself when it falls to 0. Run is called on
// the timer's thread, with no timer lock held, so a task may call
// KovTimer::Insert, CancelById and Reschedule (and must not call
// KovTimer::Stop, which would wait for the very thread it runs on).
//
// Clone returns a new, independent copy with no reference taken yet (the
// caller takes the first), or null when no copy can be made.

#include "QSynch/Thread.h"

class KovTimerTask : public QSynch::Runnable {
 public:
  // Runs the task; called by the timer's thread.
  void Run() override = 0;
  virtual KovTimerTask* Clone() = 0;

 protected:
  ~KovTimerTask() override;
};
