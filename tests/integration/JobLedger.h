#pragma once
// JobLedger: where each job of a fault run stands as the host sees it. In
// flight: entered and neither finished nor handed back; a run waits until no
// job is in flight.
//
// Thread safety: every operation may be called from any thread (the host's,
// PU workers in the host's PU task, the executor's resumption); an internal
// mutex guards the entries.

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "QCom/Com.h"
#include "frame/KovResultCodes.h"

namespace KovTest {

class JobLedger {
 public:
  enum class State { kInFlight, kParked, kFinished, kRefused };

  void InFlight(int id) { Set(id, State::kInFlight, S_OK); }
  void Finished(int id) { Set(id, State::kFinished, S_OK); }
  // Held back by the governors, in the executor's parked list.
  void Parked(int id) { Set(id, State::kParked, S_KOV_JOB_PARKED); }
  // The host got `hr` for the job: from Enter, from ReEnter in its PU task,
  // or from the executor's resumption. Parked and failures change the state.
  void Answered(int id, HRESULT hr);
  // True once no job is in flight; false after 15 s (a failure bound).
  bool WaitSettled();
  // The same for job `id` alone.
  bool WaitSettled(int id);
  State StateOf(int id);
  HRESULT CodeOf(int id);
  std::string InFlightIds();

 private:
  struct Entry {
    State state = State::kInFlight;
    HRESULT code = S_OK;
  };
  void Set(int id, State state, HRESULT code);

  std::mutex mMutex;
  std::condition_variable mCv;
  std::map<int, Entry> mJobs;  // guarded by mMutex
};

const char* NameOf(JobLedger::State state);

}  // namespace KovTest
