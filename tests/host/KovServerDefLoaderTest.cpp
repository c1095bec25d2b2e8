/*
 * Checks the loader that turns JSON text, or a file of it, into an in-memory server definition. A
 * load yields a result code, a definition on success and a message on refusal, and a refused
 * document must leave no definition behind. Accepted documents are read back through the
 * definition's accessors. Refused ones come from tables that pair each document with a piece of
 * the expected message, mostly the path of the faulty place, such as processingUnits[0].name. The
 * limits on nesting and number size are tried from both sides, just beyond and just within.
 */
#include "KovHostKit/KovServerDefLoader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "QBase/Base.h"

namespace {

// Attach takes over the reference that the loader hands out, so the caller of Load owns the
// definition and nothing leaks. After a refusal def is null and the returned pointer is empty,
// which is what the tests check. pHr may be omitted.
KovComPtr<KovMemServerDef> Load(const std::string& text, std::string* error, HRESULT* pHr = nullptr) {
  KovMemServerDef* def = nullptr;
  const HRESULT hr = KovServerDefLoader::FromJson(text, &def, error);
  if (pHr) *pHr = hr;
  return KovComPtr<KovMemServerDef>::Attach(def);
}

// Uses every section once and mixes full entries with sparse ones: PU2 has no queue, project 8 has
// no settings, and the role's queue gives only a thread count. The GUID is in mixed case on
// purpose, because the test expects it back in capitals.
const char* const kFullDocument = R"({
  "processingUnits": [
    { "name": "PU1", "tasks": ["TaskA", "TaskB"],
      "queue": { "name": "Q", "minThreads": 2, "maxThreads": 8, "threads": 4 } },
    { "name": "PU2", "tasks": ["TaskB"] }
  ],
  "numericSettings": { "0": 50, "23": 1, "24": -1 },
  "projects": [ { "id": 7, "settings": { "56": 3 } }, { "id": 8 } ],
  "dbRoles": [ { "id": 1, "guid": "{01234567-89ab-CDEF-0123-456789ABCDEF}",
                 "queue": { "name": "WH", "threads": 1 } } ],
  "routers": ["Kernel/Error", "Kernel/Info"]
})";

TEST(KovServerDefLoaderTest, LoadsEverySection) {
  // The old text must be gone after a successful load, so a caller can reuse the same string for
  // several loads.
  std::string error = "stale";
  HRESULT hr = E_FAIL;
  auto def = Load(kFullDocument, &error, &hr);
  ASSERT_EQ(hr, S_OK) << error;
  EXPECT_EQ(error, "");
  ASSERT_TRUE(def);

  KovMemProcessingUnits* units = def->GetProcessingUnits();
  ASSERT_EQ(units->Size(), 2u);
  EXPECT_EQ(units->Get(0)->GetName(), u"PU1");
  // Units are counted from 0 here but tasks from 1, so GetTask(2) is the second task of the first
  // unit.
  EXPECT_EQ(units->Get(0)->GetTaskList()->GetTask(2)->GetName(), u"TaskB");
  KovMemQueue* queue = units->Get(0)->GetQueue();
  ASSERT_NE(queue, nullptr);
  int32_t v = 0;
  EXPECT_EQ(queue->get_MinThreads(&v), S_OK);
  EXPECT_EQ(v, 2);
  EXPECT_EQ(queue->get_Threads(&v), S_OK);
  EXPECT_EQ(v, 4);
  // A unit without a "queue" member gets no queue at all, rather than one with empty counts.
  EXPECT_EQ(units->Get(1)->GetQueue(), nullptr);

  // Setting 0 replaces its default of 50000 with 50, and 24 takes -1, since settings may be
  // negative where queue counts may not. Setting 26 is not in the document and keeps its default
  // of 30.
  for (auto [id, expected] : {std::pair{0, 50}, {23, 1}, {24, -1}, {26, 30}}) {
    int32_t value = 0;
    EXPECT_EQ(def->get_NumericSetting(id, &value), S_OK);
    EXPECT_EQ(value, expected) << id;
  }

  ASSERT_NE(def->GetProject(7), nullptr);
  EXPECT_EQ(def->get_NumericSetting(56, &v), S_OK);  // a server setting, not the project's
  EXPECT_EQ(def->GetProject(7)->get_NumericProjectSetting(56, &v), S_OK);
  EXPECT_EQ(v, 3);
  EXPECT_EQ(def->GetProjectIds(), (std::vector<int32_t>{7, 8}));

  auto roles = def->GetDBRoles();
  ASSERT_EQ(roles.size(), 1u);
  EXPECT_EQ(roles[0]->GetId(), 1);
  EXPECT_EQ(QBase::Guid2String(roles[0]->GetGuid()), u"{01234567-89AB-CDEF-0123-456789ABCDEF}");
  ASSERT_TRUE(roles[0]->GetQueue());
  // The document gives this queue only "threads", so the minimum counts as not configured and is
  // not read as 0.
  EXPECT_EQ(roles[0]->GetQueue()->get_MinThreads(&v), S_FALSE);

  auto routers = def->GetRouters();
  ASSERT_EQ(routers.size(), 2u);
  // The text "Kernel/Info" is split at the slash into component and level.
  EXPECT_EQ(routers[1], (std::pair<std::string, std::string>{"Kernel", "Info"}));
}

TEST(KovServerDefLoaderTest, EmptyObjectIsAnEmptyServer) {
  std::string error;
  HRESULT hr = E_FAIL;
  auto def = Load("{}", &error, &hr);
  // No section is required: a document without members gives a server with nothing in it.
  ASSERT_EQ(hr, S_OK);
  EXPECT_EQ(def->GetProcessingUnits()->Size(), 0u);
}

// The fragment may appear anywhere in the message, so a case fixes only the part that matters to
// it, usually the place and the reason.
struct BadCase {
  const char* document;
  const char* expectedFragment;
};

TEST(KovServerDefLoaderTest, RefusesUnusableDocumentsNamingThePlace) {
  // Paths count array elements from 0. A missing member is reported at the object that lacks it,
  // as in processingUnits[0]: has no "name", while a wrong value is reported at the member itself.
  // Unknown members are refused, so a misspelt processingUnit does not quietly load as an empty
  // server. Values are also checked against each other: a minimum of 5 with a maximum of 4 is
  // refused, and so are repeated unit names and project ids. 4294967296 is 2 to the power of 32,
  // too large for a 32-bit count.
  const BadCase cases[] = {
      {R"({"processingUnits": [ )", "malformed JSON"},
      {"", "malformed JSON"},
      {R"([1, 2])", "document: must be an object"},
      {R"({"processingUnit": []})", "document: unknown member \"processingUnit\""},
      {R"({"processingUnits": {}})", "processingUnits: must be an array"},
      {R"({"processingUnits": [ {"tasks": []} ]})", "processingUnits[0]: has no \"name\""},
      {R"({"processingUnits": [ {"name": "A"} ]})", "processingUnits[0]: has no \"tasks\""},
      {R"({"processingUnits": [ {"name": "", "tasks": []} ]})", "processingUnits[0].name: must not be empty"},
      {R"({"processingUnits": [ {"name": 5, "tasks": []} ]})", "processingUnits[0].name: must be text, not a number"},
      {R"({"processingUnits": [ {"name": "A", "tasks": ["T", 3]} ]})", "processingUnits[0].tasks[1]: must be text"},
      {R"({"processingUnits": [ {"name": "A", "tasks": []}, {"name": "A", "tasks": []} ]})",
       "processingUnits[1].name: \"A\" is used twice"},
      {R"({"processingUnits": [ {"name": "A", "tasks": [], "colour": 1} ]})", "processingUnits[0]: unknown member \"colour\""},
      {R"({"processingUnits": [ {"name": "A", "tasks": [], "queue": {"minThreads": -2}} ]})",
       "processingUnits[0].queue.minThreads: must not be negative (got -2)"},
      {R"({"processingUnits": [ {"name": "A", "tasks": [], "queue": {"maxThreads": 2.5}} ]})",
       "processingUnits[0].queue.maxThreads: must be an integer, not a fractional number"},
      {R"({"processingUnits": [ {"name": "A", "tasks": [], "queue": {"threads": "4"}} ]})",
       "processingUnits[0].queue.threads: must be an integer, not a string"},
      {R"({"processingUnits": [ {"name": "A", "tasks": [], "queue": {"minThreads": 5, "maxThreads": 4}} ]})",
       "minThreads (5) is above maxThreads (4)"},
      {R"({"processingUnits": [ {"name": "A", "tasks": [], "queue": {"maxThreads": 4, "threads": 9}} ]})",
       "threads (9) is above maxThreads (4)"},
      {R"({"processingUnits": [ {"name": "A", "tasks": [], "queue": {"threads": 4294967296}} ]})", "is out of range"},
      {R"({"numericSettings": {"x1": 3}})", "numericSettings: key \"x1\" is not a setting id"},
      {R"({"numericSettings": {"23": true}})", "numericSettings.23: must be an integer, not a boolean"},
      {R"({"numericSettings": [1]})", "numericSettings: must be an object"},
      {R"({"projects": [ {"settings": {}} ]})", "projects[0]: has no \"id\""},
      {R"({"projects": [ {"id": 1}, {"id": 1} ]})", "projects[1].id: project 1 is listed twice"},
      {R"({"projects": [ {"id": 1, "settings": {"56": null}} ]})", "projects[0].settings.56: must be an integer"},
      {R"({"dbRoles": [ {"id": 1} ]})", "dbRoles[0]: has no \"guid\""},
      {R"({"dbRoles": [ {"id": 1, "guid": "{1234}"} ]})", "dbRoles[0].guid: \"{1234}\" is not a GUID"},
      {R"({"dbRoles": [ {"id": 1, "guid": "{0123456G-89AB-CDEF-0123-456789ABCDEF}"} ]})", "is not a GUID"},
      {R"({"routers": ["Kernel"]})", "routers[0]: \"Kernel\" is not of the form Component/Level"},
      {R"({"routers": ["/Error"]})", "is not of the form"},
      {R"({"routers": [1]})", "routers[0]: must be text"},
  };
  for (const auto& c : cases) {
    std::string error;
    HRESULT hr = S_OK;
    auto def = Load(c.document, &error, &hr);
    EXPECT_EQ(hr, E_INVALIDARG) << c.document;
    // The result code alone is not enough: no partly filled definition may come back either.
    EXPECT_FALSE(def) << c.document;
    EXPECT_NE(error.find(c.expectedFragment), std::string::npos) << c.document << "\n  gave: " << error;
  }
}

std::string Repeat(const std::string& piece, size_t times) {
  std::string out;
  // Reserving the full length first avoids repeated reallocation while 100000 pieces are appended.
  // Zero times gives an empty text.
  out.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// `depth` arrays, one inside the other.
std::string NestedArrays(size_t depth) { return Repeat("[", depth) + Repeat("]", depth); }

// An object with `count` members "0" .. "count-1" of value 1, then `last`.
std::string ManySettings(size_t count, const std::string& last) {
  // Each counted member ends with a comma and the last one closes the list, so the object has
  // count + 1 members. ManySettings(2, "7") gives {"numericSettings": {"0": 1, "1": 1, "2": 7}}.
  std::string out = R"({"numericSettings": {)";
  for (size_t i = 0; i < count; ++i) out += "\"" + std::to_string(i) + "\": 1, ";
  return out + "\"" + std::to_string(count) + "\": " + last + "}}";
}

// An object of `count` distinct unknown members "x0", "x1" ...
std::string ManyMembers(size_t count) {
  std::string out = "{";
  // The comma goes before each member except the first, so none is left over at the end. Two
  // members give {"x0": 0, "x1": 0}.
  for (size_t i = 0; i < count; ++i) out += (i ? ", \"x" : "\"x") + std::to_string(i) + "\": 0";
  return out + "}";
}

// Unlike the cases above, these own their texts, because many are assembled at run time.
struct HostileCase {
  // Identifies the case in a failure report, since a document may run to more than 100000
  // characters.
  const char* name;
  // Keeps its length separately, so a NUL byte inside does not cut it short. The literals
  // containing one need the s suffix for the same reason.
  std::string document;
  // For text that breaks off, the place is the innermost one the reader had reached. After a
  // router and a comma that is routers[1], the element about to begin. Within an unfinished key it
  // is still the enclosing object, as no member name is known yet.
  std::string expectedFragment;
};

// Documents as a careless or hostile writer makes them: each must be refused
// with E_INVALIDARG and a message naming where it went wrong; none may end
// the process or take a thread's stack.
TEST(KovServerDefLoaderTest, RefusesHostileDocumentsNamingThePlace) {
  using namespace std::string_literals;
  // The digit 1 and 400 zeros make 10 to the power of 400, while the largest double is about 1.8
  // times 10 to the power of 308. Written without an exponent, it must be refused like 1E400.
  const std::string huge = "1" + Repeat("0", 400);  // an integer beyond any double
  // The nesting cases name the first level that is too deep. With bare arrays, "document" is level
  // 1 and each [0] adds one, so level 65 has 64 of them. With objects, level 65 is reached through
  // 64 keys named a. Inside numericSettings.0, the top object and the settings object use two
  // levels and the first array is level 3, so level 65 carries 62 index steps.
  const HostileCase cases[] = {
      // Numbers beyond the range of a double, in every kind of place.
      {"top level", "1E400", "document: the number 1E400 is beyond the range of a double"},
      {"top level negative", "-1E400", "document: the number -1E400 is beyond"},
      {"numeric setting", R"({"numericSettings":{"0":1E400}})", "numericSettings.0: the number 1E400 is beyond"},
      {"queue count", R"({"processingUnits":[{"name":"A","tasks":[],"queue":{"minThreads":1E400}}]})",
       "processingUnits[0].queue.minThreads: the number 1E400 is beyond"},
      {"task entry", R"({"processingUnits":[{"name":"A","tasks":["T",1e999]}]})",
       "processingUnits[0].tasks[1]: the number 1e999 is beyond"},
      {"project setting", R"({"projects":[{"id":7},{"id":8,"settings":{"56":-1E400}}]})",
       "projects[1].settings.56: the number -1E400 is beyond"},
      {"role id", R"({"dbRoles":[{"id":1E400}]})", "dbRoles[0].id: the number 1E400 is beyond"},
      {"router", R"({"routers":["Kernel/Error",1E400]})", "routers[1]: the number 1E400 is beyond"},
      {"unknown member", R"({"colour":1E400})", "colour: the number 1E400 is beyond"},
      {"inside an unknown member", R"({"processingUnits":[{"name":"A","tasks":[],"x":{"y":[1,2,1E400]}}]})",
       "processingUnits[0].x.y[2]: the number 1E400 is beyond"},
      {"400-digit integer", R"({"numericSettings":{"23":)" + huge + "}}",
       "numericSettings.23: the number 1000000000000000"},
      // Nesting.
      {"100000 arrays", NestedArrays(100000), "document" + Repeat("[0]", 64) + ": nested deeper than 64 levels"},
      {"100000 objects", Repeat(R"({"a":)", 100000) + "1" + Repeat("}", 100000),
       Repeat("a.", 63) + "a: nested deeper than 64 levels"},
      {"deep inside a known member", R"({"numericSettings":{"0":)" + NestedArrays(64) + "}}",
       "numericSettings.0" + Repeat("[0]", 62) + ": nested deeper than 64 levels"},
      {"deep and unterminated", R"({"routers":)" + Repeat("[", 100000), "nested deeper than 64 levels"},
      // Wrong types.
      {"null document", "null", "document: must be an object, not a null"},
      {"text document", R"("text")", "document: must be an object, not a string"},
      {"number document", "42", "document: must be an object, not a number"},
      {"units as text", R"({"processingUnits":"PU1"})", "processingUnits: must be an array, not a string"},
      {"unit as array", R"({"processingUnits":[[]]})", "processingUnits[0]: must be an object, not a array"},
      {"tasks as text", R"({"processingUnits":[{"name":"A","tasks":"T"}]})",
       "processingUnits[0].tasks: must be an array, not a string"},
      {"queue as number", R"({"processingUnits":[{"name":"A","tasks":[],"queue":3}]})",
       "processingUnits[0].queue: must be an object, not a number"},
      {"projects as object", R"({"projects":{}})", "projects: must be an array, not a object"},
      {"settings as array", R"({"projects":[{"id":1,"settings":[56]}]})", "projects[0].settings: must be an object"},
      {"guid as number", R"({"dbRoles":[{"id":1,"guid":7}]})", "dbRoles[0].guid: must be text, not a number"},
      {"routers as object", R"({"routers":{}})", "routers: must be an array, not a object"},
      // Truncated.
      {"opening brace", "{", "document: malformed JSON"},
      {"within a key", R"({"numericSet)", "document: malformed JSON"},
      {"within a setting", R"({"numericSettings":{"0":1)", "numericSettings: malformed JSON"},
      {"within a name", R"({"processingUnits":[{"name":"A)", "processingUnits[0].name: malformed JSON"},
      {"after a comma", R"({"routers":["Kernel/Error",)", "routers[1]: malformed JSON"},
      {"within a literal", R"({"numericSettings":{"0":tru)", "numericSettings.0: malformed JSON"},
      {"within an exponent", R"({"numericSettings":{"0":1E)", "numericSettings.0: malformed JSON"},
      {"within an escape", R"({"routers":["\u12)", "routers[0]: malformed JSON"},
      // Invalid UTF-8.
      {"bad continuation", "{\"processingUnits\":[{\"name\":\"\xC3\x28\",\"tasks\":[]}]}",
       "processingUnits[0].name: malformed JSON"},
      {"overlong form", "{\"routers\":[\"\xC0\xAF\"]}", "routers[0]: malformed JSON"},
      {"byte FF in a key", "{\"\xFF\":1}", "document: malformed JSON"},
      {"cut sequence", "{\"routers\":[\"Kernel/\xE2\x82\"]}", "routers[0]: malformed JSON"},
      {"lone surrogate", R"({"routers":["\uD800"]})", "routers[0]: malformed JSON"},
      {"long text, bad byte at its end", "{\"routers\":[\"" + Repeat("a", 100000) + "\xFF\"]}",
       "routers[0]: malformed JSON"},
      {"byte outside text", "{\"numericSettings\":{\"0\":\x80}}", "numericSettings.0: malformed JSON"},
      // NUL bytes.
      {"NUL alone", "\0"s, "document: malformed JSON"},
      {"NUL in text", "{\"routers\":[\"Kernel/Err\0or\"]}"s, "routers[0]: malformed JSON"},
      {"NUL between tokens", "{\"numericSettings\":\0{}}"s, "numericSettings: malformed JSON"},
      {"NUL after the document", "{}\0"s, "document: malformed JSON"},
      // Huge numbers of members: refused at the faulty one, whose place is named.
      {"20000 settings, the last out of range", ManySettings(20000, "1E400"),
       "numericSettings.20000: the number 1E400 is beyond"},
      {"20000 settings, the last not a number", ManySettings(20000, "\"x\""),
       "numericSettings.20000: must be an integer, not a string"},
      {"20000 unknown members", ManyMembers(20000), "document: unknown member \"x0\""},
      {"20000 array elements, one bad", R"({"routers":[)" + Repeat("\"K/L\",", 20000) + "1]}",
       "routers[20000]: must be text, not a number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    HRESULT hr = S_OK;
    auto def = Load(c.document, &error, &hr);
    EXPECT_EQ(hr, E_INVALIDARG);
    EXPECT_FALSE(def);
    // On a mismatch only the first 400 characters are printed, so an overlong message does not
    // flood the test output.
    EXPECT_NE(error.find(c.expectedFragment), std::string::npos) << "gave: " << error.substr(0, 400);
    // The bound leaves room for the longest nesting path, 64 times "[0]" or 192 characters, plus
    // the wording around it.
    EXPECT_LT(error.size(), 1000u) << "the message quotes too much of the document";
  }
}

// The limits refuse only what lies beyond them: 64 levels, numbers up to the
// largest double, many members and escaped NULs are read as written.
TEST(KovServerDefLoaderTest, ReadsDocumentsUpToTheLimits) {
  std::string error;
  HRESULT hr = E_FAIL;
  // 64 levels: the top object, numericSettings and 62 arrays. The content is
  // refused, but by the reader of the setting, not by the depth limit.
  Load(R"({"numericSettings":{"0":)" + NestedArrays(62) + "}}", &error, &hr);
  EXPECT_EQ(hr, E_INVALIDARG);
  // This complaint is about the type of the value, so the reader got through all 64 levels (1 + 1
  // + 62) before refusing the document.
  EXPECT_NE(error.find("numericSettings.0: must be an integer, not a array"), std::string::npos) << error;

  // Unknown members are refused by name, whatever their values hold.
  Load(R"({"colour": [1.7976931348623157E308, -1E-400, )" + NestedArrays(60) + "]}", &error, &hr);
  EXPECT_EQ(hr, E_INVALIDARG);
  // The first number is the largest finite double, and -1E-400 is too small to represent, which
  // must not count as out of range. The object, the outer array and the 60 arrays inside make 62
  // levels. Had one of these been refused, the message would name a number or the nesting instead
  // of the member.
  EXPECT_NE(error.find("document: unknown member \"colour\""), std::string::npos) << error;

  // Builds 20001 settings: 0 to 19999 hold 1 and the last, 20000, holds 7. Reading the final two
  // shows that the end of a long list is neither dropped nor shifted.
  auto def = Load(ManySettings(20000, "7"), &error, &hr);
  ASSERT_EQ(hr, S_OK) << error;
  int32_t value = 0;
  EXPECT_EQ(def->get_NumericSetting(20000, &value), S_OK);
  EXPECT_EQ(value, 7);
  EXPECT_EQ(def->get_NumericSetting(19999, &value), S_OK);
  EXPECT_EQ(value, 1);

  // An escaped NUL is a character of the name like any other: kept whole.
  def = Load(R"({"processingUnits":[{"name":"A\u0000B","tasks":["T\u0000"]}]})", &error, &hr);
  ASSERT_EQ(hr, S_OK) << error;
  // The length 3 is passed explicitly, because a string built from the bare literal would stop at
  // the NUL and compare only "A".
  EXPECT_EQ(def->GetProcessingUnits()->Get(0)->GetName(), std::u16string(u"A\0B", 3));
  EXPECT_EQ(def->GetProcessingUnits()->Get(0)->GetTaskList()->GetTask(1)->GetName(), std::u16string(u"T\0", 2));
}

TEST(KovServerDefLoaderTest, NullOutputAndNullErrorAreHandled) {
  // The document is valid here, so E_POINTER can only come from the missing output argument.
  EXPECT_EQ(KovServerDefLoader::FromJson("{}", nullptr, nullptr), E_POINTER);
  KovMemServerDef* def = nullptr;
  // A caller that does not want the message may pass null for it. The refusal is then reported
  // through the result code alone.
  EXPECT_EQ(KovServerDefLoader::FromJson("{", &def, nullptr), E_INVALIDARG);
  EXPECT_EQ(def, nullptr);
}

TEST(KovServerDefLoaderTest, FromFileReadsTheFileAndReportsAMissingOne) {
  const std::string path = ::testing::TempDir() + "kov_server_def_loader_test.json";
  {
    // The inner block closes the stream, which flushes the text to disk before the loader opens
    // the file.
    std::ofstream out(path);
    out << kFullDocument;
  }
  KovMemServerDef* def = nullptr;
  std::string error;
  ASSERT_EQ(KovServerDefLoader::FromFile(path, &def, &error), S_OK) << error;
  // held takes over the reference from the load, while def keeps the same address as a plain
  // pointer.
  auto held = KovComPtr<KovMemServerDef>::Attach(def);
  EXPECT_EQ(held->GetProcessingUnits()->Size(), 2u);
  // Removing the file cleans up and also sets up the missing-file case that follows.
  std::remove(path.c_str());

  // A file that cannot be opened gives E_FAIL, which callers can tell from the E_INVALIDARG for
  // unusable content.
  EXPECT_EQ(KovServerDefLoader::FromFile(path, &def, &error), E_FAIL);
  // def still had the address of the first definition before this call, so null shows that a
  // failed load resets the output. The first definition stays alive through held.
  EXPECT_EQ(def, nullptr);
  EXPECT_NE(error.find("cannot open"), std::string::npos);
}

TEST(KovServerDefLoaderTest, ParseGuidRoundTrips) {
  GUID g;
  // The accepted form has 38 characters: 32 hexadecimal digits, four hyphens and the two braces.
  ASSERT_TRUE(KovServerDefLoader::ParseGuid("{A1B2C3D4-0001-0203-0405-060708090A0B}", &g));
  EXPECT_EQ(g.Data1, 0xA1B2C3D4u);
  EXPECT_EQ(g.Data2, 0x0001);
  EXPECT_EQ(g.Data3, 0x0203);
  // The last two groups fill Data4 byte by byte in written order: 0405 gives elements 0 and 1, and
  // 060708090A0B gives elements 2 to 7.
  EXPECT_EQ(g.Data4[0], 0x04);
  EXPECT_EQ(g.Data4[7], 0x0B);
  EXPECT_EQ(QBase::Guid2String(g), u"{A1B2C3D4-0001-0203-0405-060708090A0B}");
  // Each text breaks one rule: no braces, one digit too few, a plus sign in place of a hyphen, and
  // one digit too many.
  for (const char* bad : {"A1B2C3D4-0001-0203-0405-060708090A0B", "{A1B2C3D4-0001-0203-0405-060708090A0}",
                          "{A1B2C3D4+0001-0203-0405-060708090A0B}", "{A1B2C3D4-0001-0203-0405-060708090A0BC}"}) {
    EXPECT_FALSE(KovServerDefLoader::ParseGuid(bad, &g)) << bad;
  }
}

}  // namespace
