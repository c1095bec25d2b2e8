#pragma once
// FaultyPU: the real KovPU with one of its operations made to fail, for the
// fault tables. While armed, the PU factory builds a FaultyPU for every PU
// the system creates, and the armed operation answers the armed code: Enter,
// GetLoad, AddTopLevelQ, UpdateTopLevelQ and SetMaxUserExecutingJobs then do
// nothing else; UpdateConfiguration still takes its table over (and drops
// it), as its contract says; StartThreads, StopThreads and
// WaitForPUCompletion still do their work, so that the PU runs and stops
// and only its answer is a failure.
//
// Thread safety: the armed fault is atomic; Arm and Disarm are meant for a
// test's set-up and tear-down, while no PU is being built.

#include <list>
#include <string>

#include "QPU/KovPU.h"

class FaultyPU : public KovPU {
 public:
  enum class Operation {
    kNone,
    kEnter,
    kGetLoad,
    kStartThreads,
    kStopThreads,
    kWaitForPUCompletion,
    kAddTopLevelQ,
    kUpdateTopLevelQ,
    kUpdateConfiguration,
    kSetMaxUserExecutingJobs,
  };
  // Installs the factory; every PU built from now answers `result` to `op`.
  static void Arm(Operation op, HRESULT result);
  // Restores the real factory.
  static void Disarm();

  using KovPU::KovPU;

  HRESULT Enter(KovJob* job) override;
  HRESULT GetLoad(int32_t* pLoad) override;
  HRESULT StartThreads() override;
  HRESULT StopThreads() override;
  HRESULT WaitForPUCompletion(uint32_t timeoutMs) override;
  HRESULT AddTopLevelQ(const std::u16string& name, ICZunQueue* queue) override;
  HRESULT UpdateTopLevelQ(const std::u16string& name, ICZunQueue* queue) override;
  HRESULT UpdateConfiguration(KovJobScheme** schemes) override;
  HRESULT SetMaxUserExecutingJobs(int32_t projectId, uint32_t limit) override;
};
