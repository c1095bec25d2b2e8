#pragma once
// The demo's configuration: the server definition (host kit JSON) and the
// "demo" section that describes the load. The embedded default is used when
// no file is given.

#include <cstdint>
#include <string>
#include <vector>

#include "KovHostKit/KovMemServerDef.h"

namespace KovDemo {

// One job task of the registry and the simulated work of one step.
struct JobTaskSpec {
  std::string name;
  int32_t id = 0;
  int32_t minMs = 1;
  int32_t maxMs = 3;
  bool cpu = false;       // spin on the CPU rather than wait
  bool overrun = false;   // waits until its job is closed by its time-out
};

struct JobTypeSpec {
  std::string name;
  int32_t type = 0;                 // 1, 5 and 7 are time-limited
  std::vector<int32_t> steps;       // job-task ids
  int32_t timeoutMs = 0;            // for time-limited types
  int32_t weight = 1;
  bool expectTimeout = false;       // the plan: closed by its time-out
};

struct DemoLoad {
  std::vector<JobTaskSpec> jobTasks;
  std::vector<JobTypeSpec> jobTypes;
  std::vector<int32_t> projects;
  int32_t heldProject = -1;
  double holdSeconds = 3.0;
  std::vector<std::u16string> users;
  int32_t jobsPerSecond = 200;
  int32_t commandsPerSecond = 50;
  int32_t maxLiveJobs = 400;        // the load waits while this many are live
};

struct DemoConfig {
  KovComPtr<KovMemServerDef> serverDef;
  DemoLoad load;
  std::vector<std::string> routers;  // "Component/Level" enabled in the log
};

// The embedded default document.
const char* DefaultConfigJson();

// Reads a document (server definition plus "demo" section). False with a
// message naming the fault for a document that cannot be used.
bool LoadConfig(const std::string& text, DemoConfig& config, std::string& error);

}  // namespace KovDemo
