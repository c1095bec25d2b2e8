#pragma once
// KovJobTask: a task that runs one step of a job. A PU holds prototypes and
// runs copies; the job is attached with SetJob (not a reference: the caller
// keeps the job alive while it is attached). After Run, the outcome value
// tells more than the result (the governor check sets 2 to hold the job).
//
// Thread safety: as KovTask; a copy belongs to the thread that runs it.

#include <string>

#include "QThread/KovTask.h"

class KovJob;
class KovJobData;
using KovJobDataFactory = HRESULT (*)(const KovJob* job, int kind, KovJobData** ppData);

class KovJobTask : public KovTask {
 public:
  KovJobTask() = default;
  // A copy keeps the job data factory; it starts detached with outcome 0.
  KovJobTask(const KovJobTask& o) : KovTask(o), mFactory(o.mFactory), mpJob(nullptr), mOutcome(0) {}
  KovJobTask& operator=(const KovJobTask&) { return *this; }

  // Fifth virtual operation: a short description for diagnostics.
  virtual std::u16string Describe() const { return u"KovJobTask"; }
  // Sixth virtual operation: prepares the copy for a PU with the job data
  // factory; 0 when ready. The base accepts any factory.
  virtual HRESULT InitTask(KovJobDataFactory factory);
  KovJobDataFactory GetJobDataFactory() const { return mFactory; }

  void SetJob(KovJob* job) { mpJob = job; }
  KovJob* GetJob() const { return mpJob; }
  int GetOutcome() const { return mOutcome; }
  void SetOutcome(int outcome) { mOutcome = outcome; }

  // Clone as a job task; E_POINTER for a null output, E_NOINTERFACE (copy
  // deleted) when Clone makes something that is not a job task.
  HRESULT CloneJobTask(KovJobTask** ppTask);

  // The job library's own table of job-task names (process-wide, locked).
  // S_OK when the id gets the name (a later name replaces an earlier one),
  // S_FALSE when it had that name already, E_INVALIDARG for an empty name.
  static HRESULT AddName(const std::u16string& name, int32_t id);
  static std::u16string NameOf(int32_t id);  // empty when unknown

 protected:
  KovJobDataFactory mFactory = nullptr;

 private:
  KovJob* mpJob = nullptr;
  int mOutcome = 0;
};
