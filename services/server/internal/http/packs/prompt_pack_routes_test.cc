// The prompt-pack routes end to end: a project's pack settings and the prompt library over
// the real project configuration, the real pack service and the read-only guard, reached
// over loopback HTTP.
#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "packages/base/strings.h"
#include "packages/httpserver/router.h"
#include "packages/httpserver/testing/test_server.h"
#include "services/server/internal/http/packs/routes.h"
#include "services/server/internal/http/routes/register.h"
#include "services/server/internal/service/projectpackscope/scope_test_support.h"

namespace pluvo::http::packs {
namespace {

using nlohmann::json;
using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;

// Puts a live HTTP server in front of the services that ScopeTest prepares. Tests speak to it
// through Call, while AddPack, AddPrompt and PutRow change the state behind it directly. The tests
// run once for each engine of the instantiation below.
class PromptPackRoutesTest : public service::projectpackscope::testing::ScopeTest {
 protected:
  void SetUp() override {
    ScopeTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // looked at here before the services are used.
    if (IsSkipped() || HasFatalFailure()) return;
    routes::Handlers handlers;
    if (GuardWrites()) {
      // The guard holds its own copy of the lifecycle service. When GuardWrites is false the
      // handler slot stays unset.
      handlers.require_project_writable = [lifecycle = *service_](std::string_view id) {
        return lifecycle.RequireProjectWritable(Context(), id);
      };
    }
    handlers.feature_routes.push_back(
        Routes(NewProjectPromptPacks(std::make_shared<service::projectpacksettings::Service>(
            service::projectpacksettings::NewConfigStore(*configs_), scopes_))));
    handlers.feature_routes.push_back(Routes(NewPromptLibrary(
        std::make_shared<service::promptlibrary::Service>(packs_, Error(), scopes_))));
    httpserver::Router router;
    routes::Register(router, handlers);
    PLUVO_EXPECT_OK(router.Err());
    server_ = std::make_unique<httpserver::testing::TestServer>(router.AsHandler());
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
    // The tests enable this pack for projects and write their prompts into it.
    AddPack("mypack");
  }
  // The client goes first, then the server, and the base last, because the served handlers work on
  // services that the base set up. After a skipped SetUp both pointers are null and the resets do
  // nothing.
  void TearDown() override {
    client_.reset();
    server_.reset();
    ScopeTest::TearDown();
  }

  // The envelope with the HTTP status folded in.
  json Call(const std::string& method, const std::string& path, const std::string& body = "") {
    // Any method other than GET, POST and PUT is sent as DELETE, and the body is dropped for GET
    // and DELETE.
    httplib::Result res = method == "GET"    ? client_->Get(path)
                          : method == "POST" ? client_->Post(path, body, "application/json")
                          : method == "PUT"  ? client_->Put(path, body, "application/json")
                                             : client_->Delete(path);
    // The failure is recorded without ending the test; the empty object lets the caller's lookups
    // give null, so plain comparisons fail instead of crashing.
    if (!res) {
      ADD_FAILURE() << method << " " << path << ": no answer";
      return json::object();
    }
    json envelope = json::parse(res->body);
    // Set after the parse, so the key holds the HTTP status even if the envelope brings a member
    // of that name.
    envelope["status"] = res->status;
    return envelope;
  }

  // A legacy project: a registry row of the old storage mode over a project manifest.
  void MakeLegacyProject() {
    PutRow("old", "旧", "2024-05-01T08:09:10Z", "active", "legacy-files");
    // The manifest is p1's with its id exchanged. The quotes are part of the search, so only a
    // whole string "p1" changes and not longer text that contains it.
    WriteText(ProjectsDir() + "/old/project.media.json",
              strings::ReplaceAll(Slurp(project_.project_dir + "/project.media.json"), "\"p1\"",
                                  "\"old\""));
  }

  // Whether the read-only guard runs before the handlers.
  virtual bool GuardWrites() const { return true; }

  // Declared before the client, so that plain destruction also drops the client first.
  std::unique_ptr<httpserver::testing::TestServer> server_;
  std::unique_ptr<httplib::Client> client_;
};

// SetUp runs on the finished object, so its call of GuardWrites reaches this override and the
// router is built without the guard.
class UnguardedPromptPackRoutesTest : public PromptPackRoutesTest {
 protected:
  bool GuardWrites() const override { return false; }
};

// Refusals come first and leave nothing stored that the later successful save would depend on.
TEST_P(PromptPackRoutesTest, ProjectPackSettings) {
  const std::string path = "/api/v1/projects/p1/prompt-packs";
  const std::string invalid = "invalid project prompt pack selection: ";
  // The mode is compared with its case, an id may appear once, and an id has to belong to an
  // installed pack.
  struct Case {
    std::string body;
    int status;
    std::string message;
  } refused[] = {
      {R"({"mode":"Custom"})", 400, invalid + "mode must be inherit or custom"},
      {R"({"mode":"custom","enabledPackIds":["a","a"]})", 400, invalid + "duplicate pack id a"},
      {R"({"mode":"custom","enabledPackIds":["nope"]})", 400,
       invalid + "prompt pack nope is not installed"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.body);
    json answer = Call("PUT", path, c.body);
    EXPECT_EQ(answer["status"], c.status);
    EXPECT_EQ(answer["message"], c.message);
  }
  // The project is named by the path alone. A projectId in the body is an unknown member, refused
  // by the decoder with its own prefix and not as an invalid selection.
  json unknown = Call("PUT", path, R"({"mode":"inherit","projectId":"p1"})");
  EXPECT_EQ(unknown["status"], 400);
  EXPECT_TRUE(unknown["message"].get<std::string>().starts_with("invalid json body: "));

  json put = Call("PUT", path, R"({"mode":"custom","enabledPackIds":["mypack"]})");
  ASSERT_EQ(put["status"], 200) << put.dump();
  EXPECT_EQ(put["data"]["mode"], "custom");
  EXPECT_EQ(put["data"]["enabledPackIds"], json::array({"mypack"}));
  EXPECT_EQ(put["data"]["effectivePackIds"], json::array({"mypack"}));
  EXPECT_EQ(put["data"]["missingPackIds"], json::array());
  EXPECT_EQ(put["data"]["conflicts"], json::array());
  // Only the length of the revision is checked, since its value depends on the content.
  EXPECT_EQ(put["data"]["revision"].get<std::string>().size(), 64u);
  EXPECT_EQ(put["data"]["packs"][0]["id"], "mypack");
  json get = Call("GET", path);
  EXPECT_EQ(get["status"], 200);
  // Reading back gives the whole answer of the save, the revision included.
  EXPECT_EQ(get["data"], put["data"]);

  EXPECT_EQ(Call("GET", "/api/v1/projects/nope/prompt-packs")["message"], "项目不存在");

  // The guard refuses a legacy project before the handler runs, with the bare error.
  MakeLegacyProject();
  json legacy = Call("PUT", "/api/v1/projects/old/prompt-packs", R"({"mode":"inherit"})");
  EXPECT_EQ(legacy["status"], 403) << legacy.dump();
  EXPECT_EQ(legacy["message"], "旧项目为只读，仅支持查看、预览和导出");
}

// The steps build on each other: intro1 is created here, read, listed, then changed and finally
// deleted by the table of cases.
TEST_P(PromptPackRoutesTest, PromptLibrary) {
  json created = Call("POST", "/api/v1/prompt-presets",
                      R"({"id":"intro1","name":"Intro","prompt":"hello","packId":"mypack"})");
  ASSERT_EQ(created["status"], 200) << created.dump();
  // The request named no category, and the answer shows the one filled in.
  EXPECT_EQ(created["data"]["category"], "extra");
  EXPECT_EQ(created["data"]["source"], "user");

  json listed = Call("GET", "/api/v1/prompt-presets?projectId=p1");
  ASSERT_EQ(listed["status"], 200) << listed.dump();
  ASSERT_EQ(listed["data"]["prompts"].size(), 1u);
  // The whole item is compared, which also proves that a listing leaves out the prompt text; the
  // single read below returns it.
  EXPECT_EQ(listed["data"]["prompts"][0],
            json::parse(R"({"id":"intro1","name":"Intro","category":"extra","packId":"mypack",)"
                        R"("source":"user"})"));
  // The layer stands in for a missing category, and is ignored beside one.
  EXPECT_EQ(Call("GET", "/api/v1/prompt-presets?layer=tone")["data"]["prompts"].size(), 1u);
  // The same layer found intro1 above, so the empty list here comes from the category. It has to
  // be an empty array, not null.
  EXPECT_EQ(Call("GET", "/api/v1/prompt-presets?layer=tone&category=style")["data"]["prompts"],
            json::array());

  json one = Call("GET", "/api/v1/prompt-presets/intro1?projectId=p1");
  EXPECT_EQ(one["data"]["prompt"], "hello");
  // The complete envelopes are compared, status included, so both routes have to answer alike.
  EXPECT_EQ(Call("GET", "/api/v1/prompt-presets/intro1/use?projectId=p1"), one);

  // An entry of an imported pack is needed for the refused delete of "shipped" below; intro1 in
  // mypack can be deleted.
  AddPack("shop", /*enabled=*/true, "1.0.0", "imported");
  AddPrompt("shop", "shipped");
  struct Case {
    std::string method, path, body;
    int status;
    std::string message;
  } cases[] = {
      {"GET", "/api/v1/prompt-presets?type=audio", "", 400,
       R"(invalid prompt entry: unsupported prompt type "audio")"},
      {"DELETE", "/api/v1/prompt-presets/nope", "", 404, "prompt entry not found: nope"},
      {"DELETE", "/api/v1/prompt-presets/shipped", "", 403,
       "package prompt entry cannot be deleted: shipped"},
      {"POST", "/api/v1/prompt-presets", R"({"id":"ab","name":"A","prompt":"x","packId":"mypack"})",
       400, "invalid prompt entry: prompt entry id is required"},
      {"POST", "/api/v1/prompt-presets", R"({"id":"x1","extra":true})", 400, ""},
      {"GET", "/api/v1/prompt-presets?projectId=nope", "", 404, "项目不存在"},
      {"POST", "/api/v1/prompt-categories", R"({"id":"look","packId":"mypack"})", 200, ""},
      {"POST", "/api/v1/prompt-categories", R"({"id":"look","packId":"mypack"})", 409,
       "prompt category already exists: look"},
      {"PUT", "/api/v1/prompt-presets/intro1",
       R"({"name":"Intro 2","prompt":"bye","packId":"mypack"})", 200, ""},
      {"POST", "/api/v1/prompt-presets/intro1/reset", "", 403,
       "package prompt entry cannot be deleted: intro1"},
      {"DELETE", "/api/v1/prompt-presets/intro1", "", 200, ""},
  };
  // The order of the cases matters: the second creation of "look" conflicts with the first, and
  // the update and reset of intro1 need it before the last case deletes it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    json answer = Call(c.method, c.path, c.body);
    EXPECT_EQ(answer["status"], c.status) << answer.dump();
    // An empty message in the table means that only the status is checked.
    if (!c.message.empty()) {
      EXPECT_EQ(answer["message"], c.message);
    }
  }
  // Both reads see what the cases left behind: the refused duplicate added no category, and intro1
  // is gone.
  json categories = Call("GET", "/api/v1/prompt-categories?projectId=p1");
  EXPECT_EQ(categories["data"]["categories"].size(), 2u) << categories.dump();
  EXPECT_EQ(Call("GET", "/api/v1/prompt-presets/intro1")["status"], 404);
}

// Without the guard the handler meets the read-only project itself: an invalid selection is
// refused first, a valid one by the save.
TEST_P(UnguardedPromptPackRoutesTest, ALegacyProjectRefusesTheSave) {
  MakeLegacyProject();
  const std::string path = "/api/v1/projects/old/prompt-packs";
  // The project is read-only here too, yet the answer is 400, which shows that the selection is
  // checked before the save is tried.
  EXPECT_EQ(Call("PUT", path, R"({"mode":"Custom"})")["status"], 400);
  // Custom mode without any pack ids is a valid selection, so this request gets as far as the
  // save.
  json legacy = Call("PUT", path, R"({"mode":"custom"})");
  EXPECT_EQ(legacy["status"], 403) << legacy.dump();
  EXPECT_EQ(legacy["reason"], "workspace.project_read_only");
  EXPECT_EQ(legacy["message"], "旧项目为只读，仅支持查看、预览和导出");
}

// A derived suite is not covered by the instantiation of its base, so each of the two needs its
// own line to run.
INSTANTIATE_TEST_SUITE_P(Engines, PromptPackRoutesTest, kEngines, EngineName);
INSTANTIATE_TEST_SUITE_P(Engines, UnguardedPromptPackRoutesTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::http::packs
