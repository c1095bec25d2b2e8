#pragma once
// KovScriptedPU: a KovPU double whose answers a test scripts and whose calls
// it records. It takes over everything the PU constructor is given (task
// copies, arrays, scheme tables, warehouse scheme) and deletes it, and keeps
// a description of what it received.
//
// KovScriptedPU::Scope installs the PU factory that builds scripted PUs for
// its lifetime: each new PU is passed to the scope's hook, and the
// construction of a name listed in the scope's throw set throws a
// QBase::Message instead.
//
// Thread safety: the scripted results and the counters are atomic; the
// recorded lists are guarded by one mutex; Enter may be called from any
// thread. A Scope is made and destroyed on the test's thread while no PU is
// being created.

#include <array>
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "QPU/KovPU.h"
#include "support/KovFakeThreadPool.h"

class KovScriptedPU : public KovPU {
 public:
  // What the constructor received. Scheme slots hold the scheme id of each
  // copy, -1 for an empty slot.
  struct Received {
    std::u16string name;
    int id = 0;
    bool hasPUTask = false;
    bool hasCheckTask = false;
    std::list<std::u16string> names;
    bool hasMaintenanceTask = false;
    std::vector<int> taskIds;
    uint32_t displayPeriodicity = 0;
    DependencyManager* dependencyManager = nullptr;
    std::array<int, kKovSchemeSlots> schemeSlots{};
    bool flag = false;
    ICZunProcessingUnit* config = nullptr;
    int wareHouseSchemeId = -1;  // -1: no warehouse scheme
    int threadWaitLimit = 0;
  };

  class Scope {
   public:
    Scope();
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    // Called with every new scripted PU, before the manager sees it.
    std::function<void(KovScriptedPU&)> onCreate;
    // Names whose construction throws.
    std::set<std::u16string> throwFor;
  };

  KovScriptedPU(const std::u16string& name, KovThreadMgr& threadMgr, KovJobTask* puTask,
                KovJobTask* checkGovernersTask, int id, const std::list<std::u16string>& names,
                KovTask* maintenanceTask, int taskCount, int* taskIds, KovJobTask** tasks,
                uint32_t displayPeriodicity, DependencyManager* dependencyManager, KovJobScheme** schemes, bool flag,
                ICZunProcessingUnit* config, KovJobSchemeWareHouse* wareHouse, int threadWaitLimit);
  ~KovScriptedPU() override;

  HRESULT Enter(KovJob* job) override;
  HRESULT StartThreads() override;
  HRESULT StopThreads() override;
  HRESULT WaitForPUCompletion(uint32_t timeoutMs) override;
  HRESULT GetLoad(int32_t* pLoad) override;
  HRESULT GetThreadPool(KovThreadPool** ppPool) override;
  HRESULT GetStation(KovJobStation** ppStation) override;
  HRESULT SetThreads(int32_t count) override;
  HRESULT SetThreadsForQ(int32_t count, const std::list<std::u16string>& queueNames) override;
  HRESULT GetThreadsForQ(int32_t* pCount, const std::list<std::u16string>& queueNames) override;
  HRESULT AddTopLevelQ(const std::u16string& name, ICZunQueue* queue) override;
  HRESULT UpdateTopLevelQ(const std::u16string& name, ICZunQueue* queue) override;
  HRESULT AddThreadToMostLoadedQ(int32_t count) override;
  HRESULT ReleaseThreadFromLeastLoadedQ(int32_t count) override;
  HRESULT SetMaxUserExecutingJobs(int32_t projectId, uint32_t limit) override;
  HRESULT UpdateConfiguration(KovJobScheme** schemes) override;
  const std::u16string& GetName() const override { return mReceived.name; }
  int GetId() const override { return mReceived.id; }
  int GetThreadCount() override { return mPool ? mPool->Size() : 0; }

  const Received& GetReceived() const { return mReceived; }
  // Gives the PU a fake pool of `threads` threads (null pool when < 0).
  void SetPoolSize(int threads);

  // Scripted answers.
  std::atomic<HRESULT> mStartResult{S_OK};
  std::atomic<HRESULT> mStopResult{S_OK};
  std::atomic<HRESULT> mWaitResult{S_OK};
  std::atomic<HRESULT> mEnterResult{S_OK};
  std::atomic<HRESULT> mLoadResult{S_OK};
  std::atomic<int32_t> mLoad{0};
  std::atomic<HRESULT> mPoolResult{S_OK};
  std::atomic<HRESULT> mAddQResult{S_OK};
  std::atomic<HRESULT> mUpdateQResult{S_OK};
  std::atomic<HRESULT> mAddThreadResult{S_OK};
  std::atomic<HRESULT> mReleaseThreadResult{S_OK};
  std::atomic<HRESULT> mUpdateConfigurationResult{S_OK};
  // Called by Enter (after recording) when set; its result is Enter's.
  std::function<HRESULT(KovJob*)> mOnEnter;

  // Counters.
  std::atomic<int> mStarts{0};
  std::atomic<int> mStops{0};
  std::atomic<int> mWaits{0};
  std::atomic<int> mLoadReads{0};
  std::atomic<int> mThreadsAdded{0};     // sum of the counts asked for
  std::atomic<int> mThreadsReleased{0};  // sum of the counts asked for
  std::atomic<int> mAddThreadCalls{0};
  std::atomic<int> mReleaseThreadCalls{0};

  // Recorded calls, guarded by mMutex.
  struct Call {
    std::string op;
    std::u16string name;
    int a = 0;
    int b = 0;
  };
  std::vector<Call> Calls() const;
  std::vector<KovJob*> Entered() const;
  // Scheme ids of each table UpdateConfiguration received (-1: empty slot).
  std::vector<std::array<int, kKovSchemeSlots>> Tables() const;

 private:
  void Record(Call call);

  Received mReceived;
  std::unique_ptr<KovJobTask> mpPUTask;
  std::unique_ptr<KovJobTask> mpCheckTask;
  std::unique_ptr<KovTask> mpMaintenanceTask;
  std::vector<std::unique_ptr<KovJobTask>> mTasks;
  std::unique_ptr<KovJobSchemeWareHouse> mpWareHouse;
  std::unique_ptr<KovFakeThreadPool> mPool;

  mutable std::mutex mMutex;  // guards the recorded lists
  std::vector<Call> mCalls;
  std::vector<KovJob*> mEntered;
  std::vector<std::array<int, kKovSchemeSlots>> mTables;
};
