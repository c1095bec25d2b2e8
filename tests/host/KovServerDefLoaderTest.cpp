#include "KovHostKit/KovServerDefLoader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "QBase/Base.h"

namespace {

KovComPtr<KovMemServerDef> Load(const std::string& text, std::string* error, HRESULT* pHr = nullptr) {
  KovMemServerDef* def = nullptr;
  const HRESULT hr = KovServerDefLoader::FromJson(text, &def, error);
  if (pHr) *pHr = hr;
  return KovComPtr<KovMemServerDef>::Attach(def);
}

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
  std::string error = "stale";
  HRESULT hr = E_FAIL;
  auto def = Load(kFullDocument, &error, &hr);
  ASSERT_EQ(hr, S_OK) << error;
  EXPECT_EQ(error, "");
  ASSERT_TRUE(def);

  KovMemProcessingUnits* units = def->GetProcessingUnits();
  ASSERT_EQ(units->Size(), 2u);
  EXPECT_EQ(units->Get(0)->GetName(), u"PU1");
  EXPECT_EQ(units->Get(0)->GetTaskList()->GetTask(2)->GetName(), u"TaskB");
  KovMemQueue* queue = units->Get(0)->GetQueue();
  ASSERT_NE(queue, nullptr);
  int32_t v = 0;
  EXPECT_EQ(queue->get_MinThreads(&v), S_OK);
  EXPECT_EQ(v, 2);
  EXPECT_EQ(queue->get_Threads(&v), S_OK);
  EXPECT_EQ(v, 4);
  EXPECT_EQ(units->Get(1)->GetQueue(), nullptr);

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
  EXPECT_EQ(roles[0]->GetQueue()->get_MinThreads(&v), S_FALSE);

  auto routers = def->GetRouters();
  ASSERT_EQ(routers.size(), 2u);
  EXPECT_EQ(routers[1], (std::pair<std::string, std::string>{"Kernel", "Info"}));
}

TEST(KovServerDefLoaderTest, EmptyObjectIsAnEmptyServer) {
  std::string error;
  HRESULT hr = E_FAIL;
  auto def = Load("{}", &error, &hr);
  ASSERT_EQ(hr, S_OK);
  EXPECT_EQ(def->GetProcessingUnits()->Size(), 0u);
}

struct BadCase {
  const char* document;
  const char* expectedFragment;
};

TEST(KovServerDefLoaderTest, RefusesUnusableDocumentsNamingThePlace) {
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
    EXPECT_FALSE(def) << c.document;
    EXPECT_NE(error.find(c.expectedFragment), std::string::npos) << c.document << "\n  gave: " << error;
  }
}

TEST(KovServerDefLoaderTest, NullOutputAndNullErrorAreHandled) {
  EXPECT_EQ(KovServerDefLoader::FromJson("{}", nullptr, nullptr), E_POINTER);
  KovMemServerDef* def = nullptr;
  EXPECT_EQ(KovServerDefLoader::FromJson("{", &def, nullptr), E_INVALIDARG);
  EXPECT_EQ(def, nullptr);
}

TEST(KovServerDefLoaderTest, FromFileReadsTheFileAndReportsAMissingOne) {
  const std::string path = ::testing::TempDir() + "kov_server_def_loader_test.json";
  {
    std::ofstream out(path);
    out << kFullDocument;
  }
  KovMemServerDef* def = nullptr;
  std::string error;
  ASSERT_EQ(KovServerDefLoader::FromFile(path, &def, &error), S_OK) << error;
  auto held = KovComPtr<KovMemServerDef>::Attach(def);
  EXPECT_EQ(held->GetProcessingUnits()->Size(), 2u);
  std::remove(path.c_str());

  EXPECT_EQ(KovServerDefLoader::FromFile(path, &def, &error), E_FAIL);
  EXPECT_EQ(def, nullptr);
  EXPECT_NE(error.find("cannot open"), std::string::npos);
}

TEST(KovServerDefLoaderTest, ParseGuidRoundTrips) {
  GUID g;
  ASSERT_TRUE(KovServerDefLoader::ParseGuid("{A1B2C3D4-0001-0203-0405-060708090A0B}", &g));
  EXPECT_EQ(g.Data1, 0xA1B2C3D4u);
  EXPECT_EQ(g.Data2, 0x0001);
  EXPECT_EQ(g.Data3, 0x0203);
  EXPECT_EQ(g.Data4[0], 0x04);
  EXPECT_EQ(g.Data4[7], 0x0B);
  EXPECT_EQ(QBase::Guid2String(g), u"{A1B2C3D4-0001-0203-0405-060708090A0B}");
  for (const char* bad : {"A1B2C3D4-0001-0203-0405-060708090A0B", "{A1B2C3D4-0001-0203-0405-060708090A0}",
                          "{A1B2C3D4+0001-0203-0405-060708090A0B}", "{A1B2C3D4-0001-0203-0405-060708090A0BC}"}) {
    EXPECT_FALSE(KovServerDefLoader::ParseGuid(bad, &g)) << bad;
  }
}

}  // namespace
