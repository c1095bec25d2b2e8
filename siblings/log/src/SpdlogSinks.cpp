/*
 * Provides log sinks for the console and for files on top of spdlog, and a filter that can stand
 * in front of another sink. The Make functions return them as plain Sink pointers, so callers do
 * not depend on the classes here.
 */
#include "QLog/SpdlogSinks.h"

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>

namespace QLog {
namespace {

// Renders each record once and hands the line to a spdlog sink with the
// pattern "%v", so the line is exactly RenderLine's.
class SpdlogSink final : public Sink {
 public:
  explicit SpdlogSink(std::shared_ptr<spdlog::sinks::sink> sink) : mSink(std::move(sink)) {
    mSink->set_pattern("%v");
  }
  void Write(const LogRecord& record) override {
    const std::string line = RenderLine(record);
    // The message refers to the text of line without copying it, so line must live until log
    // returns.
    spdlog::details::log_msg msg(spdlog::source_loc{}, "kov", LevelOf(record.level), line);
    mSink->log(msg);
  }
  void Flush() override { mSink->flush(); }

 private:
  static spdlog::level::level_enum LevelOf(const std::string& level) {
    if (level == "Fatal") return spdlog::level::critical;
    if (level == "Error") return spdlog::level::err;
    if (level == "Warning") return spdlog::level::warn;
    if (level == "Info") return spdlog::level::info;
    // A level name not listed above is passed to spdlog as trace.
    return spdlog::level::trace;
  }
  std::shared_ptr<spdlog::sinks::sink> mSink;
};

// Passes on records whose "component/level" equals an entry, such as "Net/Error". The match is
// exact and case-sensitive, and an empty list lets nothing through. The inner sink must not be
// null.
class FilterSink final : public Sink {
 public:
  FilterSink(std::shared_ptr<Sink> inner, std::vector<std::string> pairs)
      : mInner(std::move(inner)), mPairs(std::move(pairs)) {}
  void Write(const LogRecord& r) override {
    const std::string key = r.component + "/" + r.level;
    if (std::find(mPairs.begin(), mPairs.end(), key) != mPairs.end()) mInner->Write(r);
  }
  void Flush() override { mInner->Flush(); }

 private:
  std::shared_ptr<Sink> mInner;
  const std::vector<std::string> mPairs;
};

}  // namespace

std::shared_ptr<Sink> MakeConsoleSink() {
  // Writes to stderr. The _mt sinks do their own locking, which they need because Dispatch may
  // call Write from several threads at once.
  return std::make_shared<SpdlogSink>(std::make_shared<spdlog::sinks::stderr_sink_mt>());
}

std::shared_ptr<Sink> MakeFileSink(const std::string& path, bool truncate) {
  try {
    return std::make_shared<SpdlogSink>(std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, truncate));
  } catch (const spdlog::spdlog_ex& e) {
    // Rethrown as a standard exception, so callers need not know spdlog's type.
    throw std::runtime_error(std::string("cannot open log file: ") + e.what());
  }
}

std::shared_ptr<Sink> MakeFilterSink(std::shared_ptr<Sink> inner, std::vector<std::string> pairs) {
  return std::make_shared<FilterSink>(std::move(inner), std::move(pairs));
}

}  // namespace QLog
