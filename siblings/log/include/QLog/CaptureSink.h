#pragma once
// An in-memory sink for tests: keeps every record it receives.
// Thread-safe; its own mutex guards the records.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "QLog/Log.h"
#include "QSynch/Mutex.h"

namespace QLog {

class CaptureSink : public Sink {
 public:
  void Write(const LogRecord& record) override;
  std::vector<LogRecord> Records() const;
  void Clear();
  size_t CountIf(const std::function<bool(const LogRecord&)>& pred) const;
  // Records whose text contains `fragment`.
  size_t CountText(const std::string& fragment) const;
  // Waits (real time, at most `limit`) until some record satisfies `pred`.
  bool WaitFor(const std::function<bool(const LogRecord&)>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Waits (real time, at most `limit`) until at least `count` records
  // satisfy `pred`.
  bool WaitForCount(const std::function<bool(const LogRecord&)>& pred, size_t count,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  mutable QSynch::Mutex mMutex;
  mutable std::condition_variable mCv;
  std::vector<LogRecord> mRecords KOV_GUARDED_BY(mMutex);
};

// Adds a capture sink for its lifetime.
class ScopedCapture {
 public:
  ScopedCapture() : mSink(std::make_shared<CaptureSink>()) { AddSink(mSink); }
  ~ScopedCapture() { RemoveSink(mSink); }
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  CaptureSink* operator->() const { return mSink.get(); }
  CaptureSink& operator*() const { return *mSink; }

 private:
  std::shared_ptr<CaptureSink> mSink;
};

}  // namespace QLog
