/*
 * Builds the table of default settings by id and copies it whole. InitSettings writes the
 * variants, derives the integer array from them and raises the filled flag last, so a reader that
 * sees the flag set also sees both arrays complete. Assignment lowers that flag while it replaces
 * the arrays.
 */
#include "pu/ZunServerSettings.h"

#include <string>

#include "QBase/Base.h"

namespace {

// Both ends are included, so first == last sets one entry. The index is unchecked: ids must stay
// within 0 to kCount - 1.
void Fill(std::array<QDataType::Variant, ZunServerSettings::kCount>& s, int first, int last, int32_t value) {
  for (int id = first; id <= last; ++id) s[static_cast<size_t>(id)] = value;
}

}  // namespace

HRESULT ZunServerSettings::InitSettings() {
  auto& s = mSettings;
  const std::u16string zeroGuid = QBase::Guid2String(QBase::Guid{});
  auto text = [&s](int id, std::u16string value) { s[static_cast<size_t>(id)] = std::move(value); };

  Fill(s, 0, 0, 50000);
  Fill(s, 1, 1, 1000);
  Fill(s, 2, 2, 0);
  text(3, u"<ServerInstallDirectory>\\Backup\\<ServerInstanceName>");
  Fill(s, 4, 5, 1);
  Fill(s, 6, 6, 0);
  Fill(s, 7, 8, 1);
  Fill(s, 9, 12, -1);
  text(13, u"");
  Fill(s, 14, 14, 0);
  Fill(s, 15, 15, -1);
  text(16, u"");
  Fill(s, 17, 17, -1);
  Fill(s, 18, 18, 10000);
  Fill(s, 19, 19, 1);
  Fill(s, 20, 20, 80);
  Fill(s, 21, 21, 600000);
  Fill(s, 22, 22, 500000);
  Fill(s, 23, 23, 0);
  Fill(s, 24, 24, 2);
  Fill(s, 25, 25, 100);
  Fill(s, 26, 26, 30);
  Fill(s, 27, 27, 25);
  Fill(s, 28, 28, -1);
  Fill(s, 29, 29, 0);
  Fill(s, 30, 30, 1);
  text(31, kDefaultMulticastGroup);
  // A base value for the whole range; the next two lines then overwrite some ids in it, so they
  // must follow. Id 40, for example, gets -1 here and ends as 0.
  Fill(s, 32, 68, -1);
  Fill(s, 39, 39, 1);
  for (int id : {40, 61, 62, 65}) Fill(s, id, id, 0);
  Fill(s, 69, 69, 0);
  Fill(s, 70, 70, -1);
  Fill(s, 71, 71, 100);
  text(72, u"");
  Fill(s, 73, 73, 34952);
  Fill(s, 74, 74, 99);
  Fill(s, 75, 75, 97);
  Fill(s, 76, 77, -1);
  Fill(s, 78, 78, 0);
  Fill(s, 79, 79, -1);
  Fill(s, 80, 80, 300);
  Fill(s, 81, 81, 5);
  Fill(s, 82, 82, 1);
  text(83, zeroGuid);
  Fill(s, 84, 84, 90);
  Fill(s, 85, 87, -1);
  text(88, u"");
  Fill(s, 89, 89, 1);
  Fill(s, 90, 91, -1);
  text(92, u"23:59");
  Fill(s, 93, 93, 300);
  Fill(s, 94, 94, 1);
  Fill(s, 95, 95, 0);
  text(96, u"");
  text(97, u"");
  Fill(s, 98, 100, 100000000);
  Fill(s, 101, 101, 0);
  text(102, u"");
  text(103, u"");
  Fill(s, 104, 104, 30);
  Fill(s, 105, 105, -1);
  Fill(s, 106, 106, 30000);
  text(107, u"");
  text(108, zeroGuid);
  s[109].Clear();
  text(110, zeroGuid);
  s[111].Clear();
  text(112, u"");
  for (size_t i = 0; i < s.size(); ++i) mInts[i] = s[i].ToInt();
  mFilled.store(true, std::memory_order_release);
  return S_OK;
}

// Written out because std::atomic cannot be copied, which rules out a defaulted copy.
ZunServerSettings::ZunServerSettings(const ZunServerSettings& other)
    : mSettings(other.mSettings), mInts(other.mInts), mFilled(other.mFilled.load(std::memory_order_acquire)) {}

ZunServerSettings& ZunServerSettings::operator=(const ZunServerSettings& other) {
  // Without this check, self-assignment would clear the flag and then read back its own false,
  // leaving a filled table marked unfilled.
  if (this != &other) {
    mFilled.store(false, std::memory_order_relaxed);
    mSettings = other.mSettings;
    mInts = other.mInts;
    mFilled.store(other.mFilled.load(std::memory_order_acquire), std::memory_order_release);
  }
  return *this;
}
