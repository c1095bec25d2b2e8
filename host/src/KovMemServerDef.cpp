/*
 * Resolves a numeric setting in steps: the value set for the id, then the built-in default, then
 * E_INVALIDARG. Ids 0 to 112 sit in an array of atomics and other ids in a map under the mutex,
 * which also guards projects, roles and routers. The unit collection is used without that mutex,
 * so it must be filled before readers start. The Add methods that return an object lend a plain
 * pointer and add no reference for the caller.
 */
#include "KovHostKit/KovMemServerDef.h"

#include <pthread.h>

#include <array>

namespace {

constexpr int32_t kSettingCount = KovMemServerDef::kSettingCount;

// The integer settings of a freshly installed server; text-valued settings
// (3, 13, 16, 31, 72, 83, 88, 92, 96, 97, 102, 103, 107 to 112) read as 0.
constexpr std::array<int32_t, kSettingCount> MakeHostDefaults() {
  // Zero-filled, so an id that is not assigned below, such as 2 or 23, defaults to 0.
  std::array<int32_t, kSettingCount> v{};
  v[0] = 50000;
  v[1] = 1000;
  v[4] = v[5] = 1;
  v[7] = v[8] = 1;
  for (int i = 9; i <= 12; ++i) v[i] = -1;
  v[15] = -1;
  v[17] = -1;
  v[18] = 10000;
  v[19] = 1;
  v[20] = 80;
  v[21] = 600000;
  v[22] = 500000;
  v[24] = 2;
  v[25] = 100;
  v[26] = 30;
  v[27] = 25;
  v[28] = -1;
  v[30] = 1;
  // The order matters: this range is filled first and the next lines overwrite its exceptions, so
  // 38 stays -1, 39 becomes 1 and 40 becomes 0.
  for (int i = 32; i <= 68; ++i) v[i] = -1;
  v[39] = 1;
  v[40] = v[61] = v[62] = v[65] = 0;
  v[70] = -1;
  v[71] = 100;
  v[73] = 34952;
  v[74] = 99;
  v[75] = 97;
  v[76] = v[77] = -1;
  v[79] = -1;
  v[80] = 300;
  v[81] = 5;
  v[82] = 1;
  v[84] = 90;
  for (int i = 85; i <= 87; ++i) v[i] = -1;
  v[89] = 1;
  v[90] = v[91] = -1;
  v[93] = 300;
  v[94] = 1;
  for (int i = 98; i <= 100; ++i) v[i] = 100000000;
  v[104] = 30;
  v[105] = -1;
  v[106] = 30000;
  return v;
}

// Evaluated at compile time, so an index beyond the array in the function above stops the build.
constexpr std::array<int32_t, kSettingCount> kHostDefaults = MakeHostDefaults();

}  // namespace

KovMemServerDef::KovMemServerDef() : mUnits(KovMemProcessingUnits::Create()) {
  // Without this an untouched slot would not read as unset and would hide the default. Relaxed is
  // enough, as no other thread has the object yet.
  for (auto& value : mSetValues) value.store(kUnsetValue, std::memory_order_relaxed);
}

KovComPtr<KovMemServerDef> KovMemServerDef::Create() {
  return KovComPtr<KovMemServerDef>::Attach(new KovMemServerDef);
}

HRESULT KovMemServerDef::get_ProcessingUnits(ICZunProcessingUnits** ppUnits) {
  if (!ppUnits) return E_POINTER;
  *ppUnits = nullptr;
  if (auto hr = mFailUnits.Check()) return *hr;
  mUnits->AddRef();
  *ppUnits = mUnits.Get();
  return S_OK;
}

bool KovMemServerDef::HostDefaultSetting(int32_t id, int32_t* pValue) {
  if (id < 0 || id >= kSettingCount) return false;
  // A null pValue is allowed and only asks whether the id has a default.
  if (pValue) *pValue = kHostDefaults[static_cast<size_t>(id)];
  return true;
}

uint64_t KovMemServerDef::GetNumericSettingReads() const {
  uint64_t reads = 0;
  // The slots are read one after another, so a sum taken while calls are running may miss some of
  // them.
  for (const ReadCount& slot : mSettingReads) reads += slot.count.load();
  return reads;
}

HRESULT KovMemServerDef::get_NumericSetting(int32_t id, int32_t* pValue) {
  // The thread's own slot, by its thread handle (distinct per thread, and
  // cheap to read); threads sharing a slot only share a line.
  const size_t slot = (static_cast<size_t>(pthread_self()) >> 12) % kReadSlots;
  // Counted before any check, so calls that end in E_POINTER or an armed failure count too. The
  // add must be atomic because threads can share a slot: handles 0x7000 and 0x17000 shift to 7 and
  // 23, and both land in slot 7.
  mSettingReads[slot].count.fetch_add(1, std::memory_order_relaxed);
  if (!pValue) return E_POINTER;
  if (auto hr = mFailSetting.Check(id)) return *hr;
  if (id >= 0 && id < kSettingCount) {
    const int64_t lSet = mSetValues[static_cast<size_t>(id)].load(std::memory_order_acquire);
    // The slot is 64 bits wide so that the unset mark lies outside the int32_t range; even
    // INT32_MIN can be set and read back.
    if (lSet != kUnsetValue) {
      *pValue = static_cast<int32_t>(lSet);
      return S_OK;
    }
  } else {
    std::lock_guard lock(mMutex);
    auto it = mSettings.find(id);
    if (it != mSettings.end()) {
      *pValue = it->second;
      return S_OK;
    }
  }
  // Reached when no value is set: id 0 then answers 50000, while -1 or 113 has no default and
  // gives E_INVALIDARG.
  return HostDefaultSetting(id, pValue) ? S_OK : E_INVALIDARG;
}

KovMemProcessingUnit* KovMemServerDef::AddProcessingUnit(std::u16string name,
                                                         const std::vector<std::u16string>& tasks,
                                                         KovMemQueue* queue) {
  auto unit = KovMemProcessingUnit::Create(std::move(name), tasks, queue);
  mUnits->Add(unit.Get());
  return unit.Get();  // the collection holds it
}

void KovMemServerDef::SetNumericSetting(int32_t id, int32_t value) {
  if (id >= 0 && id < kSettingCount) {
    mSetValues[static_cast<size_t>(id)].store(value, std::memory_order_release);
    return;
  }
  // Ids outside the defaults' range are accepted too: once set, 113 is answered like any other,
  // and clearing it brings E_INVALIDARG back.
  std::lock_guard lock(mMutex);
  mSettings[id] = value;
}

void KovMemServerDef::ClearNumericSetting(int32_t id) {
  if (id >= 0 && id < kSettingCount) {
    mSetValues[static_cast<size_t>(id)].store(kUnsetValue, std::memory_order_release);
    return;
  }
  std::lock_guard lock(mMutex);
  mSettings.erase(id);
}

KovMemProjectReference* KovMemServerDef::AddProject(int32_t id) {
  auto project = KovMemProjectReference::Create(id);
  // Taken before the move below leaves `project` empty.
  KovMemProjectReference* raw = project.Get();
  std::lock_guard lock(mMutex);
  // Replacing a project drops the definition's reference to the old one, so a plain pointer to it
  // obtained earlier is valid only while someone else holds a reference.
  mProjects[id] = std::move(project);
  return raw;
}

KovMemProjectReference* KovMemServerDef::GetProject(int32_t id) const {
  std::lock_guard lock(mMutex);
  auto it = mProjects.find(id);
  return it == mProjects.end() ? nullptr : it->second.Get();
}

std::vector<int32_t> KovMemServerDef::GetProjectIds() const {
  std::lock_guard lock(mMutex);
  std::vector<int32_t> ids;
  // The map is ordered by key, so the ids come out ascending whatever the order of adding.
  for (const auto& entry : mProjects) ids.push_back(entry.first);
  return ids;
}

KovMemDBRole* KovMemServerDef::AddDBRole(int32_t id, const GUID& guid, KovMemQueue* queue) {
  auto role = KovMemDBRole::Create(id, guid, queue);
  std::lock_guard lock(mMutex);
  mRoles.push_back(std::move(role));
  // Points at the role itself, not at its place in the vector, so it stays valid when later
  // additions move the elements.
  return mRoles.back().Get();
}

std::vector<KovMemDBRole*> KovMemServerDef::GetDBRoles() const {
  std::lock_guard lock(mMutex);
  std::vector<KovMemDBRole*> roles;
  for (const auto& role : mRoles) roles.push_back(role.Get());
  return roles;
}

void KovMemServerDef::AddRouter(std::string component, std::string level) {
  std::lock_guard lock(mMutex);
  mRouters.emplace_back(std::move(component), std::move(level));
}

std::vector<std::pair<std::string, std::string>> KovMemServerDef::GetRouters() const {
  std::lock_guard lock(mMutex);
  // The copy is made before the guard is destroyed, so the caller can walk it while routers are
  // added.
  return mRouters;
}
