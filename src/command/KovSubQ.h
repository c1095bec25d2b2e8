#pragma once
// KovSubQ: the abstract interface of the queue family that command PUs and
// their workers see. T is the item type (IKovZunCommand), I the record that
// an item's GetInfo fills (KovZunCommandInfo). The basic queue (KovBasicQ) is
// the one implementation.
//
// Items are compared by object identity where an operation takes an item, by
// their GetId where it takes an id. A queue never owns its items: each entry
// holds one reference (AddRef/Release) and an item handed to a caller carries
// one more for the caller.
//
// Thread safety: every operation may be called from any thread (see the
// implementation for its locking).

#include <cstdint>
#include <string>

#include "command/KovQReturnStatus.h"

template <class T, class I>
class KovSubQ {
 public:
  KovSubQ() = default;
  KovSubQ(const KovSubQ&) = delete;
  KovSubQ& operator=(const KovSubQ&) = delete;

  // Virtual operations, in slot order.
  // Appends `item` (the int is accepted and ignored).
  virtual int Enqueue(T* item, int unused) = 0;
  // Reserved for queues that filter what they accept; no caller in the system.
  virtual bool ReservedQuery(uintptr_t value) = 0;
  // Reserved for queues that filter what they accept; no caller in the system.
  virtual bool ReservedCheck(uintptr_t value) = 0;
  virtual ~KovSubQ() = default;
  // Fills up to `capacity` records, in queue order; false when an item's
  // GetInfo failed (the count is then not written).
  virtual bool CollectInfo(I* infos, int capacity, int* pCount) = 0;
  // Number of entries, waiting and taken.
  virtual int GetSize() = 0;
  virtual std::u16string GetName() = 0;
  virtual bool IsBasicQ() = 0;
  // 2: in the running part, 1: in the waiting part (waiting or taken),
  // 0: absent. Writes the queue that holds it (or null) to `ppQueue` if given.
  virtual int16_t FindById(int id, KovSubQ** ppQueue) = 0;
  // FindById of the item's GetId; 0 for a null item.
  virtual int16_t Find(T* item, KovSubQ** ppQueue) = 0;
  // The first item with that id, with a reference for the caller, or null.
  virtual T* GetById(int id, KovSubQ** ppQueue) = 0;
  // As GetById, over the waiting part only.
  virtual T* GetWaitingById(int id, KovSubQ** ppQueue) = 0;
  // An attribute that is only stored and returned.
  virtual int GetQParam() = 0;
  virtual bool SetQParam(int value) = 0;
};
