// The cost of a guarded log call on a disabled router, side by side with
// spdlog's own guard (should_log on a logger whose level is off); and of one
// on an enabled router with no sink (formatter taken, inserts and text
// rendered, record built), side by side with a spdlog logger on trace level
// writing to a null sink.

#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "frame/KovLog.h"
#include "frame/QKovJobExecInitializer.h"

namespace {

int ExpensiveInsert() {
  static int n = 0;
  return ++n;
}

void BM_KovGuardedLogDisabled(benchmark::State& state) {
  QKovJobExec::Initializer init;
  QLog::SetRouterEnabled("Kernel", "Job Trace", false);
  for (auto _ : state) {
    KOV_LOG_MESSAGE(JobTraceRouter, _T("KovJobExec::Enter: Job:%1 enters the executor."),
                    << KovFormat::Dec << ExpensiveInsert());
  }
  QLog::ResetRouterConfiguration();
}
BENCHMARK(BM_KovGuardedLogDisabled);

void BM_SpdlogShouldLogOff(benchmark::State& state) {
  auto logger = std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
  logger->set_level(spdlog::level::off);
  for (auto _ : state) {
    if (logger->should_log(spdlog::level::trace)) {
      logger->trace("KovJobExec::Enter: Job:{} enters the executor.", ExpensiveInsert());
    }
  }
}
BENCHMARK(BM_SpdlogShouldLogOff);

void BM_KovGuardedLogEnabledNoSink(benchmark::State& state) {
  QKovJobExec::Initializer init;
  QLog::SetRouterEnabled("Kernel", "Job Trace", true);
  for (auto _ : state) {
    KOV_LOG_MESSAGE(JobTraceRouter, _T("KovJobExec::Enter: Job:%1 enters the executor."),
                    << KovFormat::Dec << ExpensiveInsert());
  }
  QLog::ResetRouterConfiguration();
}
BENCHMARK(BM_KovGuardedLogEnabledNoSink);

void BM_SpdlogTraceToNullSink(benchmark::State& state) {
  auto logger = std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
  logger->set_level(spdlog::level::trace);
  for (auto _ : state) {
    if (logger->should_log(spdlog::level::trace)) {
      logger->trace("KovJobExec::Enter: Job:{} enters the executor.", ExpensiveInsert());
    }
  }
}
BENCHMARK(BM_SpdlogTraceToNullSink);

}  // namespace

BENCHMARK_MAIN();
