// The prompt packs as the application assembles them: the packs, the project pack settings
// and the prompt library served over the settings database's packs and the workspace's
// projects, and the pack service handed to the edition extensions.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "services/server/internal/app/app_test_support.h"
#include "services/server/internal/repository/packs/repositories.h"
#include "services/server/internal/repository/sqlite_open.h"
#include "services/server/internal/service/promptpacks/service.h"
#include "services/server/internal/service/workspacepaths/resolve.h"

namespace pluvo::app {
namespace {

using nlohmann::json;
using testing::AppTest;

// Follows one pack from the database through a project's selection to the prompts listed for that
// project, then checks how bad requests are refused.
TEST_F(AppTest, ServedPromptPacksScopeProjectsAndHoldThePromptLibrary) {
  Config config = BaseConfig();
  Application& app = Serve(config);
  PLUVO_ASSERT_OK(app.Start(Context::Background()));

  // A local pack, written to the settings database the application opened.
  Result<service::workspacepaths::WorkspacePaths> paths =
      service::workspacepaths::ResolveWorkspacePaths(config.workspace_dir);
  PLUVO_ASSERT_OK(paths);
  // A second connection to the same SQLite file while the application is running; what it writes
  // must be visible to the served routes.
  auto db = repository::OpenSQLite(Context::Background(), paths->SettingsDatabasePath());
  PLUVO_ASSERT_OK(db);
  // The pack is stored as enabled, and the project selection below refers to it by this id.
  PLUVO_ASSERT_OK(repository::packs::PackRepository(*db).UpsertPack(
      {.id = "mypack", .name = "Mine", .version = "1.0.0", .source = "local", .enabled = true}));
  // Closed before the first request, so the test holds no handle on the database while the server
  // works with it.
  PLUVO_EXPECT_OK((*db)->Close());

  httplib::Client client = Client();
  // Adds the HTTP status to the parsed body under "status", so one value carries both. A failed
  // connection gives status 0. DELETE and GET ignore the body argument.
  auto call = [&](const std::string& method, const std::string& path, const std::string& body) {
    httplib::Result res = method == "POST"     ? client.Post(path, body, "application/json")
                          : method == "PUT"    ? client.Put(path, body, "application/json")
                          : method == "DELETE" ? client.Delete(path)
                                               : client.Get(path);
    if (!res) return json{{"status", 0}};
    json envelope = json::parse(res->body, nullptr, false);
    envelope["status"] = res->status;
    return envelope;
  };
  json project = call("POST", "/api/v1/projects", R"({"name":"夜市"})");
  ASSERT_EQ(project["status"], 200) << project.dump();
  // The server assigns the id, so the project's routes can only be built after this answer.
  const std::string id = project["data"]["id"];
  const std::string packs = "/api/v1/projects/" + id + "/prompt-packs";

  // The mode is matched with its case: "Custom" is refused although "custom" is accepted next.
  EXPECT_EQ(call("PUT", packs, R"({"mode":"Custom"})")["message"],
            "invalid project prompt pack selection: mode must be inherit or custom");
  json put = call("PUT", packs, R"({"mode":"custom","enabledPackIds":["mypack"]})");
  ASSERT_EQ(put["status"], 200) << put.dump();
  // In custom mode the effective packs are the ones that were listed, here just mypack.
  EXPECT_EQ(put["data"]["effectivePackIds"], json::array({"mypack"}));
  // Reading the setting back must give the same data as the PUT answered, which shows that it was
  // stored and not merely echoed.
  EXPECT_EQ(call("GET", packs, "")["data"], put["data"]);

  json created = call("POST", "/api/v1/prompt-presets",
                      R"({"id":"intro1","name":"Intro","prompt":"hello","packId":"mypack"})");
  ASSERT_EQ(created["status"], 200) << created.dump();
  // The request named no category, so this is the one filled in.
  EXPECT_EQ(created["data"]["category"], "extra");
  // Filtered by the project whose selection holds only mypack, so the single prompt created in
  // that pack is the whole list.
  json listed = call("GET", "/api/v1/prompt-presets?projectId=" + id, "");
  ASSERT_EQ(listed["data"]["prompts"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["data"]["prompts"][0]["id"], "intro1");
  // An unsupported type is refused outright, not answered with an empty list that would look like
  // a library without matches.
  EXPECT_EQ(call("GET", "/api/v1/prompt-presets?type=audio", "")["status"], 400);
  EXPECT_EQ(call("DELETE", "/api/v1/prompt-presets/nope", "")["status"], 404);

  PLUVO_ASSERT_OK(app.Close(Context::Background()));
}

// Records the pack service the router hands to the edition extensions.
class PackServiceProbe : public http::router::RuntimeExtension {
 public:
  http::router::RuntimeExtensionIdentity Identity() const override { return {"Probe"}; }
  // Adds no routes; it only keeps a shared reference to the service, which the test can then call
  // directly.
  void RegisterRoutes(httpserver::Router&,
                      const http::router::RuntimeExtensionServices& services) override {
    prompt_packs = services.prompt_packs;
  }
  // Null until the router calls RegisterRoutes.
  std::shared_ptr<service::promptpacks::PromptPackService> prompt_packs;
};

TEST_F(AppTest, ServedPacksAreManagedOverHTTPAndHandedToTheExtensions) {
  // The test keeps its own reference, since the configuration receives only a copy of the pointer.
  auto probe = std::make_shared<PackServiceProbe>();
  Config config = BaseConfig();
  config.runtime_extensions = {probe};
  Application& app = Serve(config);
  PLUVO_ASSERT_OK(app.Start(Context::Background()));
  // The hand-over must have happened by the time Start returns. A failure here does not stop the
  // test, so the HTTP checks still run and the later use is guarded against null.
  EXPECT_NE(probe->prompt_packs, nullptr);

  httplib::Client client = Client();
  // Sends only an id and a name; the source and version checked below are filled in by the server.
  httplib::Result created =
      client.Post("/api/v1/packs", R"({"id":"mypack","name":"Mine"})", "application/json");
  ASSERT_TRUE(created);
  json pack = json::parse(created->body);
  ASSERT_EQ(created->status, 200) << created->body;
  EXPECT_EQ(pack["data"]["source"], "local");
  EXPECT_EQ(pack["data"]["version"], "1.0.0");
  httplib::Result listed = client.Get("/api/v1/packs");
  ASSERT_TRUE(listed);
  // Tells browsers and shared caches to keep no copy, so a list fetched after a change is not an
  // old one.
  EXPECT_EQ(listed->get_header_value("Cache-Control"), "private, no-store");
  EXPECT_EQ(json::parse(listed->body)["data"]["packs"][0]["id"], "mypack");
  httplib::Result missing = client.Get("/api/v1/packs/nope/contents");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  // The message repeats the id that was asked for.
  EXPECT_EQ(json::parse(missing->body)["message"], "prompt pack not found: nope");
  if (probe->prompt_packs) {
    // Created over HTTP and read back through the extension's pointer: both ways have to reach the
    // same packs, or a separate service instance would go unnoticed.
    Result<service::promptpacks::Pack> got =
        probe->prompt_packs->GetPack(Context::Background(), "mypack");
    PLUVO_ASSERT_OK(got);
    EXPECT_EQ(got->name, "Mine");
  }

  PLUVO_ASSERT_OK(app.Close(Context::Background()));
}

}  // namespace
}  // namespace pluvo::app
