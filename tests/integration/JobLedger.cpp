/*
 * Job states live in one map behind a mutex: Set records a state and wakes the waiters, which
 * recheck until nothing they watch is in flight or 15 seconds pass.
 */
#include "integration/JobLedger.h"

#include <chrono>
#include <sstream>

namespace KovTest {

void JobLedger::Answered(int id, HRESULT hr) {
  // Other success codes write nothing, so a late S_OK cannot overwrite a finish that another
  // thread has already recorded.
  if (hr == S_KOV_JOB_PARKED) Set(id, State::kParked, hr);
  if (FAILED(hr)) Set(id, State::kRefused, hr);
}

bool JobLedger::WaitSettled() {
  std::unique_lock lock(mMutex);
  return mCv.wait_for(lock, std::chrono::seconds(15), [&] {
    for (const auto& [id, entry] : mJobs) {
      if (entry.state == State::kInFlight) return false;
    }
    return true;
  });
}

bool JobLedger::WaitSettled(int id) {
  std::unique_lock lock(mMutex);
  // An id not yet recorded gets a default in-flight entry here, so the wait lasts until a state is
  // set or time runs out.
  return mCv.wait_for(lock, std::chrono::seconds(15), [&] { return mJobs[id].state != State::kInFlight; });
}

JobLedger::State JobLedger::StateOf(int id) {
  std::lock_guard lock(mMutex);
  return mJobs[id].state;
}

HRESULT JobLedger::CodeOf(int id) {
  std::lock_guard lock(mMutex);
  return mJobs[id].code;
}

std::string JobLedger::InFlightIds() {
  std::lock_guard lock(mMutex);
  std::ostringstream out;
  for (const auto& [id, entry] : mJobs) {
    if (entry.state == State::kInFlight) out << id << ' ';
  }
  return out.str();
}

void JobLedger::Set(int id, State state, HRESULT code) {
  std::lock_guard lock(mMutex);
  mJobs[id] = {state, code};
  // Waiters may watch different ids, so waking just one could miss the right one.
  mCv.notify_all();
}

const char* NameOf(JobLedger::State state) {
  switch (state) {
    case JobLedger::State::kInFlight: return "in flight";
    case JobLedger::State::kParked: return "parked";
    case JobLedger::State::kFinished: return "finished";
    case JobLedger::State::kRefused: return "refused";
  }
  return "?";
}

}  // namespace KovTest
