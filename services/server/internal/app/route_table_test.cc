// The system and core route table as serve assembles it: every row answers from a handler of
// its own, with the method and path the web client uses, never with the no-route answer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "packages/base/strings.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/app/app_test_support.h"
#include "services/server/internal/http/system/spa.h"

namespace pluvo::app {
namespace {

// One table entry. "ANY" is a marker of this test and not an HTTP method:
// EveryRowAnswersFromAHandler spreads it over five methods before sending, while Send itself would
// turn it into a PATCH.
struct Row {
  std::string method;  // "ANY" for every method
  // In a pattern ":name" stands for one path segment and "*name" for the rest of the path, which
  // may hold slashes, as "page/index.html" does for "*asset".
  std::string pattern;
};

// The five root routes, then the 113 rows of the core registrar.
const std::vector<Row> kRootRows = {
    {"GET", "/plugin-ui/:session/*asset"},
    {"ANY", "/mcp"},
    {"GET", "/assets/*assetPath"},
    {"GET", "/favicon.png"},
    {"GET", "/icon.png"},
};

// Rows are requested from top to bottom against one running app, so a write sent by an early row
// has already happened when later rows run. A row added here needs the size check in
// EveryRowAnswersFromAHandler raised as well, and a parameter name that PathOf does not single out
// gets the value "id-0001".
const std::vector<Row> kCoreRows = {
    // System.
    {"GET", "/api/v1/health"},
    {"GET", "/api/v1/announcements"},
    {"GET", "/api/v1/announcements/latest"},
    {"GET", "/api/v1/system/active-tasks"},
    {"GET", "/api/v1/capabilities"},
    // Debug.
    {"GET", "/api/v1/debug/agent-capture/settings"},
    {"PUT", "/api/v1/debug/agent-capture/settings"},
    {"GET", "/api/v1/debug/agent-sessions/runs"},
    {"GET", "/api/v1/debug/agent-runs/trace"},
    {"GET", "/api/v1/debug/agent-runs/events"},
    {"GET", "/api/v1/debug/agent-runs/body"},
    {"GET", "/api/v1/debug/agent-runs/tools"},
    {"GET", "/api/v1/debug/agent-sessions/export"},
    {"GET", "/api/v1/debug/agent-runs/report"},
    {"GET", "/api/v1/debug/generation-queues"},
    {"GET", "/api/v1/debug/system-prompts"},
    // Generation queue settings.
    {"GET", "/api/v1/settings/generation/queues"},
    {"PUT", "/api/v1/settings/generation/queues"},
    // Browser bookmarks, browser downloads and desktop transfers.
    {"GET", "/api/v1/browser-bookmarks"},
    {"POST", "/api/v1/browser-bookmarks"},
    {"PUT", "/api/v1/browser-bookmarks/order"},
    {"PATCH", "/api/v1/browser-bookmarks/:id"},
    {"DELETE", "/api/v1/browser-bookmarks/:id"},
    {"PUT", "/api/v1/desktop-transfers/:id"},
    {"GET", "/api/v1/browser-downloads"},
    {"PUT", "/api/v1/browser-downloads/:id"},
    {"POST", "/api/v1/browser-downloads/:id/import"},
    {"DELETE", "/api/v1/browser-downloads/:id"},
    // Project list.
    {"GET", "/api/v1/projects"},
    {"GET", "/api/v1/projects/:projectId/metadata"},
    {"POST", "/api/v1/projects"},
    {"POST", "/api/v1/projects/import"},
    {"GET", "/api/v1/projects/:projectId/export"},
    // Prompt packs.
    {"GET", "/api/v1/packs"},
    {"POST", "/api/v1/packs"},
    {"POST", "/api/v1/packs/import"},
    {"POST", "/api/v1/packs/install"},
    {"POST", "/api/v1/packs/:id/fork"},
    {"GET", "/api/v1/packs/:id/contents"},
    {"PUT", "/api/v1/packs/:id/contents"},
    {"POST", "/api/v1/packs/:id/resources"},
    {"GET", "/api/v1/packs/:id/resources/:resourceId"},
    {"GET", "/api/v1/packs/:id/resources/:resourceId/content"},
    {"POST", "/api/v1/packs/:id/categories"},
    {"PUT", "/api/v1/packs/:id/categories/:categoryId"},
    {"DELETE", "/api/v1/packs/:id/categories/:categoryId"},
    {"POST", "/api/v1/packs/:id/entries/copy"},
    {"POST", "/api/v1/packs/:id/entries"},
    {"PUT", "/api/v1/packs/:id/entries"},
    {"POST", "/api/v1/packs/:id/entries/reset"},
    {"POST", "/api/v1/packs/:id/entries/detach"},
    {"POST", "/api/v1/packs/:id/entries/remove"},
    {"GET", "/api/v1/packs/:id/export"},
    {"POST", "/api/v1/packs/:id/reset"},
    {"PATCH", "/api/v1/packs/:id"},
    {"DELETE", "/api/v1/packs/:id"},
    // Prompt library.
    {"GET", "/api/v1/prompt-categories"},
    {"POST", "/api/v1/prompt-categories"},
    {"GET", "/api/v1/prompt-presets"},
    {"POST", "/api/v1/prompt-presets"},
    {"GET", "/api/v1/prompt-presets/:id"},
    {"GET", "/api/v1/prompt-presets/:id/use"},
    {"PUT", "/api/v1/prompt-presets/:id"},
    {"POST", "/api/v1/prompt-presets/:id/reset"},
    {"DELETE", "/api/v1/prompt-presets/:id"},
    // Skills.
    {"GET", "/api/v1/skills"},
    {"POST", "/api/v1/skills"},
    {"GET", "/api/v1/skills/:name"},
    {"PUT", "/api/v1/skills/:name"},
    {"POST", "/api/v1/skills/:name/reset"},
    {"DELETE", "/api/v1/skills/:name"},
    {"GET", "/api/v1/pi-skills"},
    {"GET", "/api/v1/pi-skills/:id"},
    // Account-wide agent.
    {"GET", "/api/v1/agent/sessions/running"},
    {"GET", "/api/v1/agent/chat"},
    {"POST", "/api/v1/agent/chat/messages"},
    {"DELETE", "/api/v1/agent/chat"},
    {"GET", "/api/v1/agent/runtime-config"},
    {"GET", "/api/v1/agent/selections"},
    {"GET", "/api/v1/agent/selections/:selectionId"},
    {"POST", "/api/v1/agent/selections/:selectionId/decision"},
    {"GET", "/api/v1/agent/sessions"},
    {"POST", "/api/v1/agent/sessions"},
    {"POST", "/api/v1/agent/sessions/:sessionId/prepare-pi"},
    {"POST", "/api/v1/agent/sessions/:sessionId/archive"},
    {"POST", "/api/v1/agent/sessions/:sessionId/restore"},
    {"DELETE", "/api/v1/agent/sessions/:sessionId"},
    {"GET", "/api/v1/agent/sessions/:sessionId/chat"},
    {"GET", "/api/v1/agent/sessions/:sessionId/status"},
    {"POST", "/api/v1/agent/sessions/:sessionId/cancel"},
    {"POST", "/api/v1/agent/sessions/:sessionId/messages"},
    {"POST", "/api/v1/agent/sessions/:sessionId/attachments"},
    {"POST", "/api/v1/agent/sessions/:sessionId/attachments/from-assets"},
    {"GET", "/api/v1/agent/sessions/:sessionId/attachments/:attachmentId/content"},
    {"GET", "/api/v1/agent/sessions/:sessionId/events"},
    {"POST", "/api/v1/agent/sessions/:sessionId/permission-requests/:requestId/decision"},
    {"POST", "/api/v1/agent/sessions/:sessionId/interactions/:requestId/decision"},
    // Media assets.
    {"GET", "/api/v1/media-assets"},
    {"POST", "/api/v1/media-assets"},
    {"GET", "/api/v1/media-assets/:assetId/content"},
    {"GET", "/api/v1/media-assets/:assetId/thumbnail"},
    {"GET", "/api/v1/media-assets/:assetId/poster"},
    {"PUT", "/api/v1/media-assets/:assetId"},
    {"DELETE", "/api/v1/media-assets/:assetId"},
    // Internal routes.
    {"ANY", "/api/v1/internal/agent/document-mcp"},
    {"ANY", "/api/v1/internal/agent/generation-mcp"},
    {"ANY", "/api/v1/internal/agent/prompt-pack-mcp"},
    {"ANY", "/api/v1/internal/agent/asset-library-mcp"},
    {"ANY", "/api/v1/internal/agent/plugin-tools-mcp"},
    {"ANY", "/api/v1/internal/agent/project-mcp"},
    {"ANY", "/api/v1/internal/projects/:projectId/agent/document-mcp"},
    {"ANY", "/api/v1/internal/projects/:projectId/agent/generation-mcp"},
    {"POST", "/api/v1/internal/events/publish"},
};

// A request path for a pattern: each parameter becomes a value of its own kind, the project
// one an existing project.
std::string PathOf(const std::string& pattern, const std::string& project_id) {
  std::string path;
  for (const std::string& segment : strings::Split(pattern, "/")) {
    // An empty first segment, the text before the leading slash, adds nothing while the path is
    // still empty; otherwise the result would start with two slashes.
    if (!path.empty() || !segment.empty()) path += "/";
    // Only a leading ':' or '*' marks a parameter; other segments are copied as they are. The
    // empty test comes first, so a first character is read only where there is one.
    if (segment.empty() || (segment[0] != ':' && segment[0] != '*')) {
      path += segment;
    } else if (segment == ":projectId") {
      path += project_id;
    } else if (segment == ":sessionId") {
      path += "session-0000000000000000";
    } else if (segment == "*asset") {
      path += "page/index.html";
    } else if (segment == "*assetPath") {
      path += "missing-0000.js";
    } else {
      // Covers the remaining parameters, such as ":id", ":name" and ":requestId". The tests store
      // no record under this value themselves, so a handler may answer with a not-found of its
      // own; NoRouteAnswer tells that from a missing row.
      path += "id-0001";
    }
  }
  return path;
}

// Adds to AppTest a configuration with the debug rows on and a sender that takes the method as
// text, so a test can walk the row lists in a loop.
class CoreRouteTableTest : public testing::AppTest {
 protected:
  Config TableConfig() const {
    Config config = BaseConfig();
    // The debug rows are part of kCoreRows and give the no-route answer while this option is off,
    // so the whole-table test would fail on them without it.
    config.debug_options_enabled = true;
    // Nothing listens on port 1: the announcement reads fail at once, off the network.
    config.kolvane_api_base_url = "http://127.0.0.1:1";
    return config;
  }

  // The methods with a body send an empty JSON object. The row test asks only whether a handler
  // took the request, so a handler that rejects this body still counts as an answer.
  httplib::Result Send(httplib::Client& client, const std::string& method,
                       const std::string& path) const {
    if (method == "GET") return client.Get(path);
    if (method == "DELETE") return client.Delete(path);
    if (method == "POST") return client.Post(path, "{}", "application/json");
    if (method == "PUT") return client.Put(path, "{}", "application/json");
    // PATCH is the fallback: a method name not matched above is sent as PATCH, not refused.
    return client.Patch(path, "{}", "application/json");
  }
};

// True when no row took the request. Under "/api/" the status is not enough, since a handler that
// cannot find "id-0001" may also say 404, so the message must match too. Elsewhere the exact
// policy header identifies the web client's page.
bool NoRouteAnswer(const std::string& path, const httplib::Response& res) {
  if (strings::HasPrefix(path, "/api/")) {
    if (res.status != 404) return false;
    // With exceptions off, a body that is not JSON parses to a discarded value, which is not an
    // object. A plain-text 404 therefore counts as a handler's answer and does not end the test
    // with a throw.
    nlohmann::json body = nlohmann::json::parse(res.body, nullptr, false);
    return body.is_object() && body.value("message", "") == "api route not found";
  }
  // Outside the API the no-route answer is the web client, with its page policy.
  return res.get_header_value("Content-Security-Policy") ==
         http::system::WebClientContentSecurityPolicy();
}

TEST_F(CoreRouteTableTest, EveryRowAnswersFromAHandler) {
  const Context ctx = Context::Background();
  PLUVO_ASSERT_OK(Serve(TableConfig()).Start(ctx));
  httplib::Client client = Client();
  const std::string project_id = NewProject("路由表");
  // The id goes into the ":projectId" rows and the export check below. An empty one would give
  // "/api/v1/projects//metadata", which is a different path from the row's.
  ASSERT_FALSE(project_id.empty());

  std::vector<Row> rows = kRootRows;
  rows.insert(rows.end(), kCoreRows.begin(), kCoreRows.end());
  // Pins the length of the list, because a row dropped by mistake would otherwise shrink the
  // coverage without any failure.
  ASSERT_EQ(kCoreRows.size(), 113u);
  for (const Row& row : rows) {
    const std::string path = PathOf(row.pattern, project_id);
    // An "ANY" row makes five requests, so a route that takes GET but not DELETE fails under the
    // DELETE trace.
    const std::vector<std::string> methods =
        row.method == "ANY" ? std::vector<std::string>{"GET", "POST", "PUT", "PATCH", "DELETE"}
                            : std::vector<std::string>{row.method};
    for (const std::string& method : methods) {
      SCOPED_TRACE(method + " " + path);
      httplib::Result res = Send(client, method, path);
      // An empty result means no response came back, and the next line reads through it, so the
      // test stops here. The route check itself is an EXPECT, so one missing row does not hide the
      // others.
      ASSERT_TRUE(res) << httplib::to_string(res.error());
      EXPECT_FALSE(NoRouteAnswer(path, *res)) << res->status << " " << res->body;
    }
  }

  // The probe tells a missing row apart: a method the table does not give, and a path
  // beside a row's.
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"DELETE", "/api/v1/capabilities"},
                                                        {"GET", "/api/v1/internal/events/publish"},
                                                        {"GET", "/api/v1/announcement"},
                                                        {"GET", "/plugin-ui/only-a-session"}}) {
    // A known path with the wrong method must give the same 404 and message as an unknown path; a
    // 405 would fail here. "/plugin-ui/only-a-session" has a session but no asset segment, so it
    // gets the web client.
    SCOPED_TRACE(method + " " + path);
    httplib::Result res = Send(client, method, path);
    ASSERT_TRUE(res);
    EXPECT_TRUE(NoRouteAnswer(path, *res)) << res->status << " " << res->body;
  }

  // The closed transfer routes answer 503 for every request, for an existing project too.
  for (const std::string& path :
       {std::string("/api/v1/projects/import"), "/api/v1/projects/" + project_id + "/export"}) {
    SCOPED_TRACE(path);
    // Each path needs the method of its own row in kCoreRows: POST for the import, GET for the
    // export.
    httplib::Result res = Send(client, path == "/api/v1/projects/import" ? "POST" : "GET", path);
    ASSERT_TRUE(res);
    // Stricter than the loop over the rows, where any status other than 404 under "/api/" passes.
    EXPECT_EQ(res->status, 503) << res->body;
  }
  PLUVO_ASSERT_OK(app_->Close(ctx));
}

// The default build (and the web target) hides the debug rows as if they did not exist; with
// the debug options on the catalog answers through serve.
TEST_F(CoreRouteTableTest, DebugRowsAnswerOnlyWithTheDebugOptions) {
  const Context ctx = Context::Background();
  // BaseConfig is used unchanged, so this half also holds the default: debug options stay off
  // unless a configuration turns them on.
  Config hidden = BaseConfig();
  PLUVO_ASSERT_OK(Serve(hidden).Start(ctx));
  for (const Row& row : kCoreRows) {
    if (!strings::HasPrefix(row.pattern, "/api/v1/debug/")) continue;
    SCOPED_TRACE(row.method + " " + row.pattern);
    httplib::Client client = Client();
    // The patterns under the debug prefix have no parameters and no "ANY" method, so they are sent
    // as they stand. A debug row with a parameter would have to go through PathOf first.
    httplib::Result res = Send(client, row.method, row.pattern);
    ASSERT_TRUE(res);
    EXPECT_TRUE(NoRouteAnswer(row.pattern, *res)) << res->status << " " << res->body;
  }
  // The first app is closed before Serve brings up the second one with the other options.
  PLUVO_ASSERT_OK(app_->Close(ctx));

  PLUVO_ASSERT_OK(Serve(TableConfig()).Start(ctx));
  auto [status, body] = Get("/api/v1/debug/system-prompts");
  EXPECT_EQ(status, 200) << body.dump();
  EXPECT_EQ(body["data"]["schemaVersion"], 1) << body.dump();
  // An exact count, so a prompt added to or removed from the catalog needs this number changed.
  ASSERT_EQ(body["data"]["entries"].size(), 11u) << body.dump();
  for (const nlohmann::json& entry : body["data"]["entries"]) {
    SCOPED_TRACE(entry.value("id", ""));
    // An entry whose content is not a string has no text to measure, and get<std::string>() would
    // throw on it.
    if (!entry["content"].is_string()) continue;
    // The size is in UTF-8 bytes, not characters: "路由表" is three characters but nine bytes, and
    // std::string::size() gives nine.
    EXPECT_EQ(entry["bytes"], entry["content"].get<std::string>().size());
  }
  PLUVO_ASSERT_OK(app_->Close(ctx));
}

}  // namespace
}  // namespace pluvo::app
