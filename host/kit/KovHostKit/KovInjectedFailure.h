#pragma once
// KovInjectedFailure: a failure that a test arms on one operation of an
// in-memory host object. Armed with a result and optionally a key (a setting
// id, a 1-based index), the operation answers that result instead of doing
// its work, for every key or for that key only. A result of S_FALSE means
// "succeed but yield nothing" (a null interface, no value) where the
// operation hands something out; ArmEmpty makes it answer S_OK with nothing
// (a null interface or text, an output it does not write), the success with
// an empty output that a careless host gives.
//
// Thread safety: Arm, Disarm and Check may be called from any thread; an
// internal mutex guards the armed state. Check of a disarmed failure reads
// one atomic flag and takes no lock.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "QCom/Com.h"

class KovInjectedFailure {
 public:
  // Arms the failure for `key` only, or for every key when none is given.
  // S_OK disarms.
  void Arm(HRESULT result, std::optional<int32_t> key = std::nullopt);
  // Armed to answer S_OK without doing the work.
  void ArmEmpty(std::optional<int32_t> key = std::nullopt);
  void Disarm() { Arm(S_OK); }
  // The armed result for `key`, or nothing when the operation should work.
  std::optional<HRESULT> Check(int32_t key = 0) const;

 private:
  void Set(HRESULT result, bool empty, std::optional<int32_t> key);

  std::atomic<bool> mArmed{false};  // mResult != S_OK or mEmpty, written under mMutex
  mutable std::mutex mMutex;  // guards the members below
  HRESULT mResult = S_OK;
  bool mEmpty = false;
  std::optional<int32_t> mKey;
};
