#pragma once
// KovZunCommandInfo: the per-command record that a command's GetInfo fills
// (see KovSubQ::CollectInfo). Two 32-bit words whose meaning belongs to the
// host; the system only copies them. A plain value type, not synchronised.

#include <cstdint>

#include "frame/KovExport.h"

class KovZunCommandInfo {
 public:
  KovZunCommandInfo() = default;
  KovZunCommandInfo(uint32_t word0, uint32_t word1) : mWord0(word0), mWord1(word1) {}
  KovZunCommandInfo(const KovZunCommandInfo&) = default;
  // Copies both words. Exported: hosts assign records across the boundary.
  KOV_API KovZunCommandInfo& operator=(const KovZunCommandInfo& other);

  uint32_t GetWord0() const { return mWord0; }
  uint32_t GetWord1() const { return mWord1; }
  void SetWords(uint32_t word0, uint32_t word1) {
    mWord0 = word0;
    mWord1 = word1;
  }
  bool operator==(const KovZunCommandInfo&) const = default;

 private:
  uint32_t mWord0 = 0;
  uint32_t mWord1 = 0;
};
