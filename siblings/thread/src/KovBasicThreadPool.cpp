/*
 * Keeps one slot for each borrowed thread, pairing it with its task and two flags that say how far
 * the task has come. A slot is filled by the constructor, SetTask or AddThread, and
 * StartSlotNoLock marks it running. From then on only the thread's own call-back, OnTaskDone,
 * removes it; a release merely cancels the task and marks the slot. A slot that never started is
 * removed directly, since no call-back would come for it. Both ways end in RemoveSlotNoLock, whose
 * signal lets the destructor and the timed waits test the slots again.
 */
#include "QThread/KovBasicThreadPool.h"

#include "QSynch/TimedWait.h"

namespace {

// The operating system keeps 15 characters of a thread name: the pool's name
// (ASCII only) cut to fit beside the pool id.
std::string MakeThreadName(const std::u16string& poolName, int id) {
  std::string suffix(1, '-');
  suffix += std::to_string(id);
  std::string name;
  // A space is replaced too, because the lower bound itself is excluded.
  for (char16_t c : poolName) name.push_back(c > 0x20 && c < 0x7F ? static_cast<char>(c) : '_');
  if (name.empty()) name = "kov-pool";
  // The pool name is cut, not the id, so that the id stays readable: with id 7 the suffix takes 2
  // characters and leaves 13, and "CommandScheduler" becomes "CommandSchedu-7".
  const size_t room = suffix.size() < 15 ? 15 - suffix.size() : 0;
  if (name.size() > room) name.resize(room);
  return name + suffix;
}

}  // namespace

// The thread name is built from mName because `name` has been moved from by then; this relies on
// mName being declared before mThreadName. Without a prototype the slots stay empty until SetTask
// fills them. The first failed clone or refused thread ends the loop, leaving a smaller pool and
// reporting no error.
KovBasicThreadPool::KovBasicThreadPool(std::u16string name, KovThreadMgr& mgr, int id, int threadCount,
                                       int minThreads, int maxThreads, KovTask* task, bool ownsTasks, bool startNow)
    : mName(std::move(name)),
      mMgr(mgr),
      mId(id),
      mThreadName(MakeThreadName(mName, id)),
      mpPrototype(task),
      mThreadCount(threadCount),
      mMinThreads(minThreads),
      mMaxThreads(maxThreads),
      mOwnsTasks(ownsTasks),
      mStartNow(startNow) {
  QSynch::MutexLock guard(mMutex);
  mStarted = startNow;
  for (int i = 0; i < threadCount; ++i) {
    KovTask* copy = nullptr;
    if (mpPrototype != nullptr) {
      if (FAILED(mpPrototype->Clone(&copy)) || copy == nullptr) break;
    }
    // Copies of the prototype are the pool's own, whatever `ownsTasks` says.
    if (!AddSlotNoLock(copy, true, startNow)) break;
  }
}

KovBasicThreadPool::~KovBasicThreadPool() {
  QSynch::MutexLock lock(mMutex);
  // Counts down because releasing a slot that never started erases it, which shifts only the slots
  // behind it.
  for (size_t i = mSlots.size(); i-- > 0;) {
    if (!mSlots[i].released) ReleaseSlotNoLock(i);
  }
  mCv.wait(lock.Native(), [this] { mMutex.AssertHeld(); return mSlots.empty(); });
}

bool KovBasicThreadPool::AddSlotNoLock(KovTask* task, bool owned, bool start) {
  KovThread* thread = mMgr.CheckOut();
  if (thread == nullptr) {
    if (owned) delete task;
    return false;
  }
  thread->SetName(mThreadName);
  if (task != nullptr) thread->SetTask(task, [this](KovThread* t, HRESULT) { OnTaskDone(t); });
  // The slot is stored before the start so that OnTaskDone can find it. Even a task that returns
  // at once waits there for mMutex, and so sees `running` already set.
  mSlots.push_back(Slot{thread, task, false, false, owned});
  if (start) StartSlotNoLock(mSlots.back());
  return true;
}

void KovBasicThreadPool::StartSlotNoLock(Slot& slot) {
  if (slot.task == nullptr || slot.running || slot.released || mFrozen) return;
  if (slot.thread->Start()) slot.running = true;
}

void KovBasicThreadPool::ReleaseSlotNoLock(size_t index) {
  Slot& slot = mSlots[index];
  if (!slot.running) {
    RemoveSlotNoLock(index);
    return;
  }
  // The slot keeps the task alive until the thread reports its end, which
  // needs mMutex: cancelling here cannot race with the task's deletion.
  slot.released = true;
  slot.task->Cancel();
  slot.task->CancelLog();
}

void KovBasicThreadPool::RemoveSlotNoLock(size_t index) {
  // A copy, since the erase destroys the element while its thread and task are still needed.
  Slot slot = mSlots[index];
  mSlots.erase(mSlots.begin() + static_cast<std::ptrdiff_t>(index));
  // The thread must forget a task that never ran before that task is deleted. CheckIn comes last:
  // after it the manager may lend the thread to another pool. An owned task's destructor runs with
  // mMutex held, so it must not call into this pool.
  if (!slot.running) slot.thread->SetTask(nullptr);
  if (slot.owned) delete slot.task;
  mMgr.CheckIn(slot.thread);
  mCv.notify_all();
}

int KovBasicThreadPool::FindOwnSlotNoLock(const KovThread* thread) const {
  for (size_t i = 0; i < mSlots.size(); ++i) {
    if (mSlots[i].thread == thread && !mSlots[i].released) return static_cast<int>(i);
  }
  return -1;
}

int KovBasicThreadPool::OwnCountNoLock() const {
  int count = 0;
  for (const Slot& slot : mSlots) count += slot.released ? 0 : 1;
  return count;
}

void KovBasicThreadPool::OnTaskDone(KovThread* thread) {
  // Everything, the notification included, happens under mMutex: once it is
  // released a waiting destructor may free the pool.
  QSynch::MutexLock guard(mMutex);
  // Released slots are matched as well, as cancelled and normally finished tasks both end here.
  for (size_t i = 0; i < mSlots.size(); ++i) {
    if (mSlots[i].thread == thread) {
      RemoveSlotNoLock(i);
      return;
    }
  }
}

// Slots that already have a task keep it and their own `owned` flag. With 2 empty slots, 5 tasks
// fill both and borrow 3 more threads, while 1 task fills one and sends the other thread back. The
// minimum and maximum are not applied here.
bool KovBasicThreadPool::SetTask(std::vector<KovTask*>& tasks, uint32_t count, bool ownsTasks) {
  QSynch::MutexLock guard(mMutex);
  mOwnsTasks = ownsTasks;
  const size_t n = count == 0xFFFFFFFFu ? tasks.size() : std::min<size_t>(count, tasks.size());
  bool allPlaced = true;
  size_t next = 0;
  for (Slot& slot : mSlots) {
    if (next == n) break;
    if (slot.task != nullptr || slot.released) continue;
    slot.task = tasks[next++];
    slot.owned = ownsTasks;
    // A null entry uses up its turn but leaves the slot empty, so the last loop returns that
    // thread.
    if (slot.task == nullptr) continue;
    slot.thread->SetTask(slot.task, [this](KovThread* t, HRESULT) { OnTaskDone(t); });
    if (mStartNow) StartSlotNoLock(slot);
  }
  for (; next < n; ++next) {
    if (tasks[next] == nullptr) continue;
    if (!AddSlotNoLock(tasks[next], ownsTasks, mStartNow)) allPlaced = false;
  }
  // Threads that got no task go back to the manager.
  for (size_t i = mSlots.size(); i-- > 0;) {
    if (mSlots[i].task == nullptr) RemoveSlotNoLock(i);
  }
  return allPlaced;
}

bool KovBasicThreadPool::ReleaseThread(KovThread* thread) {
  QSynch::MutexLock guard(mMutex);
  const int index = FindOwnSlotNoLock(thread);
  if (index < 0) return false;
  // With a minimum of 2 and 3 own threads, one release succeeds and the next is refused.
  // ReleaseAll and the destructor do not apply this bound.
  if (mMinThreads > 0 && OwnCountNoLock() <= mMinThreads) return false;
  ReleaseSlotNoLock(static_cast<size_t>(index));
  return true;
}

bool KovBasicThreadPool::AddThread(std::vector<int>& /*threadIds*/, KovTask* task, bool /*start*/) {
  // A basic pool does not address its threads by id.
  QSynch::MutexLock guard(mMutex);
  if (mOwnsTasks) delete task;
  return false;
}

bool KovBasicThreadPool::AddThread(KovTask* task, bool start) {
  if (task == nullptr) return false;
  QSynch::MutexLock guard(mMutex);
  // Released threads do not count: with a maximum of 4, 3 own and 2 released threads still allow
  // one more, so 6 may be on loan for a while.
  if (mMaxThreads > 0 && OwnCountNoLock() >= mMaxThreads) {
    if (mOwnsTasks) delete task;
    return false;
  }
  return AddSlotNoLock(task, mOwnsTasks, start);
}

bool KovBasicThreadPool::ReleaseThread(std::vector<int>& /*threadIds*/) { return false; }

bool KovBasicThreadPool::ReleaseThread() {
  QSynch::MutexLock guard(mMutex);
  if (mMinThreads > 0 && OwnCountNoLock() <= mMinThreads) return false;
  for (size_t i = mSlots.size(); i-- > 0;) {
    if (!mSlots[i].released) {
      ReleaseSlotNoLock(i);
      return true;
    }
  }
  return false;
}

// Tasks already running carry on; the flag is only read when a slot is about to start.
bool KovBasicThreadPool::Freeze() {
  QSynch::MutexLock guard(mMutex);
  mFrozen = true;
  return true;
}

bool KovBasicThreadPool::Defreeze() {
  QSynch::MutexLock guard(mMutex);
  mFrozen = false;
  if (mStarted) {
    for (Slot& slot : mSlots) StartSlotNoLock(slot);
  }
  return true;
}

bool KovBasicThreadPool::Start() {
  QSynch::MutexLock guard(mMutex);
  mStarted = true;
  // Counts as success because mStarted is now set, and Defreeze will start the waiting slots.
  if (mFrozen) return true;
  bool allStarted = true;
  for (Slot& slot : mSlots) {
    StartSlotNoLock(slot);
    if (slot.task != nullptr && !slot.released && !slot.running) allStarted = false;
  }
  return allStarted;
}

int KovBasicThreadPool::Size() {
  QSynch::MutexLock guard(mMutex);
  return OwnCountNoLock();
}

// Appends to `infos` without clearing it. Threads with no handle are skipped, so fewer entries
// than Size may be added; the pointers are borrowed.
HRESULT KovBasicThreadPool::GetThreadInfo(std::vector<KovThreadInfo*>& infos) {
  QSynch::MutexLock guard(mMutex);
  for (const Slot& slot : mSlots) {
    if (slot.released) continue;
    if (KovThreadInfo* info = slot.thread->GetThreadInfoHandle()) infos.push_back(info);
  }
  return S_OK;
}

bool KovBasicThreadPool::ReleaseAll() {
  QSynch::MutexLock guard(mMutex);
  for (size_t i = mSlots.size(); i-- > 0;) {
    if (!mSlots[i].released) ReleaseSlotNoLock(i);
  }
  return true;
}

bool KovBasicThreadPool::WaitFor(uint32_t ms, bool released) {
  QSynch::MutexLock lock(mMutex);
  return QSynch::WaitWithLimit(mCv, lock.Native(), ms, [this, released] {
    mMutex.AssertHeld();
    for (const Slot& slot : mSlots) {
      // Only started tasks are waited for, so slots that are empty or held back by a freeze do not
      // delay the result. A task waiting for its own group would block itself until the limit.
      if (slot.running && slot.released == released) return false;
    }
    return true;
  });
}

bool KovBasicThreadPool::WaitForThreadsCompletion(uint32_t ms) { return WaitFor(ms, false); }

bool KovBasicThreadPool::WaitForReleasedCompletion(uint32_t ms) { return WaitFor(ms, true); }

int KovBasicThreadPool::GetMinThreads() {
  QSynch::MutexLock guard(mMutex);
  return mMinThreads;
}

int KovBasicThreadPool::GetMaxThreads() {
  QSynch::MutexLock guard(mMutex);
  return mMaxThreads;
}

// The pointer is borrowed, and the thread may leave the pool as soon as the lock is released.
KovThread* KovBasicThreadPool::FindThreadById(int id) {
  QSynch::MutexLock guard(mMutex);
  for (const Slot& slot : mSlots) {
    if (!slot.released && slot.thread->GetId() == id) return slot.thread;
  }
  return nullptr;
}

void KovBasicThreadPool::SetMinThreads(int minThreads) {
  QSynch::MutexLock guard(mMutex);
  mMinThreads = minThreads;
}

// Lowering the maximum releases nothing; AddThread refuses until the pool's own count has fallen
// below it.
void KovBasicThreadPool::SetMaxThreads(int maxThreads) {
  QSynch::MutexLock guard(mMutex);
  mMaxThreads = maxThreads;
}

int KovBasicThreadPool::GetReleasedCount() {
  QSynch::MutexLock guard(mMutex);
  int count = 0;
  for (const Slot& slot : mSlots) count += slot.released ? 1 : 0;
  return count;
}
