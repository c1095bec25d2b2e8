#include "QJob/KovJobTask.h"

#include <gtest/gtest.h>

#include "QJob/KovJob.h"

namespace {

class StepTask : public KovJobTask {
 public:
  HRESULT Run() override {
    SetOutcome(GetJob() ? 2 : 1);
    return S_OK;
  }
  HRESULT Clone(KovTask** ppTask) override {
    if (!ppTask) return E_POINTER;
    *ppTask = new StepTask(*this);
    return S_OK;
  }
};

// A task whose Clone makes something that is not a job task.
class PlainTask : public KovTask {
 public:
  HRESULT Run() override { return S_OK; }
  HRESULT Clone(KovTask** ppTask) override {
    *ppTask = new PlainTask;
    return S_OK;
  }
};
class WrongCloneTask : public StepTask {
 public:
  HRESULT Clone(KovTask** ppTask) override {
    *ppTask = new PlainTask;
    return S_OK;
  }
};
class FailingCloneTask : public StepTask {
 public:
  HRESULT Clone(KovTask** ppTask) override {
    *ppTask = nullptr;
    return E_OUTOFMEMORY;
  }
};

HRESULT NullFactory(const KovJob*, int, KovJobData** ppData) {
  *ppData = nullptr;
  return S_OK;
}

TEST(KovJobTaskTest, CopyStartsDetachedWithOutcomeZero) {
  KovJob* job = KovJob::Create(1, KovJobPlan{});
  StepTask task;
  task.SetJob(job);
  ASSERT_EQ(task.Run(), S_OK);
  EXPECT_EQ(task.GetOutcome(), 2);
  KovJobTask* copy = nullptr;
  ASSERT_EQ(task.CloneJobTask(&copy), S_OK);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->GetJob(), nullptr);
  EXPECT_EQ(copy->GetOutcome(), 0);
  ASSERT_EQ(copy->Run(), S_OK);
  EXPECT_EQ(copy->GetOutcome(), 1);
  delete copy;
  task.SetJob(nullptr);
  job->Release();
}

TEST(KovJobTaskTest, CloneJobTaskRefusesNonJobTasksAndPassesFailuresOn) {
  KovJobTask* copy = reinterpret_cast<KovJobTask*>(0x1);
  WrongCloneTask wrong;
  EXPECT_EQ(wrong.CloneJobTask(&copy), E_NOINTERFACE);
  EXPECT_EQ(copy, nullptr);
  FailingCloneTask failing;
  EXPECT_EQ(failing.CloneJobTask(&copy), E_OUTOFMEMORY);
  EXPECT_EQ(copy, nullptr);
  EXPECT_EQ(failing.CloneJobTask(nullptr), E_POINTER);
}

// Job tasks whose KovTask base is not at the start of the object, and a
// task whose Clone makes a job task of another type: the copy handed out is
// the job task the clone made, found whichever way the types are laid out.
struct Padding {
  virtual ~Padding() = default;
  long words[3] = {1, 2, 3};
};
class OffsetTask : public Padding, public StepTask {
 public:
  HRESULT Clone(KovTask** ppTask) override {
    *ppTask = new OffsetTask(*this);
    return S_OK;
  }
  int mark = 77;
};
class OtherTypeCloneTask : public StepTask {
 public:
  HRESULT Clone(KovTask** ppTask) override {
    *ppTask = new OffsetTask;
    return S_OK;
  }
};

TEST(KovJobTaskTest, CloneJobTaskHandsOutTheJobTaskTheCloneMadeWhateverItsLayout) {
  OffsetTask offset;
  KovJobTask* copy = nullptr;
  ASSERT_EQ(offset.CloneJobTask(&copy), S_OK);
  auto* asOffset = dynamic_cast<OffsetTask*>(copy);
  ASSERT_NE(asOffset, nullptr);
  EXPECT_EQ(static_cast<KovJobTask*>(asOffset), copy);
  EXPECT_EQ(asOffset->mark, 77);
  EXPECT_EQ(asOffset->words[2], 3);
  delete copy;

  OtherTypeCloneTask other;
  ASSERT_EQ(other.CloneJobTask(&copy), S_OK);
  asOffset = dynamic_cast<OffsetTask*>(copy);
  ASSERT_NE(asOffset, nullptr);
  EXPECT_EQ(static_cast<KovJobTask*>(asOffset), copy);
  ASSERT_EQ(copy->Run(), S_OK);  // StepTask::Run through the right base
  EXPECT_EQ(copy->GetOutcome(), 1);
  delete copy;
}

TEST(KovJobTaskTest, BaseInitTaskAcceptsAnyFactoryAndCopiesKeepIt) {
  StepTask task;
  EXPECT_EQ(task.InitTask(nullptr), S_OK);
  EXPECT_EQ(task.InitTask(&NullFactory), S_OK);
  EXPECT_EQ(task.GetJobDataFactory(), &NullFactory);
  // A PU runs copies of the task it was given after InitTask; they must
  // still reach the job data factory.
  KovJobTask* copy = nullptr;
  ASSERT_EQ(task.CloneJobTask(&copy), S_OK);
  EXPECT_EQ(copy->GetJobDataFactory(), &NullFactory);
  delete copy;
}

TEST(KovJobTaskTest, NameTableNamesIdsAndTheLatestNameWins) {
  // The table is process-wide: every run of the test takes ids of its own.
  static int32_t sNextId = 987650;
  const int32_t id = sNextId += 2;
  EXPECT_EQ(KovJobTask::NameOf(id), u"");
  EXPECT_EQ(KovJobTask::AddName(u"FirstName", id), S_OK);
  EXPECT_EQ(KovJobTask::NameOf(id), u"FirstName");
  EXPECT_EQ(KovJobTask::AddName(u"FirstName", id), S_FALSE);
  EXPECT_EQ(KovJobTask::AddName(u"SecondName", id), S_OK);
  EXPECT_EQ(KovJobTask::NameOf(id), u"SecondName");
  EXPECT_EQ(KovJobTask::AddName(u"", id + 1), E_INVALIDARG);
  EXPECT_EQ(KovJobTask::NameOf(id + 1), u"");
}

}  // namespace
