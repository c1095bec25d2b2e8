#pragma once
// ZunServerSettings: the built-in table of numeric server settings that
// answers PUManager::GetServerDefSetting while the host has set no server
// definition. It holds one variant per setting id 0 to kCount - 1; the
// entries are empty until InitSettings fills them with the defaults.
//
// Thread safety: none of its own. The process-wide table
// (PUManager::msServerDefSettings) is filled and read only under
// PUManager::mpsServerDefLock.

#include <array>
#include <cstdint>

#include "QCom/Com.h"
#include "QDataType/Variant.h"
#include "frame/KovExport.h"

class KOV_API ZunServerSettings {
 public:
  static constexpr int kCount = 113;

  // Ids of the settings the system reads itself.
  static constexpr int kMaxJobsPerServer = 0;
  static constexpr int kThreadBalanceLevel = 23;
  static constexpr int kThreadWaitLimitMinutes = 24;
  static constexpr int kThreadBalanceInterval = 26;
  static constexpr int kThreadBalanceTolerance = 27;

  // The text of setting 31, the default multicast group.
  static constexpr const char16_t* kDefaultMulticastGroup = u"239.192.0.1";

  ZunServerSettings() = default;

  // Fills every entry with its default (ids 109 and 111 stay empty).
  // Filling the table cannot fail: the result is always S_OK.
  [[nodiscard]] HRESULT InitSettings();

  static constexpr bool IsValidId(int id) { return id >= 0 && id < kCount; }
  // The entry of `id`; the id must be valid.
  const QDataType::Variant& Get(int id) const { return mSettings.at(static_cast<size_t>(id)); }

 private:
  std::array<QDataType::Variant, kCount> mSettings;
};
