#pragma once
// KovMemServerDef: an in-memory server definition (ICZunServerDef) that a
// host or a test builds in code (or KovServerDefLoader builds from JSON):
// processing units with their task lists and queues, numeric server
// settings, and beside the interface the projects, database roles and log
// routers the host works with.
//
// Numeric settings: a value set with SetNumericSetting is answered as set;
// an id from 0 to 112 that was never set answers the host's own default (the
// integer defaults a freshly installed server has; 0 for the text-valued
// ids); any other id answers E_INVALIDARG. FailNumericSetting makes the
// lookup fail for one id or for all.
//
// Thread safety: build the processing units, projects and roles before the
// definition is handed to readers. Settings, their failure hook and every
// read may be used from any thread at any time. The values set for ids 0 to
// 112 are atomics, read without a lock (a read sees a value as it was set or
// cleared, never a mix); an internal mutex guards the values of other ids
// and the lists. Reference counted; Create hands out the creator's
// reference; the definition holds a reference on everything it lists.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "KovInterfaces/HostInterfaces.h"
#include "KovHostKit/KovInjectedFailure.h"
#include "KovHostKit/KovMemDBRole.h"
#include "KovHostKit/KovMemProcessingUnits.h"
#include "KovHostKit/KovMemProjectReference.h"
#include "KovHostKit/KovMemQueue.h"

class KovMemServerDef : public KovComObject<ICZunServerDef> {
 public:
  // Ids 0 to kSettingCount - 1 have a host default.
  static constexpr int32_t kSettingCount = 113;

  static KovComPtr<KovMemServerDef> Create();

  HRESULT get_ProcessingUnits(ICZunProcessingUnits** ppUnits) override;
  HRESULT get_NumericSetting(int32_t id, int32_t* pValue) override;

  // Appends a processing unit (its queue may be null); the returned unit is
  // owned by the definition and valid while it lives.
  KovMemProcessingUnit* AddProcessingUnit(std::u16string name, const std::vector<std::u16string>& tasks,
                                          KovMemQueue* queue = nullptr);
  KovMemProcessingUnits* GetProcessingUnits() const { return mUnits.Get(); }
  // get_ProcessingUnits answers the armed result (S_FALSE: no collection).
  KovInjectedFailure& FailGetProcessingUnits() { return mFailUnits; }

  void SetNumericSetting(int32_t id, int32_t value);
  // Forgets a value set before, so that the host default answers again.
  void ClearNumericSetting(int32_t id);
  // Keyed by setting id.
  KovInjectedFailure& FailNumericSetting() { return mFailSetting; }
  // How many times get_NumericSetting was called.
  uint64_t GetNumericSettingReads() const;
  // The host's default of a numeric setting; false for an id it has none of.
  static bool HostDefaultSetting(int32_t id, int32_t* pValue);

  // Projects, by id; null when absent. A second project of one id replaces
  // the first.
  KovMemProjectReference* AddProject(int32_t id);
  KovMemProjectReference* GetProject(int32_t id) const;
  std::vector<int32_t> GetProjectIds() const;

  KovMemDBRole* AddDBRole(int32_t id, const GUID& guid, KovMemQueue* queue = nullptr);
  std::vector<KovMemDBRole*> GetDBRoles() const;

  // Log routers (component, level) the host turns on.
  void AddRouter(std::string component, std::string level);
  std::vector<std::pair<std::string, std::string>> GetRouters() const;

 private:
  KovMemServerDef();

  const KovComPtr<KovMemProcessingUnits> mUnits;
  KovInjectedFailure mFailUnits;
  KovInjectedFailure mFailSetting;
  // The calls of get_NumericSetting, counted in a slot of the calling
  // thread's: every job step of the system reads a setting, from whichever
  // worker runs it, and one shared counter would be a line they all write.
  struct alignas(64) ReadCount {
    std::atomic<uint64_t> count{0};
  };
  static constexpr size_t kReadSlots = 16;
  std::array<ReadCount, kReadSlots> mSettingReads;
  // The value set for an id of the defaults' range, or kUnsetValue.
  static constexpr int64_t kUnsetValue = INT64_MIN;
  std::array<std::atomic<int64_t>, kSettingCount> mSetValues;
  mutable std::mutex mMutex;  // guards every member below
  std::map<int32_t, int32_t> mSettings;  // values set for other ids
  std::map<int32_t, KovComPtr<KovMemProjectReference>> mProjects;
  std::vector<KovComPtr<KovMemDBRole>> mRoles;
  std::vector<std::pair<std::string, std::string>> mRouters;
};
