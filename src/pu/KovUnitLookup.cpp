/*
 * Translates between unit names and ids through the caller's names list, writing the output only
 * on success.
 */
#include "pu/KovUnitLookup.h"

#include <utility>

#include "QJob/KovNamedIdsList.h"

HRESULT KovUnitLookup::IdByName(const QSynch::RWLock& /*lock*/, const KovNamedIdsList& names,
                                const std::u16string& name, int* pId) {
  int32_t id = -1;
  // Every failure of the list becomes this one code, whereas NameById passes the list's own
  // through.
  if (FAILED(names.NameToId(name, &id))) return E_KOV_PU_NOT_FOUND;
  *pId = id;
  return S_OK;
}

HRESULT KovUnitLookup::NameById(const QSynch::RWLock& /*lock*/, const KovNamedIdsList& names, int id,
                                std::u16string& name) {
  std::u16string found;
  const HRESULT hr = names.IdToName(id, &found);
  if (SUCCEEDED(hr)) name = std::move(found);
  return hr;
}
