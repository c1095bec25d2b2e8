/*
 * Turns a JSON document into a KovMemServerDef, refusing members and values outside the expected
 * form. FromFile reads the bytes and hands them to FromJson, which parses them, creates a
 * definition and passes each top-level section present to its own reader. The readers add entries
 * as they go, so the definition can be half filled when a later entry is refused. A refusal
 * travels as a LoadError carrying the path of the offending member; FromJson turns it into
 * E_INVALIDARG and text, and hands out no definition.
 */
#include "KovHostKit/KovServerDefLoader.h"

#include <charconv>
#include <fstream>
#include <limits>
#include <optional>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "KovHostKit/KovJsonReader.h"
#include "QBase/WideText.h"

namespace {

using Json = nlohmann::json;

// Thrown inside the loader only, caught by FromJson.
struct LoadError {
  // Place and reason together, such as "dbRoles[2]: has no \"guid\"".
  std::string message;
};

// An empty `where` stands for the root and is shown as "document". Since this never returns, the
// code after a failed check can rely on the checked condition.
[[noreturn]] void Fail(const std::string& where, const std::string& what) {
  throw LoadError{(where.empty() ? std::string("document") : where) + ": " + what};
}

// type_name() gives "number" for integers and fractions alike, so a refused 1.5 would read as
// "must be an integer, not a number" without the special case.
std::string TypeOf(const Json& v) {
  if (v.is_number_float()) return "a fractional number";
  return std::string("a ") + v.type_name();
}

void RequireObject(const Json& v, const std::string& where) {
  if (!v.is_object()) Fail(where, "must be an object, not " + TypeOf(v));
}

void RequireArray(const Json& v, const std::string& where) {
  if (!v.is_array()) Fail(where, "must be an array, not " + TypeOf(v));
}

// Refuses members other than `allowed`.
void RequireOnly(const Json& object, const std::string& where, std::initializer_list<const char*> allowed) {
  // A misspelt optional member such as "minThread" is reported here; otherwise it would be ignored
  // and the setting silently left unset.
  for (auto it = object.begin(); it != object.end(); ++it) {
    bool known = false;
    for (const char* name : allowed) known = known || it.key() == name;
    if (!known) Fail(where, "unknown member \"" + it.key() + "\"");
  }
}

// At the root there is no parent path, so the member stands alone without a leading dot.
std::string Join(const std::string& where, const std::string& member) {
  return where.empty() ? member : where + "." + member;
}

std::string Index(const std::string& where, size_t i) { return where + "[" + std::to_string(i) + "]"; }

// Accepts whole numbers that fit in 32 bits. A value written as 1.0 is stored by the JSON library
// as floating point and is refused, not rounded.
int32_t ReadInt(const Json& v, const std::string& where) {
  if (!v.is_number_integer()) Fail(where, "must be an integer, not " + TypeOf(v));
  // Unsigned values need their own branch: 18446744073709551615 read through int64_t would become
  // -1 and pass the signed range check below.
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) Fail(where, "is out of range (" + v.dump() + ")");
    return static_cast<int32_t>(u);
  }
  const auto s = v.get<int64_t>();
  if (s < std::numeric_limits<int32_t>::min() || s > std::numeric_limits<int32_t>::max()) {
    Fail(where, "is out of range (" + v.dump() + ")");
  }
  return static_cast<int32_t>(s);
}

// Like ReadInt, but from 0 up; 0 itself is accepted.
int32_t ReadCount(const Json& v, const std::string& where) {
  const int32_t value = ReadInt(v, where);
  if (value < 0) Fail(where, "must not be negative (got " + std::to_string(value) + ")");
  return value;
}

std::u16string ReadText(const Json& v, const std::string& where, bool allowEmpty) {
  if (!v.is_string()) Fail(where, "must be text, not " + TypeOf(v));
  const auto& s = v.get_ref<const std::string&>();
  if (!allowEmpty && s.empty()) Fail(where, "must not be empty");
  return QBase::FromUtf8(s);
}

// JSON object keys are text, so ids arrive as "12" or "-3". The whole key must be consumed: "12x"
// stops at the x, leaving ptr short of end, and is refused, as are an empty key, a leading space
// or plus sign, and a number beyond 32 bits.
int32_t ReadIdKey(const std::string& key, const std::string& where) {
  int32_t id = 0;
  const char* end = key.data() + key.size();
  auto [ptr, ec] = std::from_chars(key.data(), end, id);
  if (key.empty() || ec != std::errc() || ptr != end) Fail(where, "key \"" + key + "\" is not a setting id");
  return id;
}

// Builds a queue from members that are all optional. The counts stay std::optional up to Create,
// so an absent count remains distinct from an explicit 0.
KovComPtr<KovMemQueue> ReadQueue(const Json& v, const std::string& where) {
  RequireObject(v, where);
  RequireOnly(v, where, {"name", "minThreads", "maxThreads", "threads"});
  std::u16string name;
  std::optional<int32_t> minThreads, maxThreads, threads;
  // The contains() test has to come first: operator[] on a const JSON object must not be given a
  // missing key.
  if (v.contains("name")) name = ReadText(v["name"], Join(where, "name"), true);
  if (v.contains("minThreads")) minThreads = ReadCount(v["minThreads"], Join(where, "minThreads"));
  if (v.contains("maxThreads")) maxThreads = ReadCount(v["maxThreads"], Join(where, "maxThreads"));
  if (v.contains("threads")) threads = ReadCount(v["threads"], Join(where, "threads"));
  // Each pair is compared only when both values were given. With minThreads 4 and maxThreads 8,
  // threads must lie in 4 to 8; with maxThreads alone, only the upper bound applies.
  if (minThreads && maxThreads && *minThreads > *maxThreads) {
    Fail(where, "minThreads (" + std::to_string(*minThreads) + ") is above maxThreads (" +
                    std::to_string(*maxThreads) + ")");
  }
  if (threads && minThreads && *threads < *minThreads) {
    Fail(where, "threads (" + std::to_string(*threads) + ") is below minThreads (" + std::to_string(*minThreads) + ")");
  }
  if (threads && maxThreads && *threads > *maxThreads) {
    Fail(where, "threads (" + std::to_string(*threads) + ") is above maxThreads (" + std::to_string(*maxThreads) + ")");
  }
  return KovMemQueue::Create(std::move(name), minThreads, maxThreads, threads);
}

// Adds the units in document order. Each must have a non-empty name not used before and a "tasks"
// array, which may itself be empty.
void ReadProcessingUnits(const Json& v, KovMemServerDef& def) {
  const std::string where = "processingUnits";
  RequireArray(v, where);
  std::set<std::u16string> names;
  for (size_t i = 0; i < v.size(); ++i) {
    const std::string at = Index(where, i);
    const Json& unit = v[i];
    RequireObject(unit, at);
    RequireOnly(unit, at, {"name", "tasks", "queue"});
    if (!unit.contains("name")) Fail(at, "has no \"name\"");
    if (!unit.contains("tasks")) Fail(at, "has no \"tasks\"");
    std::u16string name = ReadText(unit["name"], Join(at, "name"), false);
    // Uniqueness is judged on the converted 16-bit name, while the error quotes the original UTF-8
    // text. The set keeps its own copy, because `name` is moved into the definition below.
    if (!names.insert(name).second) Fail(Join(at, "name"), "\"" + unit["name"].get<std::string>() + "\" is used twice");
    const Json& tasks = unit["tasks"];
    RequireArray(tasks, Join(at, "tasks"));
    std::vector<std::u16string> taskNames;
    for (size_t k = 0; k < tasks.size(); ++k) taskNames.push_back(ReadText(tasks[k], Index(Join(at, "tasks"), k), false));
    // Stays null when the unit has no "queue", and AddProcessingUnit then receives a null pointer.
    KovComPtr<KovMemQueue> queue;
    if (unit.contains("queue")) queue = ReadQueue(unit["queue"], Join(at, "queue"));
    def.AddProcessingUnit(std::move(name), taskNames, queue.Get());
  }
}

// Has no RequireOnly call because the keys are the setting ids themselves; ReadIdKey does the
// refusing instead.
void ReadNumericSettings(const Json& v, KovMemServerDef& def) {
  const std::string where = "numericSettings";
  RequireObject(v, where);
  for (auto it = v.begin(); it != v.end(); ++it) {
    const int32_t id = ReadIdKey(it.key(), where);
    def.SetNumericSetting(id, ReadInt(it.value(), where + "." + it.key()));
  }
}

// Adds each project before reading its settings, since the settings are stored through the
// reference AddProject returns.
void ReadProjects(const Json& v, KovMemServerDef& def) {
  const std::string where = "projects";
  RequireArray(v, where);
  for (size_t i = 0; i < v.size(); ++i) {
    const std::string at = Index(where, i);
    const Json& project = v[i];
    RequireObject(project, at);
    RequireOnly(project, at, {"id", "settings"});
    if (!project.contains("id")) Fail(at, "has no \"id\"");
    const int32_t id = ReadInt(project["id"], Join(at, "id"));
    // The definition itself serves as the record of ids seen so far, so this lookup must come
    // before AddProject.
    if (def.GetProject(id)) Fail(Join(at, "id"), "project " + std::to_string(id) + " is listed twice");
    KovMemProjectReference* ref = def.AddProject(id);
    // "settings" is optional; a project without it has already been added, with nothing set here.
    if (!project.contains("settings")) continue;
    const Json& settings = project["settings"];
    const std::string settingsAt = Join(at, "settings");
    RequireObject(settings, settingsAt);
    for (auto it = settings.begin(); it != settings.end(); ++it) {
      const int32_t settingId = ReadIdKey(it.key(), settingsAt);
      ref->SetNumericProjectSetting(settingId, ReadInt(it.value(), settingsAt + "." + it.key()));
    }
  }
}

// Reads roles that need both "id" and "guid"; "queue" is optional and passed as null when absent.
// Repeated ids are caught with a local set, before the role is added.
void ReadDBRoles(const Json& v, KovMemServerDef& def) {
  const std::string where = "dbRoles";
  RequireArray(v, where);
  std::set<int32_t> ids;
  for (size_t i = 0; i < v.size(); ++i) {
    const std::string at = Index(where, i);
    const Json& role = v[i];
    RequireObject(role, at);
    RequireOnly(role, at, {"id", "guid", "queue"});
    if (!role.contains("id")) Fail(at, "has no \"id\"");
    if (!role.contains("guid")) Fail(at, "has no \"guid\"");
    const int32_t id = ReadInt(role["id"], Join(at, "id"));
    if (!ids.insert(id).second) Fail(Join(at, "id"), "role " + std::to_string(id) + " is listed twice");
    const Json& guidText = role["guid"];
    if (!guidText.is_string()) Fail(Join(at, "guid"), "must be text, not " + TypeOf(guidText));
    GUID guid;
    if (!KovServerDefLoader::ParseGuid(guidText.get<std::string>(), &guid)) {
      Fail(Join(at, "guid"), "\"" + guidText.get<std::string>() +
                                 "\" is not a GUID of the form {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}");
    }
    KovComPtr<KovMemQueue> queue;
    if (role.contains("queue")) queue = ReadQueue(role["queue"], Join(at, "queue"));
    def.AddDBRole(id, guid, queue.Get());
  }
}

// Splits each entry at its single slash: "A/B" gives "A" and "B". Neither half is compared with
// known names here.
void ReadRouters(const Json& v, KovMemServerDef& def) {
  const std::string where = "routers";
  RequireArray(v, where);
  for (size_t i = 0; i < v.size(); ++i) {
    const std::string at = Index(where, i);
    if (!v[i].is_string()) Fail(at, "must be text, not " + TypeOf(v[i]));
    const std::string text = v[i].get<std::string>();
    const size_t slash = text.find('/');
    // Refuses "A" (no slash), "/B" (empty first half), "A/" (slash 1, and 1 + 1 equals the size 2)
    // and "A/B/C" (a second slash).
    if (slash == std::string::npos || slash == 0 || slash + 1 == text.size() ||
        text.find('/', slash + 1) != std::string::npos) {
      Fail(at, "\"" + text + "\" is not of the form Component/Level");
    }
    def.AddRouter(text.substr(0, slash), text.substr(slash + 1));
  }
}

// Returns 0 to 15, or -1 for any other character, the dash included; ParseGuid relies on that to
// refuse a misplaced dash.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Accepts digits of either case. A null pGuid only checks the text, and *pGuid is left untouched
// on failure.
bool KovServerDefLoader::ParseGuid(std::string_view text, GUID* pGuid) {
  // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}: 38 characters.
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
  // Without the braces, the groups of 8, 4, 4, 4 and 12 digits put the dashes at 8, 13, 18 and 23.
  std::string_view body = text.substr(1, 36);
  for (size_t pos : {8u, 13u, 18u, 23u}) {
    if (body[pos] != '-') return false;
  }
  uint8_t bytes[16];
  size_t b = 0;
  // Collects digit pairs and steps over dashes. The four required dashes leave 32 characters, so
  // at most 16 pairs can be written to `bytes`.
  for (size_t i = 0; i < body.size();) {
    if (body[i] == '-') {
      ++i;
      continue;
    }
    const int hi = HexValue(body[i]);
    const int lo = i + 1 < body.size() ? HexValue(body[i + 1]) : -1;
    if (hi < 0 || lo < 0) return false;
    bytes[b++] = static_cast<uint8_t>(hi * 16 + lo);
    i += 2;
  }
  // Extra dashes that still leave whole pairs get this far, but with fewer than 16 bytes.
  if (b != 16) return false;
  GUID g;
  // The text holds each number with its highest byte first: "01020304" gives 0x01020304. Widening
  // to uint32_t before the shift keeps a top byte of 0x80 or more out of the sign bit of an int.
  g.Data1 = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
  g.Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
  g.Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
  for (size_t i = 0; i < 8; ++i) g.Data4[i] = bytes[8 + i];
  if (pGuid) *pGuid = g;
  return true;
}

// *ppDef is null after every failure that returns a code, and pError may be null. On success the
// caller owns the reference handed out.
HRESULT KovServerDefLoader::FromJson(std::string_view text, KovMemServerDef** ppDef, std::string* pError) {
  if (!ppDef) return E_POINTER;
  *ppDef = nullptr;
  if (pError) pError->clear();
  Json doc;
  std::string parseError;
  if (!KovJsonReader::Parse(text, doc, parseError)) {
    if (pError) *pError = std::move(parseError);
    return E_INVALIDARG;
  }
  // The smart pointer holds the definition while it is filled, so a throw from a reader releases
  // it; Detach gives it up only once every section has been read.
  KovComPtr<KovMemServerDef> def = KovMemServerDef::Create();
  try {
    RequireObject(doc, "");
    RequireOnly(doc, "", {"processingUnits", "numericSettings", "projects", "dbRoles", "routers"});
    if (doc.contains("processingUnits")) ReadProcessingUnits(doc["processingUnits"], *def.Get());
    if (doc.contains("numericSettings")) ReadNumericSettings(doc["numericSettings"], *def.Get());
    if (doc.contains("projects")) ReadProjects(doc["projects"], *def.Get());
    if (doc.contains("dbRoles")) ReadDBRoles(doc["dbRoles"], *def.Get());
    if (doc.contains("routers")) ReadRouters(doc["routers"], *def.Get());
  } catch (const LoadError& e) {
    if (pError) *pError = e.message;
    return E_INVALIDARG;
  }
  *ppDef = def.Detach();
  return S_OK;
}

// Puts the path in front of whatever FromJson reports, giving for example "a.json: routers[0]:
// must be text, not a number".
HRESULT KovServerDefLoader::FromFile(const std::string& path, KovMemServerDef** ppDef, std::string* pError) {
  if (!ppDef) return E_POINTER;
  *ppDef = nullptr;
  // Binary mode keeps line ends untranslated, so the parser sees the file's exact bytes.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (pError) *pError = "cannot open \"" + path + "\"";
    return E_FAIL;
  }
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) {
    if (pError) *pError = "cannot read \"" + path + "\"";
    return E_FAIL;
  }
  const HRESULT hr = FromJson(content.str(), ppDef, pError);
  if (FAILED(hr) && pError) *pError = path + ": " + *pError;
  return hr;
}
