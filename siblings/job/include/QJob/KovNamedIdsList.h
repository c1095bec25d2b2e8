#pragma once
// KovNamedIdsList: a list of (name, id) pairs in insertion order; the index of
// a pair is its position. Names are copied. A duplicate name or a duplicate
// id is refused (E_INVALIDARG); a name or id that is absent gives
// E_INVALIDARG with the output set to -1 (index, id) or left alone (name).
//
// Thread safety: none; the owner locks.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "QCom/Com.h"

class KovNamedIdsList {
 public:
  KovNamedIdsList() = default;
  ~KovNamedIdsList() = default;

  HRESULT AddNameCopy(const std::u16string& name, int32_t id);
  HRESULT NameToId(const std::u16string& name, int32_t* pId) const;
  HRESULT IdToName(int32_t id, std::u16string* pName) const;
  HRESULT NameToIndex(const std::u16string& name, int32_t* pIndex) const;
  HRESULT IdToIndex(int32_t id, int32_t* pIndex) const;
  size_t Size() const { return mNames.size(); }

 private:
  std::vector<std::u16string> mNames;
  std::vector<int32_t> mIds;
  std::unordered_map<std::u16string, int32_t> mIndexByName;
  std::unordered_map<int32_t, int32_t> mIndexById;
  // The index of each id from 0 to kDenseIds - 1 (-1: absent), beside the
  // map: job-task ids are small, and a job step looks its task's index up.
  static constexpr int32_t kDenseIds = 1024;
  std::vector<int32_t> mDenseIndexById;
};
