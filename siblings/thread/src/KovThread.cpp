#include "QThread/KovThread.h"

#include "QSynch/Thread.h"
#include "QSynch/TimedWait.h"
#include "QThread/KovThreadMgr.h"

KovThread::KovThread(KovThreadMgr& mgr, int id) : mMgr(mgr), mId(id) {
  // Every other member is initialised before mThread (declared last).
  mThread = std::thread([this] { Loop(); });
}

KovThread::~KovThread() {
  {
    QSynch::MutexLock guard(mMutex);
    mQuit = true;
  }
  mCv.notify_all();
  if (!mThread.joinable()) return;
  if (mThread.get_id() == std::this_thread::get_id()) {
    mThread.detach();  // destroyed from its own task: cannot join itself
  } else {
    mThread.join();
  }
}

std::string KovThread::DefaultName() const {
  std::string name("kov-thread-");
  name += std::to_string(mId);
  return name;
}

bool KovThread::SetTask(KovTask* task, std::function<void(KovThread*, HRESULT)> onDone) {
  QSynch::MutexLock lock(mMutex);
  if (mBusy || mStartRequested) return false;
  // A CancelTask still calling into the old task keeps it assigned.
  mCv.wait(lock.Native(), [this] { mMutex.AssertHeld(); return mPins == 0; });
  if (mBusy || mStartRequested) return false;
  mpTask = task;
  mOnDone = task != nullptr ? std::move(onDone) : std::function<void(KovThread*, HRESULT)>();
  return true;
}

bool KovThread::Start() {
  {
    QSynch::MutexLock guard(mMutex);
    if (mpTask == nullptr || mBusy || mStartRequested || mQuit) return false;
    mStartRequested = true;
  }
  mCv.notify_all();
  return true;
}

void KovThread::CancelTask() {
  KovTask* task;
  {
    QSynch::MutexLock guard(mMutex);
    task = mpTask;
    if (task == nullptr) return;
    ++mPins;
  }
  task->Cancel();
  task->CancelLog();
  {
    QSynch::MutexLock guard(mMutex);
    --mPins;
  }
  mCv.notify_all();
}

bool KovThread::WaitForTaskCompletion(uint32_t ms) {
  QSynch::MutexLock lock(mMutex);
  return QSynch::WaitWithLimit(mCv, lock.Native(), ms, [this] {
    mMutex.AssertHeld();
    return !mBusy && !mStartRequested;
  });
}

bool KovThread::IsBusy() const {
  QSynch::MutexLock guard(mMutex);
  return mBusy || mStartRequested;
}

void KovThread::SetThreadInfoHandle(KovThreadInfo* info) {
  QSynch::MutexLock guard(mMutex);
  mpInfo = info;
  if (info != nullptr) info->SetThreadNumber(static_cast<uint32_t>(mId));
}

KovThreadInfo* KovThread::GetThreadInfoHandle() const {
  QSynch::MutexLock guard(mMutex);
  return mpInfo;
}

KovTask* KovThread::GetTask() const {
  QSynch::MutexLock guard(mMutex);
  return mpTask;
}

void KovThread::SetName(const std::string& name) {
  QSynch::MutexLock guard(mMutex);
  mName = name;
}

bool KovThread::PrepareForCheckIn() {
  QSynch::MutexLock lock(mMutex);
  if (mBusy || mStartRequested) {
    // The task cannot be let go while mMutex is held, so it is safe to
    // cancel here; Cancel takes only the task's own sleep mutex.
    mCheckInPending = true;
    if (mpTask != nullptr) mpTask->Cancel();
    return false;
  }
  mCv.wait(lock.Native(), [this] { mMutex.AssertHeld(); return mPins == 0; });
  mpTask = nullptr;
  mOnDone = {};
  mpInfo = nullptr;
  mName.clear();
  return true;
}

void KovThread::Loop() {
  QSynch::SetCurrentThreadName(DefaultName());
  QSynch::MutexLock lock(mMutex);
  for (;;) {
    mCv.wait(lock.Native(), [this] { mMutex.AssertHeld(); return mQuit || mStartRequested; });
    if (mQuit) break;
    KovTask* task = mpTask;
    const std::string name = mName.empty() ? DefaultName() : mName;
    mBusy = true;
    mStartRequested = false;
    lock.Unlock();

    QSynch::SetCurrentThreadName(name);
    task->SetThread(this);
    HRESULT hr;
    try {
      hr = task->Run();
    } catch (...) {
      hr = E_FAIL;  // a task's exception must not end the process
    }
    task->SetThread(nullptr);
    QSynch::SetCurrentThreadName(DefaultName());

    lock.Lock();
    mCv.wait(lock.Native(), [this] { mMutex.AssertHeld(); return mPins == 0; });
    std::function<void(KovThread*, HRESULT)> onDone = std::move(mOnDone);
    mOnDone = {};
    mpTask = nullptr;
    mpInfo = nullptr;  // the record belonged to the task's run
    mBusy = false;
    const bool checkIn = mCheckInPending;
    mCheckInPending = false;
    lock.Unlock();
    mCv.notify_all();

    // The call-back may hand the thread back to the manager, which may lend
    // it out and start it again at once; the loop then picks that up.
    if (onDone) onDone(this, hr);
    if (checkIn) mMgr.CheckIn(this);
    lock.Lock();
  }
}
