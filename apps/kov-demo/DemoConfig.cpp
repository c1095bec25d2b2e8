/*
 * Turns one JSON document into a checked configuration. The `demo` member is cut out and parsed
 * here, while the rest goes to the host kit's loader as the server definition. The two halves are
 * then checked against each other, since a task named by a processing unit must also be a job task
 * of the demo section. Checking stops at the first fault, which is reported as a place and a
 * reason, and the output may by then be partly filled.
 */
#include "DemoConfig.h"

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "KovHostKit/KovJsonReader.h"
#include "KovHostKit/KovServerDefLoader.h"
#include "QBase/WideText.h"

namespace KovDemo {

// CleanupTask has id 10, the number the host sets as the error step of the jobs it creates, so
// renumbering it here means changing the host too. The held project, 9, is also listed under the
// demo's projects; otherwise no job would be drawn for it and the hold would have nothing to act
// on.
const char* DefaultConfigJson() {
  return R"json({
  "processingUnits": [
    { "name": "QueryPU", "tasks": ["ZunQueryEngineServerTask", "FetchTask"],
      "queue": { "name": "QueryQ", "minThreads": 1, "maxThreads": 8, "threads": 3 } },
    { "name": "ReportPU", "tasks": ["FetchTask", "RenderTask", "OverrunTask", "CleanupTask"],
      "queue": { "name": "ReportQ", "minThreads": 1, "maxThreads": 8, "threads": 3 } },
    { "name": "ExportPU", "tasks": ["ExportTask"],
      "queue": { "name": "ExportQ", "minThreads": 1, "maxThreads": 8, "threads": 2 } },
    { "name": "CommandPU", "tasks": ["AdminTask"],
      "queue": { "name": "CommandQ", "minThreads": 2, "maxThreads": 16, "threads": 4 } }
  ],
  "numericSettings": { "0": 100000, "23": 200, "24": 2, "26": 2, "27": 25 },
  "projects": [ { "id": 1, "settings": { "56": 8 } }, { "id": 2, "settings": { "56": 8 } },
                { "id": 7, "settings": { "56": 8 } }, { "id": 9, "settings": { "56": 8 } } ],
  "dbRoles": [ { "id": 1, "guid": "{6B29FC40-CA47-1067-B31D-00DD010662DA}",
                 "queue": { "name": "Warehouse", "minThreads": 1, "maxThreads": 2, "threads": 1 } } ],
  "routers": ["Kernel/Fatal", "Kernel/Error", "Kernel/Warning", "Kernel/Info", "Kernel/Config Trace"],
  "demo": {
    "jobTasks": [
      { "name": "ZunQueryEngineServerTask", "id": 20, "minMs": 1, "maxMs": 3, "cpu": true },
      { "name": "FetchTask", "id": 21, "minMs": 1, "maxMs": 4 },
      { "name": "RenderTask", "id": 22, "minMs": 2, "maxMs": 6, "cpu": true },
      { "name": "ExportTask", "id": 23, "minMs": 3, "maxMs": 8 },
      { "name": "OverrunTask", "id": 24, "overrun": true },
      { "name": "AdminTask", "id": 25, "minMs": 1, "maxMs": 2 },
      { "name": "CleanupTask", "id": 10, "minMs": 0, "maxMs": 1 }
    ],
    "jobTypes": [
      { "name": "query", "type": 3, "steps": ["ZunQueryEngineServerTask", "FetchTask"], "weight": 5 },
      { "name": "report", "type": 1, "steps": ["FetchTask", "RenderTask", "FetchTask"], "timeoutMs": 30000, "weight": 3 },
      { "name": "export", "type": 4, "steps": ["ZunQueryEngineServerTask", "ExportTask"], "weight": 2 },
      { "name": "cube", "type": 7, "steps": ["ZunQueryEngineServerTask", "RenderTask", "ExportTask"], "timeoutMs": 30000, "weight": 2 },
      { "name": "overrun", "type": 5, "steps": ["FetchTask", "OverrunTask"], "timeoutMs": 250, "weight": 1, "expectTimeout": true }
    ],
    "projects": [1, 2, 7, 9],
    "heldProject": 9,
    "holdSeconds": 3,
    "users": ["alice", "bob", "carol", "dave"],
    "jobsPerSecond": 300,
    "commandsPerSecond": 60,
    "maxLiveJobs": 400
  }
})json";
}

namespace {
using nlohmann::json;

// Returns false in every case, so that a check can set the message and leave in one statement.
bool Fail(std::string& error, const std::string& where, const std::string& what) {
  error = where + ": " + what;
  return false;
}

// An absent optional member leaves `out` untouched, so the default already in the target struct
// remains. The value is read as 64 bits first: 3000000000 is then reported as out of range instead
// of being cut down to some other 32-bit number.
bool GetInt(const json& obj, const char* key, int32_t& out, const std::string& where, std::string& error,
            bool required = false) {
  if (!obj.contains(key)) return required ? Fail(error, where + "." + key, "is required") : true;
  const json& v = obj.at(key);
  // The library treats a number written as 2.0 as a float, so it is refused here although its
  // value is whole.
  if (!v.is_number_integer()) return Fail(error, where + "." + key, "must be an integer");
  const auto x = v.get<int64_t>();
  if (x < INT32_MIN || x > INT32_MAX) return Fail(error, where + "." + key, "is out of range");
  out = static_cast<int32_t>(x);
  return true;
}

// A flag: absent gives `fallback`; present it must be true or false.
bool GetBool(const json& obj, const char* key, bool fallback, bool& out, const std::string& where,
             std::string& error) {
  out = fallback;
  if (!obj.contains(key)) return true;
  const json& v = obj.at(key);
  if (!v.is_boolean()) return Fail(error, where + "." + key, "must be true or false");
  out = v.get<bool>();
  return true;
}

// The order of the parts matters: job tasks come first, because the processing units' tasks and
// the job types' steps are both looked up among them. Results are appended to the lists in `load`,
// which should therefore be empty on entry.
bool ParseLoad(const json& d, const std::vector<std::string>& puTasks, DemoLoad& load, std::string& error) {
  if (!d.is_object()) return Fail(error, "demo", "must be an object");
  static const std::set<std::string> known = {"jobTasks", "jobTypes", "projects", "heldProject", "holdSeconds",
                                              "users", "jobsPerSecond", "commandsPerSecond", "maxLiveJobs"};
  // A misspelt member such as `jobPerSecond` is refused here; otherwise the run would quietly use
  // the default rate. The check looks at the section's own members, not at those inside a task or
  // a type.
  for (auto it = d.begin(); it != d.end(); ++it)
    if (!known.count(it.key())) return Fail(error, "demo." + it.key(), "is not a known member");

  // Maps names to ids. The document refers to tasks by name, while the parsed steps hold ids.
  std::map<std::string, int32_t> taskIds;
  if (!d.contains("jobTasks") || !d["jobTasks"].is_array() || d["jobTasks"].empty())
    return Fail(error, "demo.jobTasks", "must be a non-empty array");
  for (size_t i = 0; i < d["jobTasks"].size(); ++i) {
    const json& t = d["jobTasks"][i];
    const std::string where = "demo.jobTasks[" + std::to_string(i) + "]";
    if (!t.is_object() || !t.contains("name") || !t["name"].is_string() || t["name"].get<std::string>().empty())
      return Fail(error, where + ".name", "must be a non-empty text");
    JobTaskSpec s;
    s.name = t["name"].get<std::string>();
    if (!GetInt(t, "id", s.id, where, error, true) || !GetInt(t, "minMs", s.minMs, where, error) ||
        !GetInt(t, "maxMs", s.maxMs, where, error))
      return false;
    if (s.id <= 0 || s.id == 2)
      return Fail(error, where + ".id", "must be positive and not 2 (a step the executor runs itself)");
    // Checked once the defaults are in: a task that gives only minMs 5 keeps the default maxMs of
    // 3 and is refused. A uniform draw between the two needs them in order.
    if (s.minMs < 0 || s.maxMs < s.minMs) return Fail(error, where, "needs 0 <= minMs <= maxMs");
    if (!GetBool(t, "cpu", false, s.cpu, where, error) || !GetBool(t, "overrun", false, s.overrun, where, error))
      return false;
    if (taskIds.count(s.name)) return Fail(error, where + ".name", "\"" + s.name + "\" is listed twice");
    // Steps are stored as ids, so two tasks that share one could not be told apart later.
    for (const auto& other : load.jobTasks)
      if (other.id == s.id) return Fail(error, where + ".id", "is used twice");
    taskIds[s.name] = s.id;
    load.jobTasks.push_back(s);
  }
  // Possible only now that the map is complete. The reverse case, a job task that no processing
  // unit lists, is let through.
  for (const auto& n : puTasks)
    if (!taskIds.count(n)) return Fail(error, "processingUnits", "task \"" + n + "\" is not a job task of demo.jobTasks");

  if (!d.contains("jobTypes") || !d["jobTypes"].is_array() || d["jobTypes"].empty())
    return Fail(error, "demo.jobTypes", "must be a non-empty array");
  for (size_t i = 0; i < d["jobTypes"].size(); ++i) {
    const json& t = d["jobTypes"][i];
    const std::string where = "demo.jobTypes[" + std::to_string(i) + "]";
    if (!t.is_object() || !t.contains("name") || !t["name"].is_string())
      return Fail(error, where + ".name", "must be a text");
    JobTypeSpec s;
    s.name = t["name"].get<std::string>();
    if (!GetInt(t, "type", s.type, where, error, true) || !GetInt(t, "timeoutMs", s.timeoutMs, where, error) ||
        !GetInt(t, "weight", s.weight, where, error))
      return false;
    // Zero is accepted: the host draws job types by weight, so a type of weight 0 is not picked
    // beside others with a positive one.
    if (s.weight < 0) return Fail(error, where + ".weight", "must not be negative (got " + std::to_string(s.weight) + ")");
    if (s.timeoutMs < 0) return Fail(error, where + ".timeoutMs", "must not be negative");
    if (!GetBool(t, "expectTimeout", false, s.expectTimeout, where, error)) return false;
    const bool limited = s.type == 1 || s.type == 5 || s.type == 7;
    // The host compares each ended job with this expectation, so a type that cannot time out must
    // not promise it. Type 3 with expectTimeout is refused even with a timeoutMs of 250, and type
    // 5 is refused without one.
    if (s.expectTimeout && (!limited || s.timeoutMs <= 0))
      return Fail(error, where, "expects a time-out but is not a time-limited type (1, 5, 7) with timeoutMs");
    if (!t.contains("steps") || !t["steps"].is_array() || t["steps"].empty())
      return Fail(error, where + ".steps", "must be a non-empty array of job-task names");
    for (const auto& st : t["steps"]) {
      if (!st.is_string() || !taskIds.count(st.get<std::string>()))
        return Fail(error, where + ".steps", "names an unknown job task " + st.dump());
      // Order and repeats are kept: in the embedded document the report's FetchTask, RenderTask,
      // FetchTask become 21, 22, 21. The lookup above has shown that the name is present, so the
      // index operator adds nothing to the map.
      s.steps.push_back(taskIds[st.get<std::string>()]);
    }
    load.jobTypes.push_back(s);
  }
  if (d.contains("projects")) {
    for (const auto& p : d["projects"]) {
      if (!p.is_number_integer()) return Fail(error, "demo.projects", "must hold integers");
      load.projects.push_back(p.get<int32_t>());
    }
  }
  // The host picks a project by a random index up to the size less one, so the list must not stay
  // empty. An absent list and an empty one both end up as project 1.
  if (load.projects.empty()) load.projects.push_back(1);
  // When absent, the default of -1 remains, which the host takes as holding no project back.
  if (!GetInt(d, "heldProject", load.heldProject, "demo", error)) return false;
  if (d.contains("holdSeconds")) {
    if (!d["holdSeconds"].is_number() || d["holdSeconds"].get<double>() < 0)
      return Fail(error, "demo.holdSeconds", "must be a non-negative number");
    load.holdSeconds = d["holdSeconds"].get<double>();
  }
  if (d.contains("users")) {
    for (const auto& u : d["users"]) {
      if (!u.is_string() || u.get<std::string>().empty()) return Fail(error, "demo.users", "must hold non-empty texts");
      load.users.push_back(QBase::FromUtf8(u.get<std::string>()));
    }
  }
  // The host also takes an index modulo this list's size, which would divide by zero for an empty
  // list.
  if (load.users.empty()) load.users.push_back(u"user");
  if (!GetInt(d, "jobsPerSecond", load.jobsPerSecond, "demo", error) ||
      !GetInt(d, "commandsPerSecond", load.commandsPerSecond, "demo", error) ||
      !GetInt(d, "maxLiveJobs", load.maxLiveJobs, "demo", error))
    return false;
  if (load.jobsPerSecond <= 0) return Fail(error, "demo.jobsPerSecond", "must be positive");
  // Zero is allowed here, unlike for jobs: it stops the paced commands, while the surges before
  // balancing passes still enter theirs.
  if (load.commandsPerSecond < 0) return Fail(error, "demo.commandsPerSecond", "must not be negative");
  // The host enters jobs only while fewer than this many are live, so with 0 it would never enter
  // one.
  if (load.maxLiveJobs <= 0) return Fail(error, "demo.maxLiveJobs", "must be positive");
  return true;
}
}  // namespace

bool LoadConfig(const std::string& text, DemoConfig& config, std::string& error) {
  // The reader refuses numbers beyond a double and nesting that copying or
  // printing the value below could not survive.
  json doc;
  std::string parseError;
  if (!KovJsonReader::Parse(text, doc, parseError)) {
    return Fail(error, "document", "is not valid JSON (" + parseError + ")");
  }
  if (!doc.is_object()) return Fail(error, "document", "must be an object");
  // Copied out before the section is erased, so that the loader sees just the server definition. A
  // document without the section gets an empty object, which ParseLoad then refuses for its
  // missing job tasks.
  json demo = doc.contains("demo") ? doc["demo"] : json::object();
  doc.erase("demo");

  KovMemServerDef* def = nullptr;
  std::string loadError;
  if (FAILED(KovServerDefLoader::FromJson(doc.dump(), &def, &loadError))) return Fail(error, "server definition", loadError);
  // Set before the remaining checks, so a false return can leave a server definition behind in
  // `config`.
  config.serverDef = KovComPtr<KovMemServerDef>::Attach(def);

  std::vector<std::string> puTasks;
  bool hasCommandPU = false;
  // Collects the task names for the cross-check in ParseLoad. An absent `tasks` reads as an empty
  // list and is refused in the same way as an empty one.
  for (const auto& pu : doc.value("processingUnits", json::array())) {
    if (pu.value("name", std::string()) == "CommandPU") hasCommandPU = true;
    for (const auto& t : pu.value("tasks", json::array())) puTasks.push_back(t.get<std::string>());
    if (pu.value("tasks", json::array()).empty()) {
      const std::string name = pu.value("name", std::string());
      return Fail(error, "processingUnits", "\"" + name + "\" has no valid task");
    }
  }
  // The host's start-up gives up when it gets no command PU; asking for the unit here yields a
  // message that points at the document.
  if (!hasCommandPU) return Fail(error, "processingUnits", "needs a \"CommandPU\" processing unit with a queue");
  for (const auto& [component, level] : config.serverDef->GetRouters()) config.routers.push_back(component + "/" + level);
  return ParseLoad(demo, puTasks, config.load, error);
}

}  // namespace KovDemo
