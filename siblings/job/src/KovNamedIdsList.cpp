/*
 * Keeps names and ids in two parallel vectors, with hash maps from name and from id to the shared
 * position. AddNameCopy checks both keys before it writes and then fills everything together, so a
 * position found in a map fits both vectors.
 */
#include "QJob/KovNamedIdsList.h"

HRESULT KovNamedIdsList::AddNameCopy(const std::u16string& name, int32_t id) {
  if (mIndexByName.count(name) != 0 || mIndexById.count(id) != 0) return E_INVALIDARG;
  const int32_t index = static_cast<int32_t>(mNames.size());
  mNames.push_back(name);
  mIds.push_back(id);
  mIndexByName.emplace(name, index);
  mIndexById.emplace(id, index);
  if (id >= 0 && id < kDenseIds) {
    // Grows only as far as the id needs and marks the gap absent: id 5 added to an empty table
    // gives six entries, 0 to 4 holding -1.
    if (mDenseIndexById.size() <= static_cast<size_t>(id)) mDenseIndexById.resize(static_cast<size_t>(id) + 1, -1);
    mDenseIndexById[static_cast<size_t>(id)] = index;
  }
  return S_OK;
}

HRESULT KovNamedIdsList::NameToId(const std::u16string& name, int32_t* pId) const {
  if (!pId) return E_POINTER;
  auto it = mIndexByName.find(name);
  if (it == mIndexByName.end()) {
    *pId = -1;
    return E_INVALIDARG;
  }
  *pId = mIds[static_cast<size_t>(it->second)];
  return S_OK;
}

HRESULT KovNamedIdsList::IdToName(int32_t id, std::u16string* pName) const {
  if (!pName) return E_POINTER;
  auto it = mIndexById.find(id);
  if (it == mIndexById.end()) return E_INVALIDARG;
  *pName = mNames[static_cast<size_t>(it->second)];
  return S_OK;
}

HRESULT KovNamedIdsList::NameToIndex(const std::u16string& name, int32_t* pIndex) const {
  if (!pIndex) return E_POINTER;
  auto it = mIndexByName.find(name);
  *pIndex = it == mIndexByName.end() ? -1 : it->second;
  return it == mIndexByName.end() ? E_INVALIDARG : S_OK;
}

HRESULT KovNamedIdsList::IdToIndex(int32_t id, int32_t* pIndex) const {
  if (!pIndex) return E_POINTER;
  if (id >= 0 && id < kDenseIds) {
    // A small id past the table's end was not added, so it is absent without a map lookup.
    // Negative ids and those from 1024 up use the map.
    const int32_t index = static_cast<size_t>(id) < mDenseIndexById.size() ? mDenseIndexById[static_cast<size_t>(id)] : -1;
    *pIndex = index;
    return index >= 0 ? S_OK : E_INVALIDARG;
  }
  auto it = mIndexById.find(id);
  *pIndex = it == mIndexById.end() ? -1 : it->second;
  return it == mIndexById.end() ? E_INVALIDARG : S_OK;
}
