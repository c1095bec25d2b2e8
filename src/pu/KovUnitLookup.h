#pragma once
// KovUnitLookup: the lookups that PUManager's two unit registries share. A
// registry is a vector of units in creation order (PUs, command PUs) and a
// names list pairing each unit's name with its id; both registries answer
// by name and by id in the same way and differ only in how a unit tells its
// id (the caller's `idOf`: a unit pointer in, its id out).
//
// Thread safety: the functions take no lock and keep nothing. The caller
// holds the lock that guards the vector and the names list (PUManager's
// mpLock, for reading at least) and names it as `lock`, so that the
// thread-safety analysis checks that it is held. Units are neither owned
// nor kept: what a lookup hands out stays the registry's.

#include <string>
#include <vector>

#include "QSynch/RWLock.h"
#include "QSynch/ThreadAnnotations.h"
#include "frame/KovResultCodes.h"

class KovNamedIdsList;

class KovUnitLookup {
 public:
  KovUnitLookup() = delete;

  // The id registered under `name` in `*pId`; E_KOV_PU_NOT_FOUND (and
  // `*pId` untouched) for a name that is not registered.
  static HRESULT IdByName(const QSynch::RWLock& lock, const KovNamedIdsList& names, const std::u16string& name,
                          int* pId) KOV_REQUIRES_SHARED(lock);

  // The first unit with the id, or null when none has it.
  template <class Unit, class IdOf>
  static Unit* ById([[maybe_unused]] const QSynch::RWLock& lock, const std::vector<Unit*>& units, int id,
                    IdOf idOf) KOV_REQUIRES_SHARED(lock) {
    for (Unit* unit : units) {
      if (idOf(unit) == id) return unit;
    }
    return nullptr;
  }

  // The unit registered under `name` in `*ppUnit` (null when no unit has its
  // id) and success; E_KOV_PU_NOT_FOUND (and `*ppUnit` untouched) for a name
  // that is not registered.
  template <class Unit, class IdOf>
  static HRESULT ByName(const QSynch::RWLock& lock, const KovNamedIdsList& names, const std::vector<Unit*>& units,
                        const std::u16string& name, IdOf idOf, Unit** ppUnit) KOV_REQUIRES_SHARED(lock) {
    int id = -1;
    const HRESULT hr = IdByName(lock, names, name, &id);
    if (FAILED(hr)) return hr;
    *ppUnit = ById(lock, units, id, idOf);
    return S_OK;
  }

  // The name registered under `id` in `name`, and the names list's answer;
  // `name` is left as it was when the id is not registered.
  static HRESULT NameById(const QSynch::RWLock& lock, const KovNamedIdsList& names, int id, std::u16string& name)
      KOV_REQUIRES_SHARED(lock);
};
