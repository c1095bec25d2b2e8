#pragma once
// Priority-scheme objects: how a PU orders the jobs of its station. The
// system only clones and deletes them; the PU library reads them.
//
// Ownership: a clone belongs to whoever asked for it; a PU owns the table of
// clones it is given. Thread safety: a scheme object is not changed once
// made; PriorityOf may be called from any thread (a PU calls it under its
// station lock, so it must not call back into the PU).

#include <memory>
#include <string>

#include "QCom/Com.h"

template <class T>
class KovJobPrioritySchemeObject {
 public:
  explicit KovJobPrioritySchemeObject(int32_t schemeId = 0, std::u16string name = u"") : mSchemeId(schemeId), mName(std::move(name)) {}
  virtual ~KovJobPrioritySchemeObject() = default;
  // A new copy that the caller owns; E_POINTER for a null output.
  virtual HRESULT Clone(KovJobPrioritySchemeObject** ppCopy) const {
    if (!ppCopy) return E_POINTER;
    *ppCopy = new KovJobPrioritySchemeObject(*this);
    return S_OK;
  }
  // The priority of a job under this scheme (higher runs first); the base
  // gives every job 0.
  virtual int32_t PriorityOf(const T& /*job*/) const { return 0; }
  int32_t GetSchemeId() const { return mSchemeId; }
  const std::u16string& GetName() const { return mName; }

 protected:
  KovJobPrioritySchemeObject(const KovJobPrioritySchemeObject&) = default;

 private:
  int32_t mSchemeId;
  std::u16string mName;
};

// The scheme of a PU's warehouse queues; owns the scheme object it wraps.
template <class T>
class KovJobPrioritySchemeObjectWareHouse {
 public:
  explicit KovJobPrioritySchemeObjectWareHouse(KovJobPrioritySchemeObject<T>* scheme) : mpScheme(scheme) {}
  const KovJobPrioritySchemeObject<T>* GetScheme() const { return mpScheme.get(); }

 private:
  std::unique_ptr<KovJobPrioritySchemeObject<T>> mpScheme;
};

class KovJob;
using KovJobScheme = KovJobPrioritySchemeObject<KovJob>;
using KovJobSchemeWareHouse = KovJobPrioritySchemeObjectWareHouse<KovJob>;
inline constexpr int kKovSchemeSlots = 64;
