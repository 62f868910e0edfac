/*
 * Drives the MCP endpoints over real HTTP, from the route table through the bridge check to the
 * transport. MCPRoutes builds a router in which just the document endpoint has a factory, so 200
 * marks a request that reached a server and "no server available" one that passed the checks but
 * found none. Send issues one request and Message reduces the answer to comparable text. The tests
 * cover the order of the checks, the empty bridge token, and which project id is served and
 * logged.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "packages/httpserver/testing/log_capture.h"
#include "packages/httpserver/testing/test_server.h"
#include "services/server/internal/http/mcproutes/routes.h"
#include "services/server/internal/http/middleware/web_agent_bridge.h"
#include "services/server/internal/http/routes/register.h"

namespace pluvo::http::mcproutes {
namespace {

const std::string kToken = "bridge-secret-token";
const char kAccept[] = "application/json, text/event-stream";
const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

// The MCP routes bound by the route table, with a document factory that records the project it
// was given; requests carrying "X-Test-Web-Agent: 1" count as authorised by the web bridge.
struct MCPRoutes {
  // The factory lambda captures this, so the object has to stay in place while the router can
  // still call it.
  explicit MCPRoutes(std::string token) {
    routes::Handlers handlers;
    // The null factories are deliberate inputs: an authorised request to those endpoints has to
    // end in 400, which tells it apart from a refused one.
    handlers.feature_routes.push_back(Routes(MCP::New(
        token, nullptr,
        [this](httpserver::Request&, std::string_view project_id) {
          // The factory runs while the server handles a request, off the test's own thread, so the
          // list is guarded.
          std::lock_guard lock(mu);
          projects.emplace_back(project_id);
          return pluvo::mcp::sdk::Server::New({"doc", "0.0.0"});
        },
        nullptr)));
    // Installed before the routes are registered, so the flag is already set when AuthorizeBridge
    // looks for it. Values other than "1" leave it unset.
    router.Use(
        [](httpserver::Request& req, httpserver::ResponseWriter&, const httpserver::Next& next) {
          if (req.Header().Get("X-Test-Web-Agent") == "1") {
            req.Set(middleware::kWebAgentAuthorizedKey, true);
          }
          next();
        });
    routes::Register(router, handlers);
  }
  httpserver::Router router;
  std::mutex mu;
  std::vector<std::string> projects;
};

// The default status 0 is no HTTP status, so a request that got no response fails a status
// expectation instead of passing by accident.
struct Answer {
  int status = 0;
  std::string body;
  std::string allow;
};

// GET is sent without a body; any other method name is sent as a POST of the ping message.
Answer Send(int port, const std::string& method, const std::string& path,
            const httplib::Headers& extra) {
  httplib::Client client("127.0.0.1", port);
  httplib::Headers headers = extra;
  headers.emplace("Accept", kAccept);
  httplib::Result res = method == "GET" ? client.Get(path, headers)
                                        : client.Post(path, headers, kPing, "application/json");
  if (!res) return {};
  return {res->status, res->body, res->get_header_value("Allow")};
}

std::string Message(const Answer& a) {
  // With exceptions off, text that is not JSON parses to a discarded value, which is no object, so
  // the transport's plain-text answers come back unchanged.
  nlohmann::json body = nlohmann::json::parse(a.body, nullptr, false);
  return body.is_object() && body.contains("message") ? body["message"].get<std::string>() : a.body;
}

// Each case differs in how far the request gets: 401 stops at the bridge, 400 with a projectId
// message at the project, and 400 "no server available" at the missing factory.
TEST(MCPRoutesTest, TheBridgeCheckComesFirstThenTheProjectThenTheServer) {
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    httplib::Headers headers;
    int status;
    std::string message;  // the envelope's message, else the body
  };
  const httplib::Headers bearer = {{"Authorization", "Bearer " + kToken}};
  // An extra blank after "Bearer " stays in the token and spoils the match, while a header holding
  // just the token passes. "%2F%2F" decodes to "//", which is present but not a usable id, so its
  // message differs from that of the empty projectId.
  const Case cases[] = {
      {"no token",
       "POST",
       "/api/v1/internal/agent/project-mcp",
       {},
       401,
       "unauthorized project management mcp request"},
      {"lower-case bearer",
       "POST",
       "/api/v1/internal/agent/project-mcp",
       {{"Authorization", "bearer " + kToken}},
       401,
       "unauthorized project management mcp request"},
      {"nothing else is trimmed",
       "POST",
       "/api/v1/internal/agent/project-mcp",
       {{"Authorization", "Bearer  " + kToken}},
       401,
       "unauthorized project management mcp request"},
      {"a wrong token",
       "POST",
       "/api/v1/internal/agent/plugin-tools-mcp",
       {{"Authorization", "Bearer x"}},
       401,
       "unauthorized plugin tools mcp request"},
      {"bearer token, no factory", "POST", "/api/v1/internal/agent/project-mcp", bearer, 400,
       "no server available\n"},
      {"the token alone",
       "POST",
       "/api/v1/internal/agent/asset-library-mcp",
       {{"Authorization", kToken}},
       400,
       "no server available\n"},
      {"prompt packs",
       "POST",
       "/api/v1/internal/agent/prompt-pack-mcp",
       {},
       401,
       "unauthorized prompt pack mcp request"},
      {"wrong token before the project",
       "POST",
       "/api/v1/internal/agent/document-mcp",
       {},
       401,
       "unauthorized document mcp request"},
      {"no project", "POST", "/api/v1/internal/agent/document-mcp?projectId=", bearer, 400,
       "缺少 projectId"},
      {"a project that does not survive cleaning", "POST",
       "/api/v1/internal/agent/generation-mcp?projectId=%2F%2F", bearer, 400, "invalid projectId"},
      {"generation without a factory", "POST", "/api/v1/internal/projects/p1/agent/generation-mcp",
       bearer, 400, "no server available\n"},
      {"the web agent bridge",
       "POST",
       "/api/v1/internal/agent/project-mcp",
       {{"X-Test-Web-Agent", "1"}},
       400,
       "no server available\n"},
      {"external: method before the factory", "GET", "/mcp", {}, 405, ""},
      {"external without a factory", "POST", "/mcp", {}, 400, "no server available\n"},
  };
  MCPRoutes routes(kToken);
  httpserver::testing::TestServer server(routes.router.AsHandler());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Send(server.port(), c.method, c.path, c.headers);
    EXPECT_EQ(a.status, c.status) << a.body;
    // An empty expected message means the text is not checked, as in the 405 case.
    if (!c.message.empty()) {
      EXPECT_EQ(Message(a), c.message);
    }
    // The transport has to name POST as the method it does serve.
    if (c.status == 405) {
      EXPECT_EQ(a.allow, "POST");
    }
  }
}

// With no token configured, an empty credential must not count as a match. The header values cover
// an empty one, the bare scheme and an arbitrary token.
TEST(MCPRoutesTest, AnEmptyBridgeTokenRefusesEveryInternalRoute) {
  MCPRoutes routes("");
  httpserver::testing::TestServer server(routes.router.AsHandler());
  for (const std::string path :
       {"/api/v1/internal/agent/project-mcp", "/api/v1/internal/agent/document-mcp?projectId=p"}) {
    SCOPED_TRACE(path);
    for (const std::string auth : {"", "Bearer ", "Bearer x"}) {
      EXPECT_EQ(Send(server.port(), "POST", path, {{"Authorization", auth}}).status, 401);
    }
    // The web bridge flag does not depend on the token, so it still opens the routes: the document
    // path reaches its factory and gives 200, the project path has none and gives 400.
    EXPECT_EQ(Send(server.port(), "POST", path, {{"X-Test-Web-Agent", "1"}}).status,
              path.find("document") != std::string::npos ? 200 : 400);
  }
}

TEST(MCPRoutesTest, TheProjectScopedRouteServesThePathsProjectAndLogsNoToken) {
  httpserver::testing::LogCapture logs;
  MCPRoutes routes(kToken);
  httpserver::testing::TestServer server(routes.router.AsHandler());
  // The token is sent in two headers, so the log scan at the end would catch a leak from either.
  const httplib::Headers headers = {{"Authorization", "Bearer " + kToken},
                                    {"X-Quorvel-Pluvo-Agent-Bridge-Token", kToken}};
  // The path and the query name different projects, to show that the path wins. "%20s1" must reach
  // the log decoded but not trimmed, as " s1".
  Answer a = Send(server.port(), "POST",
                  "/api/v1/internal/projects/from-path/agent/document-mcp?projectId=from-query"
                  "&sessionId=%20s1&runId=r1",
                  headers);
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.body.find(R"("result":{})"), std::string::npos) << a.body;
  Answer b =
      Send(server.port(), "POST",
           "/api/v1/internal/agent/document-mcp?projectId=a-project-id-longer-than-24", headers);
  EXPECT_EQ(b.status, 200);
  // The factory gets the long id whole; shortening is for the log alone.
  EXPECT_EQ(routes.projects,
            (std::vector<std::string>{"from-path", "a-project-id-longer-than-24"}));

  std::vector<log::Record> lines = logs.All("document mcp http request");
  // An assertion, since the lines below index both records.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(logs.Attr(lines[0], "project_id"), "from-path");
  EXPECT_EQ(logs.Attr(lines[0], "session_id"), " s1");
  EXPECT_EQ(logs.Attr(lines[0], "run_id"), "r1");
  EXPECT_EQ(logs.Attr(lines[0], "method"), "POST");
  // The first 24 characters, "a-project-id-longer-than", are kept and the remaining "-24" becomes
  // "...".
  EXPECT_EQ(logs.Attr(lines[1], "project_id"), "a-project-id-longer-than...");
  for (const log::Record& record : logs.All("document mcp http request")) {
    for (const log::Attr& attr : record.attrs) {
      EXPECT_EQ(attr.value.Text().find(kToken), std::string::npos) << attr.key;
    }
  }
}

}  // namespace
}  // namespace pluvo::http::mcproutes
