#pragma once
// KovServerDefPointer: the process-wide pointer to the host's server
// definition (PUManager::mCZunServerDef). Every job step looks a server
// setting up through it, from every worker thread, so reading it takes no
// lock and writes no line that other readers share: a reader uses the
// definition inside a read section of the pointer's ReadEpoch (Borrow), or
// takes a reference of its own inside one (Copy); whoever replaces the
// pointer waits, before the store returns, until every read section that
// might have seen the previous definition has ended. The previous
// definition may therefore be released as soon as the store returns.
//
// Thread safety: any thread may read and store. Stores are made under
// PUManager::mpsServerDefLock (the store itself does not need it). A store
// waits for the reads under way: a Copy's AddRef, or the host call of a
// settings lookup that borrows the definition; so a borrowing thread must
// not store (the host's get_NumericSetting must not set the definition).
// The pointer holds no reference of its own: whoever stores it keeps the
// definition's reference and releases the previous one.

#include <atomic>

#include "KovInterfaces/HostInterfaces.h"
#include "QCom/Com.h"
#include "QSynch/ReadEpoch.h"
#include "frame/KovExport.h"

class KOV_API KovServerDefPointer {
 public:
  KovServerDefPointer() = default;
  KovServerDefPointer(const KovServerDefPointer&) = delete;
  KovServerDefPointer& operator=(const KovServerDefPointer&) = delete;

  // The definition with a reference of the caller's (null when none is set).
  KovComPtr<ICZunServerDef> Copy();
  // The definition for the lifetime of the borrow, without a reference: a
  // store waits for the borrow to end. Not to be kept beyond one call.
  class Borrow {
   public:
    explicit Borrow(KovServerDefPointer& pointer)
        : mSection(pointer.mReaders), mpDef(pointer.mPointer.load(std::memory_order_seq_cst)) {}
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;
    ICZunServerDef* Get() const { return mpDef; }

   private:
    QSynch::ReadEpoch::ReadSection mSection;  // opened before the pointer is read
    ICZunServerDef* const mpDef;
  };
  // Stores `def` and returns the previous pointer once no reader can still
  // take a reference on it.
  ICZunServerDef* Exchange(ICZunServerDef* def);
  KovServerDefPointer& operator=(ICZunServerDef* def) {
    (void)Exchange(def);
    return *this;
  }
  // The pointer as it is now, without a reference: for a null test, or for
  // whoever stores under mpsServerDefLock and so knows it stays put.
  ICZunServerDef* Peek() const { return mPointer.load(std::memory_order_acquire); }
  operator ICZunServerDef*() const { return Peek(); }

 private:
  std::atomic<ICZunServerDef*> mPointer{nullptr};
  QSynch::ReadEpoch mReaders;
};
