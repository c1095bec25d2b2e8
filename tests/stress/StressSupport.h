#pragma once
// Pieces shared by the stress tests: how long each one runs, a per-thread
// random source, a log sink that only counts, and the one-line summary each
// test prints.
//
// A stress test runs for a bounded time, not for a number of iterations, so
// that it stays quick on a machine with two cores as on one with sixteen:
// RunTime() by default, as long as KOV_STRESS_SECONDS says for a soak. How
// long a test then waits for its work to drain is a failure bound, separate
// and generous. KOV_STRESS_SEED fixes the seed of the random choices (the
// interleaving of the threads stays the machine's); each summary line names
// the seed it ran with.
//
// Thread safety: Random belongs to one thread; Deadline and LogTally may be
// used from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QLog/Log.h"

namespace KovStress {

using SteadyClock = std::chrono::steady_clock;

// How long each stress test drives its load.
inline std::chrono::milliseconds RunTime() {
  if (const char* text = std::getenv("KOV_STRESS_SECONDS")) {
    char* end = nullptr;
    const double seconds = std::strtod(text, &end);
    if (end != text && seconds > 0) return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
  }
  return std::chrono::milliseconds(2000);
}

// The seed of a test's random choices.
inline uint64_t Seed() {
  if (const char* text = std::getenv("KOV_STRESS_SEED")) {
    char* end = nullptr;
    const unsigned long long seed = std::strtoull(text, &end, 0);
    if (end != text) return seed;
  }
  return static_cast<uint64_t>(SteadyClock::now().time_since_epoch().count());
}

class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds length) : mEnd(SteadyClock::now() + length) {}
  bool Passed() const { return SteadyClock::now() >= mEnd; }

 private:
  const SteadyClock::time_point mEnd;
};

// xorshift64*: cheap, and good enough to pick operations and keys.
class Random {
 public:
  explicit Random(uint64_t seed) : mState(seed * 0x9E3779B97F4A7C15ULL + 0x2545F4914F6CDD1DULL) {
    if (mState == 0) mState = 1;
  }
  uint64_t Next() {
    mState ^= mState >> 12;
    mState ^= mState << 25;
    mState ^= mState >> 27;
    return mState * 0x2545F4914F6CDD1DULL;
  }
  // Uniform in [0, n).
  uint32_t Below(uint32_t n) { return static_cast<uint32_t>((Next() >> 32) % n); }
  bool OneIn(uint32_t n) { return Below(n) == 0; }

 private:
  uint64_t mState;
};

// The figures every stress test reports.
struct Counts {
  uint64_t operations = 0;
  uint64_t lost = 0;        // work the model expected that never happened
  uint64_t duplicated = 0;  // work that happened more often than the model allows
  uint64_t leaked = 0;      // objects or references still held at the end
};

// Prints "stress[<name>]: operations=... lost=... duplicated=... leaked=..."
// followed by the test's own figures, on one line.
inline void PrintSummary(const char* name, const Counts& counts, const std::string& extra) {
  std::printf("stress[%s]: operations=%llu lost=%llu duplicated=%llu leaked=%llu%s%s\n", name,
              static_cast<unsigned long long>(counts.operations), static_cast<unsigned long long>(counts.lost),
              static_cast<unsigned long long>(counts.duplicated), static_cast<unsigned long long>(counts.leaked),
              extra.empty() ? "" : " ", extra.c_str());
  std::fflush(stdout);
}

// A log sink that keeps no records: it counts the records of each pattern
// it was made with (a level and a fragment of the text), and the records on
// the Error and Fatal levels, keeping the first few of those for the report.
// A stress run logs far too much for a sink that keeps everything.
class LogTally : public QLog::Sink {
 public:
  struct Pattern {
    std::string level;
    std::string fragment;
  };
  explicit LogTally(std::vector<Pattern> patterns)
      : mPatterns(std::move(patterns)), mCounts(new std::atomic<uint64_t>[mPatterns.size()]()) {}

  void Write(const QLog::LogRecord& record) override {
    for (size_t i = 0; i < mPatterns.size(); ++i) {
      if (record.level == mPatterns[i].level && record.text.find(mPatterns[i].fragment) != std::string::npos)
        mCounts[i].fetch_add(1, std::memory_order_relaxed);
    }
    if (record.level == "Error" || record.level == "Fatal") {
      mFailures.fetch_add(1, std::memory_order_relaxed);
      std::lock_guard lock(mMutex);
      if (mFirstFailures.size() < kKeptFailures)
        mFirstFailures.push_back(record.component + "/" + record.level + ": " + record.text);
    }
  }
  // Records of pattern `index` (in the order given to the constructor).
  uint64_t Count(size_t index) const { return mCounts[index].load(); }
  uint64_t Failures() const { return mFailures.load(); }
  std::vector<std::string> FirstFailures() const {
    std::lock_guard lock(mMutex);
    return mFirstFailures;
  }

 private:
  static constexpr size_t kKeptFailures = 8;
  const std::vector<Pattern> mPatterns;
  const std::unique_ptr<std::atomic<uint64_t>[]> mCounts;
  std::atomic<uint64_t> mFailures{0};
  mutable std::mutex mMutex;  // guards mFirstFailures
  std::vector<std::string> mFirstFailures;
};

// Adds a sink for its lifetime.
class ScopedSink {
 public:
  explicit ScopedSink(std::shared_ptr<QLog::Sink> sink) : mSink(std::move(sink)) { QLog::AddSink(mSink); }
  ~ScopedSink() { QLog::RemoveSink(mSink); }
  ScopedSink(const ScopedSink&) = delete;
  ScopedSink& operator=(const ScopedSink&) = delete;

 private:
  std::shared_ptr<QLog::Sink> mSink;
};

}  // namespace KovStress
