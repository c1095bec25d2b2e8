// The metrics snapshot of a running server: the counters rise with the work
// and agree with counts the test knows, and the exported text is well formed.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>

#include "KovHostKit/KovMemServerDef.h"
#include "QDataType/Clock.h"
#include "QJob/KovJob.h"
#include "command/FakeCommand.h"
#include "command/KovCommandPU.h"
#include "frame/KovResultCodes.h"
#include "metrics/KovMetricsSnapshot.h"
#include "support/KovTestCounter.h"
#include "support/KovTestGate.h"
#include "support/KovTestServer.h"
#include "support/LogCapture.h"

namespace {

using KovTest::Counter;
using KovTest::Gate;
using KovTest::Server;

using KovTest::FakeCommand;

enum class Outcome { Succeed, Fail, Throw, WaitAtGate };

// A command whose outcome the test chooses; the worker deletes it.
// WaitAtGate counts its start in `started` and holds its worker at `gate`.
FakeCommand* MakeScriptedCommand(int id, Outcome outcome, Gate* gate = nullptr, Counter* started = nullptr) {
  auto* command = new FakeCommand(id, 1);
  // The pointers are copied into the lambda, so the gate and counter must outlive the command's
  // run. Only WaitAtGate touches them; the other outcomes may leave them null.
  command->SetExecute([outcome, gate, started]() -> HRESULT {
    switch (outcome) {
      case Outcome::Succeed:
        return S_OK;
      case Outcome::Fail:
        return E_FAIL;
      case Outcome::Throw:
        throw std::runtime_error("command failed");
      case Outcome::WaitAtGate:
        // Counted before blocking, so a test that waits on the counter knows this worker is
        // already occupied.
        started->Add();
        gate->Pass();
        return S_OK;
    }
    return S_OK;
  });
  return command;
}

class MetricsSnapshotTest : public KovTest::LoggedTest {
 protected:
  KovComPtr<KovMemServerDef> mDef = KovMemServerDef::Create();
};

// The result points into the snapshot's own list, so it is good only while that snapshot lives and
// is not refilled. Null means no command unit has that name.
const KovCommandPUMetrics* FindCommandPU(const KovMetricsSnapshot& s, const std::u16string& name) {
  for (const auto& m : s.commandPUs) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

// Bounded poll of a condition the timer's thread makes true.
template <class F>
bool PollFor(F condition) {
  // 20000 rounds of at least 200 microseconds give the condition 4 seconds or more. The check
  // after the loop catches a change made during the last sleep.
  for (int i = 0; i < 20000; ++i) {
    if (condition()) return true;
    std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return condition();
}

// One server goes through jobs, commands, time-outs and refusals in turn, each phase with a count
// fixed in advance. The last snapshot is then compared with those counts, first as fields and then
// as exported text.
TEST_F(MetricsSnapshotTest, CountersRiseWithTheWorkAndAgreeWithKnownCounts) {
  QDataType::ScopedManualClock clock;
  // Minimum 1, maximum 4 and 2 threads at the start, as the first snapshot confirms below. Both
  // units are given this queue.
  auto queue = KovMemQueue::Create(u"Q", 1, 4, 2);
  mDef->AddProcessingUnit(u"PU1", {u"A", u"B"}, queue.Get());
  mDef->AddProcessingUnit(u"CommandPU", {}, queue.Get());
  Server server(mDef.Get());
  server.Build();

  KovMetricsSnapshot before;
  ASSERT_EQ(server.mManager->GetMetrics(&before), S_OK);
  ASSERT_EQ(before.jobPUs.size(), 1u);
  EXPECT_EQ(before.jobPUs[0].stepsDone, 0u);
  EXPECT_EQ(before.jobPUs[0].threads, 2);
  EXPECT_EQ(before.jobPUs[0].minThreads, 1);
  EXPECT_EQ(before.jobPUs[0].maxThreads, 4);

  // Jobs: 12 of two steps each.
  constexpr int kJobs = 12;
  for (int i = 0; i < kJobs; ++i) ASSERT_EQ(server.mExec.Enter(server.AddJob({Server::kTaskA, Server::kTaskB})), S_OK);
  ASSERT_TRUE(server.mFinished.WaitFor(kJobs));

  // Commands: every worker held at a gate, then commands that wait; some
  // killed, the rest run with known outcomes.
  KovCommandPU* commandPU = nullptr;
  ASSERT_EQ(server.mManager->GetCommandPU(u"CommandPU", &commandPU), S_OK);
  KovThreadPool* pool = nullptr;
  ASSERT_EQ(commandPU->GetThreadPool(&pool), S_OK);
  // The pool size is read rather than assumed, because one gated command is needed per worker and
  // the later totals are built from this number.
  const int workers = pool->Size();
  ASSERT_GT(workers, 0);
  Gate gate;
  Counter started;
  int id = 1;
  for (int i = 0; i < workers; ++i)
    ASSERT_EQ(commandPU->Enter(MakeScriptedCommand(id++, Outcome::WaitAtGate, &gate, &started)), S_OK);
  // Until each worker is known to be held, a command entered next could start at once, and neither
  // the waiting count nor the kills would be predictable.
  ASSERT_TRUE(started.WaitFor(workers));
  std::vector<FakeCommand*> toKill;
  for (int i = 0; i < 3; ++i) {
    toKill.push_back(MakeScriptedCommand(id++, Outcome::Succeed));
    ASSERT_EQ(commandPU->Enter(toKill.back()), S_OK);
  }
  const struct {
    Outcome outcome;
    int count;
  } runs[] = {{Outcome::Succeed, 5}, {Outcome::Fail, 2}, {Outcome::Throw, 4}};
  // Ends at 5 + 2 + 4 = 11, the commands that wait behind the gate and do run.
  int queuedRuns = 0;
  for (const auto& run : runs) {
    for (int i = 0; i < run.count; ++i, ++queuedRuns)
      ASSERT_EQ(commandPU->Enter(MakeScriptedCommand(id++, run.outcome)), S_OK);
  }
  KovMetricsSnapshot held;
  ASSERT_EQ(server.mManager->GetMetrics(&held), S_OK);
  const KovCommandPUMetrics* heldCmd = FindCommandPU(held, u"CommandPU");
  ASSERT_NE(heldCmd, nullptr);
  EXPECT_EQ(heldCmd->runningCommands, workers);
  // The 3 commands to be killed plus the 11 to be run: 14 waiting.
  EXPECT_EQ(heldCmd->waitingCommands, 3 + queuedRuns);
  for (FakeCommand* command : toKill) {
    ASSERT_EQ(commandPU->Kill(command), S_OK);
    // A worker deletes the commands it runs; a killed one never reaches a worker, so the test
    // deletes it.
    delete command;
  }
  // Opened only after the kills, while the three commands are still certain to be waiting.
  gate.Open();
  // Failed and throwing commands count as executed, killed ones do not. With 2 workers this is 2 +
  // 11 = 13.
  const uint64_t expectedExecuted = static_cast<uint64_t>(workers + queuedRuns);

  // Time-outs on the manual clock: two time-limited jobs fall due; the first
  // close finds its job stuck (tried again later), the second closes it.
  std::atomic<int> closes{0};
  // fetch_add returns the value before the addition, so the first close sees 0 and answers
  // S_FALSE, and later ones answer S_OK. It is set before the clock moves, since the closes run on
  // the timer's thread.
  server.mTimeOutTask->run = [&closes](KovTestJobTask&) { return closes.fetch_add(1) == 0 ? S_FALSE : S_OK; };
  for (int i = 0; i < 2; ++i) {
    KovJobPlan plan;
    plan.type = 1;
    plan.projectId = 1;
    plan.timeOutTime = QDataType::DateTime::NowUTC() + QDataType::TimeSpan(1000);
    server.AddJob(plan);
  }
  // An advance of 2000 passes both limits of 1000, so the two jobs fall due without real waiting.
  clock->Advance(2000);
  ASSERT_TRUE(PollFor([&] { return closes.load() >= 2; }));

  // Refusals at the job limit: the limit is the number of live jobs.
  const uint32_t live = server.mJobManager->GetJobsTotal();
  // With the limit equal to the present number of jobs, the very next Add is one too many.
  mDef->SetNumericSetting(KovJobManager::kMaxJobsPerServerSetting, static_cast<int>(live));
  KovJobPlan limited;
  limited.type = 1;
  // Far beyond the manual clock's present time, so these jobs cannot add to the time-out counts.
  limited.timeOutTime = QDataType::DateTime::NowUTC() + QDataType::TimeSpan(3600 * 1000);
  for (int i = 0; i < 3; ++i) {
    KovJob* refused = KovJob::Create(server.mJobManager->GenerateNextJobId(), limited);
    EXPECT_EQ(server.mJobManager->Add(refused), E_KOV_MAXJOBS_PER_SERVER_EXCEEDED);
    // Add did not accept the job, so the test drops the reference it got from Create.
    refused->Release();
  }

  KovMetricsSnapshot after;
  // The workers finish on their own threads after the gate opens, so snapshots are taken until the
  // executed count is reached and none is running. The last one taken stays in `after` for the
  // checks below.
  ASSERT_TRUE(PollFor([&] {
    if (server.mManager->GetMetrics(&after) != S_OK) return false;
    const KovCommandPUMetrics* m = FindCommandPU(after, u"CommandPU");
    return m && m->executed >= expectedExecuted && m->runningCommands == 0;
  }));
  ASSERT_EQ(after.jobPUs.size(), 1u);
  const KovJobPUMetrics& pu = after.jobPUs[0];
  EXPECT_EQ(pu.name, u"PU1");
  EXPECT_EQ(pu.stepsDone, 2u * kJobs);
  // The buckets hold separate counts, not running totals: each of the 24 steps falls in one
  // bucket, so their sum equals stepsDone.
  uint64_t bucketSum = 0;
  for (uint64_t b : pu.stepBuckets) bucketSum += b;
  EXPECT_EQ(bucketSum, pu.stepsDone);
  EXPECT_EQ(pu.queuedJobs, 0);

  const KovCommandPUMetrics* cmd = FindCommandPU(after, u"CommandPU");
  // Entered equals executed plus killed. With 2 workers that is 2 + 3 + 11 = 16, or 13 + 3.
  EXPECT_EQ(cmd->entered, static_cast<uint64_t>(workers + 3 + queuedRuns));
  EXPECT_EQ(cmd->killed, 3u);
  EXPECT_EQ(cmd->executed, expectedExecuted);
  EXPECT_EQ(cmd->failed, 2u);
  EXPECT_EQ(cmd->threw, 4u);
  EXPECT_EQ(cmd->waitingCommands, 0);

  ASSERT_TRUE(after.jobManager.present);
  EXPECT_EQ(after.jobManager.liveJobs, live);
  EXPECT_EQ(after.jobManager.jobLimit, static_cast<int32_t>(live));
  EXPECT_EQ(after.jobManager.refusedAtLimit, 3u);
  EXPECT_EQ(after.jobManager.timeOutsFired, 2u);
  // Only the first close answered S_FALSE, so one of the two that fired is counted as a retry.
  EXPECT_EQ(after.jobManager.timeOutsRetried, 1u);
  ASSERT_TRUE(after.jobExec.present);
  EXPECT_EQ(after.jobExec.parkedTotal, 0u);

  // Event counts never go back between two snapshots.
  EXPECT_GE(after.jobPUs[0].stepsDone, before.jobPUs[0].stepsDone);

  std::string text;
  ASSERT_EQ(after.WritePrometheusText(&text), S_OK);
  EXPECT_NE(text.find("kov_command_pu_commands_killed_total{unit=\"CommandPU\"} 3\n"), std::string::npos) << text;
  // 12 jobs of two steps give 24, which the step total, the histogram's count and its +Inf bucket
  // must all show.
  EXPECT_NE(text.find("kov_pu_steps_total{unit=\"PU1\"} 24\n"), std::string::npos) << text;
  EXPECT_NE(text.find("kov_pu_step_duration_seconds_count{unit=\"PU1\"} 24\n"), std::string::npos) << text;
  EXPECT_NE(text.find("kov_pu_step_duration_seconds_bucket{unit=\"PU1\",le=\"+Inf\"} 24\n"), std::string::npos);
  EXPECT_NE(text.find("kov_jobs_refused_total 3\n"), std::string::npos);
  // The gate, counters and `closes` are declared after the server and so destroyed before it;
  // shutting down here happens while the callbacks' captured references are still valid.
  server.ShutDown();
}

TEST_F(MetricsSnapshotTest, ParkedJobsAreCountedUntilResumed) {
  mDef->AddProcessingUnit(u"PU1", {u"A"});
  Server server(mDef.Get());
  std::atomic<bool> hold{true};
  server.Build();
  // S_FALSE from the governor check makes Enter park the job instead of running it.
  server.mGovernorTask->run = [&hold](KovTestJobTask&) { return hold.load() ? S_FALSE : S_OK; };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(server.mExec.Enter(server.AddJob({Server::kTaskA})), S_KOV_JOB_PARKED);
  KovMetricsSnapshot s;
  ASSERT_EQ(server.mManager->GetMetrics(&s), S_OK);
  EXPECT_EQ(s.jobExec.parkedNow, 3u);
  EXPECT_EQ(s.jobExec.parkedTotal, 3u);
  // Cleared before the resumption, because a resumed job meets the governor check again and would
  // otherwise be held back once more.
  hold = false;
  EXPECT_EQ(server.mExec.ResumeProject(1), S_OK);
  ASSERT_TRUE(server.mFinished.WaitFor(3));
  ASSERT_EQ(server.mManager->GetMetrics(&s), S_OK);
  // parkedNow is a present level and falls back to 0; parkedTotal counts parkings and stays at 3.
  EXPECT_EQ(s.jobExec.parkedNow, 0u);
  EXPECT_EQ(s.jobExec.parkedTotal, 3u);
  server.ShutDown();
}

}  // namespace

namespace {

// Every line of the text: a HELP or TYPE line, or a sample of the family
// opened last, with well-formed labels and a value.
void ExpectStrictExposition(const std::string& text) {
  const std::regex help(R"(# HELP (kov_[a-z_]+) .*)");
  const std::regex type(R"(# TYPE (kov_[a-z_]+) (counter|gauge|histogram))");
  // A label value may hold a backslash only as part of an escaped backslash, quote or n. The whole
  // line must match, so an unescaped quote or a raw newline in a unit name makes the line
  // malformed.
  const std::regex sample(
      R"re((kov_[a-z_]+)(\{[a-z_]+="([^"\\\n]|\\\\|\\"|\\n)*"(,[a-z_]+="([^"\\\n]|\\\\|\\"|\\n)*")*\})? (-?[0-9.e+-]+|\+Inf|NaN))re");
  std::istringstream in(text);
  std::string line;
  // Empty until the first HELP line, so a TYPE line or sample that comes before one fails the
  // comparisons below.
  std::string family;
  std::set<std::string> seen;
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_match(line, m, help)) {
      family = m[1];
      EXPECT_TRUE(seen.insert(family).second) << "family twice: " << family;
    } else if (std::regex_match(line, m, type)) {
      EXPECT_EQ(m[1], family) << line;
      if (m[2] == "counter") {
        EXPECT_TRUE(family.ends_with("_total")) << line;
      }
    } else if (std::regex_match(line, m, sample)) {
      const std::string name = m[1];
      // The three suffixes are those of a histogram's samples; they are accepted here whatever
      // type the family declared.
      EXPECT_TRUE(name == family || name == family + "_bucket" || name == family + "_sum" ||
                  name == family + "_count")
          << line;
    } else {
      ADD_FAILURE() << "malformed line: " << line;
    }
  }
}

TEST_F(MetricsSnapshotTest, ExportedTextPassesPromtoolAndAStrictFormatCheck) {
  // A unit name with every character the label escaping must handle.
  const std::u16string odd = u"Odd \"PU\" \\ with\nnewline";
  mDef->AddProcessingUnit(odd, {u"A"});
  mDef->AddProcessingUnit(u"CommandPU", {});
  Server server(mDef.Get());
  server.Build();
  for (int i = 0; i < 5; ++i) ASSERT_EQ(server.mExec.Enter(server.AddJob({Server::kTaskA})), S_OK);
  ASSERT_TRUE(server.mFinished.WaitFor(5));
  KovMetricsSnapshot s;
  ASSERT_EQ(server.mManager->GetMetrics(&s), S_OK);
  std::string text;
  ASSERT_EQ(s.WritePrometheusText(&text), S_OK);
  server.ShutDown();
  // Quote, backslash and newline must each come out as a two-character escape, leaving the label
  // on one line.
  EXPECT_NE(text.find("unit=\"Odd \\\"PU\\\" \\\\ with\\nnewline\""), std::string::npos) << text;
  ExpectStrictExposition(text);

  // The strict check has already run by now, so skipping here loses only promtool's opinion.
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus; scripts/install-deps.sh installs it): "
                    "only the strict format check ran";
  }
  const std::string path = ::testing::TempDir() + "kov_metrics.prom";
  {
    // The inner scope closes the file, so its text is fully written before promtool reads it.
    std::ofstream out(path);
    out << text;
  }
  const std::string command = "promtool check metrics < " + path + " > " + path + ".out 2>&1";
  const int rc = std::system(command.c_str());
  std::ifstream report(path + ".out");
  const std::string output((std::istreambuf_iterator<char>(report)), std::istreambuf_iterator<char>());
  EXPECT_EQ(rc, 0) << output << "\n" << text;
  // promtool's output and errors both go to the report, so even a remark that leaves the exit code
  // at 0 fails the test.
  EXPECT_EQ(output, "") << output;
}

}  // namespace
