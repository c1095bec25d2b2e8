#pragma once
// Installs an in-memory server definition as the process-wide one for its
// lifetime, so that server settings read by the system come from it, and
// puts back what it found.

#include "KovHostKit/KovMemServerDef.h"
#include "pu/PUManager.h"

namespace KovTest {

class ScopedServerDef {
 public:
  ScopedServerDef() : mDef(KovMemServerDef::Create()) {
    mDef->AddRef();  // the process-wide slot's reference
    QSynch::SmartCSLock lLock(*PUManager::mpsServerDefLock);
    mSaved = PUManager::mCZunServerDef;
    PUManager::mCZunServerDef = mDef.Get();
  }
  ~ScopedServerDef() {
    ICZunServerDef* lpCurrent = nullptr;
    {
      QSynch::SmartCSLock lLock(*PUManager::mpsServerDefLock);
      lpCurrent = PUManager::mCZunServerDef;
      PUManager::mCZunServerDef = mSaved;
    }
    if (lpCurrent) lpCurrent->Release();
  }
  ScopedServerDef(const ScopedServerDef&) = delete;
  ScopedServerDef& operator=(const ScopedServerDef&) = delete;
  KovMemServerDef* operator->() const { return mDef.Get(); }

 private:
  KovComPtr<KovMemServerDef> mDef;
  ICZunServerDef* mSaved = nullptr;
};

}  // namespace KovTest
