// The skill routes end to end over loopback HTTP: pack skills as SKILL.md documents over the
// real pack service and project scope, and the local skill inventory over a real home.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "packages/base/testing/temp_dir.h"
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

// Runs a real router and server on top of the pack repository, pack service and scopes that
// ScopeTest sets up, so each request passes through routing, handler, service and storage. The
// suite is parameterized by engine.
class SkillRoutesTest : public service::projectpackscope::testing::ScopeTest {
 protected:
  void SetUp() override {
    ScopeTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function. Without this
    // check the code below would go on to use packs_ and scopes_ that may not be set up.
    if (IsSkipped() || HasFatalFailure()) return;
    routes::Handlers handlers;
    handlers.feature_routes.push_back(Routes(NewSkills(
        std::make_shared<service::skill::Registry>(service::skill::NewRegistry(packs_)), scopes_)));
    service::agentskill::ServiceOptions options;
    // The inventory is pointed at a temporary home, and the lookup reports every environment
    // variable as unset, so skills and settings on the machine running the test cannot change the
    // results. The path is captured by value and does not refer back to home_.
    options.home_dir = [home = home_.path()]() -> Result<std::string> { return home; };
    options.lookup_env = [](std::string_view) -> std::optional<std::string> {
      return std::nullopt;
    };
    handlers.feature_routes.push_back(Routes(NewPiSkills(PiSkillServiceOver(
        std::make_shared<service::agentskill::Service>(home_.Join("ws"), options)))));
    httpserver::Router router;
    // The bound RegisterRoutes functions run here, so the handlers must be in feature_routes by
    // now. Registration problems are collected in the router and show up through Err.
    routes::Register(router, handlers);
    PLUVO_EXPECT_OK(router.Err());
    server_ = std::make_unique<httpserver::testing::TestServer>(router.AsHandler());
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
    // One pack that accepts writes and one imported pack that refuses them, which gives the tests
    // both sides of the read-only rule.
    AddPack("mine");
    AddPack("shop", true, "1.0.0", "imported");
  }
  // The client goes first, then the server, then the base fixture, because the server's handlers
  // use services the base provides. After a skipped SetUp both pointers are still null and the
  // resets do nothing.
  void TearDown() override {
    client_.reset();
    server_.reset();
    ScopeTest::TearDown();
  }

  // Returns the answer's JSON envelope with the HTTP status added under "status". A method other
  // than GET, POST or PUT is sent as DELETE; body and type are used only by POST and PUT.
  json Call(const std::string& method, const std::string& path, const std::string& body = "",
            const std::string& type = "application/json") {
    httplib::Result res = method == "GET"    ? client_->Get(path)
                          : method == "POST" ? client_->Post(path, body, type)
                          : method == "PUT"  ? client_->Put(path, body, type)
                                             : client_->Delete(path);
    if (!res) {
      ADD_FAILURE() << method << " " << path << ": no answer";
      // The empty object lets the caller carry on without an answer to read: its "status" is then
      // null, so the caller's own status check fails too.
      return json::object();
    }
    json envelope = json::parse(res->body);
    envelope["status"] = res->status;
    return envelope;
  }
  // Writes the entry straight to the repository, past the pack service, which is how a skill can
  // be placed in the read-only pack. AddSkill("shop", "zeta") stores the id "shop/skill/zeta".
  void AddSkill(const std::string& pack, const std::string& slug) {
    PLUVO_ASSERT_OK(
        pack_repo_->UpsertEntry(repository::packs::PackEntryModel{.id = pack + "/skill/" + slug,
                                                                  .pack_id = pack,
                                                                  .kind = "skill",
                                                                  .slug = slug,
                                                                  .name = slug,
                                                                  .description = "About " + slug,
                                                                  .body = "Body of " + slug + "\n",
                                                                  .metadata = "{}",
                                                                  .source = "pack"}));
  }
  // Builds the smallest document used here: frontmatter with name and description, then the body.
  // An empty body leaves only a newline after the frontmatter, which the pack service refuses.
  static std::string Doc(const std::string& name, const std::string& body = "Do it.") {
    return "---\nname: " + name + "\ndescription: d\n---\n" + body + "\n";
  }

  testsupport::TempDir home_;
  std::unique_ptr<httpserver::testing::TestServer> server_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_P(SkillRoutesTest, WritesPackSkillsAsDocuments) {
  struct Case {
    std::string method, path, body, type;
    int status;
    // Compared as a prefix, so a case need not repeat the tail of a longer message. An empty
    // string stands for a refusal by the JSON decoder, whose text begins with "invalid json body:
    // ".
    std::string message;
  } refused[] = {
      {"PUT", "/api/v1/skills/a", Doc("b"), "text/markdown", 400,
       R"(invalid skill: frontmatter name "b" must match "a")"},
      {"PUT", "/api/v1/skills/a", "", "text/markdown", 400, "skill markdown is required"},
      {"PUT", "/api/v1/skills/a", R"({"content":"x"})", "application/json", 400,
       "invalid skill: frontmatter block is required"},
      {"POST", "/api/v1/skills", R"({"name":"a","content":"x","extra":1})", "application/json", 400,
       ""},
      {"DELETE", "/api/v1/skills/nope", "", "", 404, "skill not found: nope"},
      // A read-only pack and an empty body are the pack service's refusals, not faults.
      {"POST", "/api/v1/skills",
       json{{"name", "ro"}, {"content", Doc("ro")}, {"packId", "shop"}}.dump(), "application/json",
       403, "prompt pack is read-only"},
      {"POST", "/api/v1/skills",
       json{{"name", "e"}, {"content", Doc("e", "")}, {"packId", "mine"}}.dump(),
       "application/json", 400, "invalid prompt pack: entry body is required"},
  };
  // These run before any skill exists, and the successful create of "a" below relies on each of
  // them having stored nothing under that name.
  for (const Case& c : refused) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    json answer = Call(c.method, c.path, c.body, c.type);
    EXPECT_EQ(answer["status"], c.status);
    const std::string message = answer.value("message", "");
    if (c.message.empty()) {
      EXPECT_TRUE(message.starts_with("invalid json body: ")) << message;
    } else {
      EXPECT_TRUE(message.starts_with(c.message)) << message;
    }
  }

  json created = Call("POST", "/api/v1/skills",
                      json{{"name", "a"}, {"content", Doc("a")}, {"packId", "mine"}}.dump());
  ASSERT_EQ(created["status"], 200) << created.dump();
  EXPECT_EQ(created["data"]["content"], Doc("a"));
  EXPECT_EQ(created["data"]["packId"], "mine");

  // Dumping a JSON string quotes and escapes the document, and Call sends application/json by
  // default, so this covers the branch that unwraps a string. The document read back must be the
  // unquoted text.
  json put = Call("PUT", "/api/v1/skills/a", json(Doc("a", "Changed.")).dump());
  ASSERT_EQ(put["status"], 200) << put.dump();
  EXPECT_EQ(put["data"]["content"], Doc("a", "Changed."));

  AddSkill("shop", "zeta");
  json readonly = Call("PUT", "/api/v1/skills/zeta", Doc("zeta"), "text/markdown");
  EXPECT_EQ(readonly["status"], 403) << readonly.dump();
  EXPECT_EQ(readonly["message"],
            "prompt pack is read-only: only copied local packs can be modified: shop");
  // The same skill refuses DELETE with another error than PUT: the registry's own kind here, the
  // pack service's above. Both map to 403.
  json hidden = Call("DELETE", "/api/v1/skills/zeta");
  EXPECT_EQ(hidden["status"], 403) << hidden.dump();
  EXPECT_EQ(hidden["message"], "package skill is read-only: zeta");

  json missing = Call("DELETE", "/api/v1/skills/nope");
  // The list of available names reflects the state built so far, "a" created through the API and
  // "zeta" added directly, so reordering the steps changes this text.
  EXPECT_EQ(missing["message"], "skill not found: nope (available: a, zeta)");
  // %20 decodes to a single space. Getting both skills back shows that a blank project id counts
  // as none given.
  json all = Call("GET", "/api/v1/skills?projectId=%20");
  ASSERT_EQ(all["status"], 200);
  EXPECT_EQ(all["data"]["skills"].size(), 2u);
  // The project is now configured with no packs. The list must be an empty array, since null or
  // the full list would mean the scope was not applied properly.
  Configure("custom", {});
  json none = Call("GET", "/api/v1/skills?projectId=" + project_.id);
  ASSERT_EQ(none["status"], 200) << none.dump();
  EXPECT_EQ(none["data"]["skills"], json::array());
  json deleted = Call("DELETE", "/api/v1/skills/a");
  EXPECT_EQ(deleted["data"]["deleted"], true);
}

TEST_P(SkillRoutesTest, ListsTheLocalSkills) {
  const std::string dir = home_.Join(".agents/skills/demo");
  std::filesystem::create_directories(dir);
  // The stream is a temporary, closed and flushed at the end of this statement, so the file is
  // complete before the request reads it.
  std::ofstream(dir + "/SKILL.md") << "---\nname: demo\ndescription: d\n---\n";
  json list = Call("GET", "/api/v1/pi-skills");
  ASSERT_EQ(list["status"], 200) << list.dump();
  ASSERT_EQ(list["data"]["skills"].size(), 1u);
  // Refers into list, so list has to outlive each use of demo. The size is asserted first because
  // indexing an empty array would not give a valid element.
  const json& demo = list["data"]["skills"][0];
  EXPECT_TRUE(std::regex_match(demo["id"].get<std::string>(), std::regex("^csk_[0-9a-f]{32}$")));
  EXPECT_EQ(demo["source"], "user_shared");
  // Indexing a missing key on a non-const object yields null, so this holds whether "issues" is
  // null or left out.
  EXPECT_EQ(list["data"]["issues"], nullptr);

  json one = Call("GET", "/api/v1/pi-skills/" + demo["id"].get<std::string>());
  ASSERT_EQ(one["status"], 200) << one.dump();
  EXPECT_EQ(one["data"]["rawContent"], "---\nname: demo\ndescription: d\n---\n");
  // The second id is the real one with a digit appended, 33 after the prefix instead of 32, which
  // shows that an id must match in full and not just by its beginning.
  for (const std::string& id : {std::string("nope"), demo["id"].get<std::string>() + "0"}) {
    json missing = Call("GET", "/api/v1/pi-skills/" + id);
    EXPECT_EQ(missing["status"], 404) << id;
    EXPECT_EQ(missing["message"], "Pi Skill 不存在");
  }
}

// Runs each TEST_P above once per entry of kEngines, with EngineName supplying the readable part
// of the test name.
INSTANTIATE_TEST_SUITE_P(Engines, SkillRoutesTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::http::packs
