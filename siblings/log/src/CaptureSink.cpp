/*
 * Keeps log records in memory so that callers can count them or block until a matching one
 * arrives. Write appends under mMutex and then wakes the waiters, which rescan the stored records
 * from the start. Predicates run with mMutex held, so they should be quick and should not call
 * back into the sink.
 */
#include "QLog/CaptureSink.h"

namespace QLog {

void CaptureSink::Write(const LogRecord& record) {
  {
    QSynch::MutexLock g(mMutex);
    mRecords.push_back(record);
  }
  // Notified after the lock is released, so a woken waiter does not run straight into it.
  mCv.notify_all();
}

std::vector<LogRecord> CaptureSink::Records() const {
  QSynch::MutexLock g(mMutex);
  return mRecords;
}

void CaptureSink::Clear() {
  QSynch::MutexLock g(mMutex);
  mRecords.clear();
}

size_t CaptureSink::CountIf(const std::function<bool(const LogRecord&)>& pred) const {
  QSynch::MutexLock g(mMutex);
  size_t n = 0;
  for (const auto& r : mRecords) n += pred(r) ? 1 : 0;
  return n;
}

size_t CaptureSink::CountText(const std::string& fragment) const {
  return CountIf([&](const LogRecord& r) { return r.text.find(fragment) != std::string::npos; });
}

bool CaptureSink::WaitFor(const std::function<bool(const LogRecord&)>& pred, std::chrono::milliseconds limit) const {
  QSynch::MutexLock l(mMutex);
  // The predicate is tested before the first wait, so a record captured earlier counts too.
  return mCv.wait_for(l.Native(), limit, [&] {
    mMutex.AssertHeld();
    for (const auto& r : mRecords) if (pred(r)) return true;
    return false;
  });
}

bool CaptureSink::WaitForCount(const std::function<bool(const LogRecord&)>& pred, size_t count,
                               std::chrono::milliseconds limit) const {
  QSynch::MutexLock l(mMutex);
  return mCv.wait_for(l.Native(), limit, [&] {
    mMutex.AssertHeld();
    size_t n = 0;
    for (const auto& r : mRecords) n += pred(r) ? 1 : 0;
    return n >= count;
  });
}

}  // namespace QLog
