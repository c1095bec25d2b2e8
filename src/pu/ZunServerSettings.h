#pragma once
// ZunServerSettings: the built-in table of numeric server settings that
// answers PUManager::GetServerDefSetting while the host has set no server
// definition. It holds one variant per setting id 0 to kCount - 1; the
// entries are empty until InitSettings fills them with the defaults.
//
// Beside the variants the table keeps each entry's integer conversion,
// taken once when it is filled (the entries never change afterwards), and a
// flag that says it is filled.
//
// Thread safety: InitSettings and assignment are not safe against readers;
// the process-wide table (PUManager::msServerDefSettings) is filled only
// under PUManager::mpsServerDefLock. Once IsFilled has answered true (an
// acquire read of the flag that InitSettings sets last, with release), Get
// and GetInt may be called from any thread without a lock.

#include <array>
#include <atomic>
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
  // Copies the entries, their conversions and the filled flag. Not safe
  // against a concurrent InitSettings of either table.
  ZunServerSettings(const ZunServerSettings& other);
  ZunServerSettings& operator=(const ZunServerSettings& other);

  // Fills every entry with its default (ids 109 and 111 stay empty).
  // Filling the table cannot fail: the result is always S_OK.
  [[nodiscard]] HRESULT InitSettings();

  static constexpr bool IsValidId(int id) { return id >= 0 && id < kCount; }
  // The entry of `id`; the id must be valid.
  const QDataType::Variant& Get(int id) const { return mSettings.at(static_cast<size_t>(id)); }
  // The integer conversion of entry `id` as taken when the table was filled
  // (0 before); the id must be valid.
  int32_t GetInt(int id) const { return mInts.at(static_cast<size_t>(id)); }
  // True once InitSettings has filled the table and its conversions.
  bool IsFilled() const { return mFilled.load(std::memory_order_acquire); }

 private:
  std::array<QDataType::Variant, kCount> mSettings;
  std::array<int32_t, kCount> mInts{};
  std::atomic<bool> mFilled{false};
};
