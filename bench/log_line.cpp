// The cost of turning a record into the one line a file or console sink
// writes (QLog::RenderLine), for a record whose text holds no character that
// needs escaping, side by side with the same fields joined as they are, with
// no escaping at all. A third case shows the cost when the text does hold
// control characters. And the escape on its own: appending a text without
// controls through QLog::AppendEscaped, beside a plain append.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "QDataType/DateTime.h"
#include "QLog/LineEscape.h"
#include "QLog/Log.h"
#include "QLog/LogRecord.h"

namespace {

QLog::LogRecord Record(std::string text) {
  QLog::LogRecord r;
  r.component = "Kernel";
  r.level = "Job Trace";
  r.text = std::move(text);
  r.context = "job 4711 of alice";
  r.threadId = 123456;
  r.timeMs = 1797552245007;  // 2026-12-18 10:04:05.007
  return r;
}

const char* const kPlain =
    "KovJobExec::ReEnter: Job:4711 of user alice enters PU FetchPU (queue Normal), step 3 of 16, load 12.";
const char* const kWithControls =
    "KovJobExec::ReEnter: Job:4711 of user alice\n2026-12-18 00:00:00.000 [Kernel/Fatal] [tid 1] \x1b[31mforged";

// The line as it would be without any escaping: the same fields, the text
// copied as it is.
std::string JoinUnescaped(const QLog::LogRecord& r) {
  std::string line = QDataType::DateTime::FromUnixMs(r.timeMs).ToString();
  line += " [" + r.component + "/" + r.level + "] [tid " + std::to_string(r.threadId) + "]";
  if (!r.context.empty()) line += " [" + r.context + "]";
  if (r.messageId != 0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, " [0x%08X]", r.messageId);
    line += buf;
  }
  line += ' ';
  line += r.text;
  return line;
}

void BM_RenderLinePlainText(benchmark::State& state) {
  const QLog::LogRecord r = Record(kPlain);
  for (auto _ : state) benchmark::DoNotOptimize(QLog::RenderLine(r));
}
BENCHMARK(BM_RenderLinePlainText);

void BM_JoinFieldsUnescaped(benchmark::State& state) {
  const QLog::LogRecord r = Record(kPlain);
  for (auto _ : state) benchmark::DoNotOptimize(JoinUnescaped(r));
}
BENCHMARK(BM_JoinFieldsUnescaped);

void BM_RenderLineWithControls(benchmark::State& state) {
  const QLog::LogRecord r = Record(kWithControls);
  for (auto _ : state) benchmark::DoNotOptimize(QLog::RenderLine(r));
}
BENCHMARK(BM_RenderLineWithControls);

void BM_AppendEscapedPlainText(benchmark::State& state) {
  const std::string text = kPlain;
  std::string out;
  out.reserve(256);
  for (auto _ : state) {
    out.clear();
    QLog::AppendEscaped(out, text);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_AppendEscapedPlainText);

void BM_AppendPlainText(benchmark::State& state) {
  const std::string text = kPlain;
  std::string out;
  out.reserve(256);
  for (auto _ : state) {
    out.clear();
    out.append(text);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_AppendPlainText);

}  // namespace

BENCHMARK_MAIN();
