// The external MCP server through the real executable, driven by the official MCP SDK
// client: over POST /mcp of a running serve (behind the sidecar token in sidecar mode), and
// over a real "pluvo-server mcp external --config C" child; and the project configuration
// tool of "mcp document"; and the transport rules a careless or hostile client meets.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "packages/base/subprocess.h"
#include "services/server/cmd/pluvo-server/testing/mcp_sdk_client.h"
#include "services/server/cmd/pluvo-server/testing/serve_child.h"

namespace {

using nlohmann::json;
using pluvo::cmd::testing::Child;
using pluvo::cmd::testing::ExitCodeAfterSignal;
using pluvo::cmd::testing::RunSDKClient;
using pluvo::cmd::testing::ServeTest;
using namespace std::chrono_literals;

// Compared as a whole with the names in listed order, over HTTP and over stdio, so a tool added,
// removed or moved in either place fails a test.
const std::vector<std::string> kExternalTools = {"list_projects", "load_skill",
                                                 "get_project_config"};
// The same words are expected from both transports for the project id "a.b": the bad id is quoted
// back and the client is told where to find a valid one.
constexpr char kStrictIDError[] =
    R"(invalid projectId "a.b"; call list_projects and use the exact project id)";

// Keeps the order of the report, which the comparison with kExternalTools depends on.
std::vector<std::string> ToolNamesOf(const json& report) {
  std::vector<std::string> names;
  for (const json& tool : report["tools"]) names.push_back(tool["name"]);
  return names;
}

// The workspace is shared by the serve children and the stdio commands: serve finds it through
// --workspace, the commands through the file at config_. A project created by one is therefore
// visible to the other.
class MCPExternalTest : public ServeTest {
 protected:
  void SetUp() override {
    ServeTest::SetUp();
    config_ = dir_ + "/server.yaml";
    std::ofstream(config_) << "workspace_dir: " << Workspace() << "\n";
  }

  // Returns the new project's id, or an empty string on failure. ASSERT cannot be used in a
  // function that returns a value, so EXPECT records the failure and the callers assert that the
  // id is not empty.
  std::string CreateProject(int port, const std::string& name) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(30, 0);
    httplib::Result created =
        client.Post("/api/v1/projects", json{{"name", name}}.dump(), "application/json");
    EXPECT_TRUE(created && created->status == 200) << (created ? created->body : "");
    if (!created || created->status != 200) return "";
    return json::parse(created->body)["data"]["id"];
  }

  // The SDK client's report: tools, results of the calls, and its log.
  json RunClient(const std::vector<std::string>& target, const json& calls) {
    return RunSDKClient(target, calls);
  }
  // Puts "--arg" before each word of the command and "--env" before each variable, so a word such
  // as "--config" reaches the command and is not taken as an option of the client.
  std::vector<std::string> CommandTarget(const std::vector<std::string>& command) {
    std::vector<std::string> target = {"--command", PLUVO_SERVER_BINARY};
    for (const std::string& a : command) target.insert(target.end(), {"--arg", a});
    for (const std::string& e : Env()) target.insert(target.end(), {"--env", e});
    return target;
  }

  std::string config_;
};

TEST_F(MCPExternalTest, ServeAnswersTheExternalToolsAtMCP) {
  Child serve({"--workspace", Workspace()}, Env());
  const int port = BannerPort(serve);
  ASSERT_GT(port, 0);
  const std::string project = CreateProject(port, "Night Market");
  ASSERT_FALSE(project.empty());

  // Results come back in the order of the calls: the list, then the malformed id, then the real
  // one. The good call after the bad one also shows that a tool error does not end the session.
  const json report = RunClient(
      {"--url", "http://127.0.0.1:" + std::to_string(port) + "/mcp"},
      json::array({{{"name", "list_projects"}, {"arguments", json::object()}},
                   {{"name", "get_project_config"}, {"arguments", {{"projectId", "a.b"}}}},
                   {{"name", "get_project_config"}, {"arguments", {{"projectId", project}}}}}));
  ASSERT_FALSE(report.contains("error")) << report.dump();
  EXPECT_EQ(report["server"]["name"], "quorvel_pluvo");
  EXPECT_EQ(ToolNamesOf(report), kExternalTools);
  const json& listed = report["results"][0]["structuredContent"];
  // The size is asserted before the first element is read, and one entry is expected because the
  // test created one project in its workspace.
  ASSERT_EQ(listed["projects"].size(), 1u) << report.dump();
  EXPECT_EQ(listed["projects"][0]["id"], project);
  EXPECT_EQ(listed["projects"][0]["name"], "Night Market");
  EXPECT_EQ(report["results"][1]["isError"], true);
  EXPECT_EQ(report["results"][1]["content"][0]["text"], kStrictIDError);
  EXPECT_EQ(report["results"][2]["structuredContent"]["config"]["projectId"], project);
  EXPECT_EQ(ExitCodeAfterSignal(serve, SIGINT, 20s), 0) << serve.Stderr();
}

TEST_F(MCPExternalTest, InSidecarModeMCPNeedsTheSidecarToken) {
  // The same 32-character value goes to serve through its environment and into the request header
  // below.
  const std::string token(32, 'k');
  Child serve({"--workspace", Workspace()},
              Env({"QUORVEL_SIDECAR_MODE=1", "QUORVEL_SIDECAR_TOKEN=" + token}));
  const int port = BannerPort(serve);
  ASSERT_GT(port, 0);
  const std::string initialize =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
  const httplib::Headers accept = {{"Accept", "application/json, text/event-stream"}};
  httplib::Client client("127.0.0.1", port);
  httplib::Result refused = client.Post("/mcp", accept, initialize, "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  // A copy of the first request's headers plus the token, so the token is the only difference
  // between the 401 and the 200.
  httplib::Headers with_token = accept;
  with_token.emplace("X-Quorvel-Sidecar-Token", token);
  httplib::Result allowed = client.Post("/mcp", with_token, initialize, "application/json");
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->status, 200) << allowed->body;
  // The body is searched as text, which works whether the answer comes as plain JSON or as an
  // event stream, both of which the Accept header allows.
  EXPECT_NE(allowed->body.find("quorvel_pluvo"), std::string::npos) << allowed->body;
  EXPECT_EQ(ExitCodeAfterSignal(serve, SIGTERM, 20s), 0) << serve.Stderr();
}

// One request nested far too deep, wherever the nesting is, is refused as a parse error and
// serve goes on answering.
TEST_F(MCPExternalTest, ADeeplyNestedRequestIsRefusedAndServeStaysUp) {
  Child serve({"--workspace", Workspace()}, Env());
  const int port = BannerPort(serve);
  ASSERT_GT(port, 0);
  // 100000 opening brackets and as many closing ones. The nesting is balanced, so the bodies are
  // well-formed JSON and depth is the reason for the refusal.
  const std::string open(100000, '['), close(100000, ']');
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // The depth sits in a different place each time: in the params, in a tool's arguments, at the
  // top level, and behind a valid ping in a batch. The ping must not rescue its batch, which is
  // refused as a whole.
  const std::pair<std::string, std::string> bodies[] = {
      {"params", R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"a":)" + open + close + "}}"},
      {"tool arguments",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_projects","arguments":{"a":)" +
           open + close + "}}}"},
      {"bare array", open + close},
      {"batch", "[" + ping + "," + open + close + "]"},
  };
  const httplib::Headers accept = {{"Accept", "application/json, text/event-stream"}};
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(30, 0);
  for (const auto& [where, body] : bodies) {
    SCOPED_TRACE(where);
    httplib::Result refused = client.Post("/mcp", accept, body, "application/json");
    // A missing response would mean that serve broke the connection or ended, so its standard
    // error is printed.
    ASSERT_TRUE(refused) << serve.Stderr();
    EXPECT_EQ(refused->status, 400) << refused->body.substr(0, 300);
    EXPECT_NE(refused->body.find("-32700"), std::string::npos) << refused->body.substr(0, 300);
    // Each body is more than 200000 bytes long; an answer under 1000 shows that the input is not
    // echoed.
    EXPECT_LT(refused->body.size(), 1000u);
  }
  // The same ping that was refused as part of the batch is answered when it is sent alone, after
  // all the refusals.
  httplib::Result answered = client.Post("/mcp", accept, ping, "application/json");
  ASSERT_TRUE(answered) << serve.Stderr();
  EXPECT_EQ(answered->status, 200) << answered->body;
  EXPECT_EQ(ExitCodeAfterSignal(serve, SIGINT, 20s), 0) << serve.Stderr();
}

// Both stdio commands run on a workspace that serve prepared and left. The inner block waits for
// serve to exit before either command starts, and only the project id is carried out of it.
TEST_F(MCPExternalTest, TheStdioCommandsServeTheExternalAndProjectConfigurationTools) {
  std::string project;
  {
    Child serve({"--workspace", Workspace()}, Env());
    const int port = BannerPort(serve);
    ASSERT_GT(port, 0);
    project = CreateProject(port, "Night Market");
    ASSERT_FALSE(project.empty());
    EXPECT_EQ(ExitCodeAfterSignal(serve, SIGINT, 20s), 0) << serve.Stderr();
  }

  const json external = RunClient(
      CommandTarget({"mcp", "external", "--config", config_}),
      json::array({{{"name", "list_projects"}, {"arguments", json::object()}},
                   {{"name", "get_project_config"}, {"arguments", {{"projectId", "a.b"}}}},
                   {{"name", "load_skill"}, {"arguments", {{"name", "nope"}}}}}));
  ASSERT_FALSE(external.contains("error")) << external.dump();
  EXPECT_EQ(ToolNamesOf(external), kExternalTools);
  ASSERT_EQ(external["results"][0]["structuredContent"]["projects"].size(), 1u) << external.dump();
  EXPECT_EQ(external["results"][0]["structuredContent"]["projects"][0]["id"], project);
  EXPECT_EQ(external["results"][1]["content"][0]["text"], kStrictIDError);
  EXPECT_EQ(external["results"][2]["isError"], true);
  // rfind with position 0 can match only at the start, so a result of 0 means that the text begins
  // with these words; more may follow the name.
  EXPECT_EQ(external["results"][2]["content"][0]["text"].get<std::string>().rfind(
                "skill not found: nope", 0),
            0u)
      << external.dump();

  // The first call asks for no change and still succeeds, with the status "applied" and a message
  // that nothing changed. The second names an unknown selection and is answered with an error
  // instead of a wait.
  const json document = RunClient(
      CommandTarget({"mcp", "document", "--config", config_, "--project", project}),
      json::array({{{"name", "update_project_config"}, {"arguments", json::object()}},
                   {{"name", "await_user_selection"}, {"arguments", {{"selectionId", "nope"}}}}}));
  ASSERT_FALSE(document.contains("error")) << document.dump();
  const json& applied = document["results"][0];
  EXPECT_FALSE(applied.value("isError", false)) << applied.dump();
  EXPECT_EQ(applied["structuredContent"]["status"], "applied");
  EXPECT_EQ(applied["structuredContent"]["message"], "项目配置没有变化。");
  EXPECT_EQ(document["results"][1]["isError"], true);
  EXPECT_EQ(document["results"][1]["content"][0]["text"], "selection not found");
}

// What the protocol refuses over HTTP is refused with its status and JSON-RPC error, and
// serve goes on answering. (The official client only sends what is valid, with the
// negotiated revision in its header, which the journey above covers; these are raw.)
TEST_F(MCPExternalTest, MCPOverHTTPFollowsTheProtocolsTransportRules) {
  Child serve({"--workspace", Workspace()}, Env());
  const int port = BannerPort(serve);
  ASSERT_GT(port, 0);
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // One raw request and what must come back: the HTTP status and a fragment that the body must
  // contain.
  struct Case {
    std::string name;
    std::string accept;
    std::string version;  // MCP-Protocol-Version, when not empty
    std::string body;
    int status;
    std::string answer;  // in the body
  };
  const std::string both = "application/json, text/event-stream";
  // The status and the JSON-RPC error are separate things: an unknown logging level is a valid
  // message with a bad parameter, so it gets 200 with -32602 in the body, while "42" is no message
  // at all and gets 400 with -32600. A request without "jsonrpc" still gets its id 5 back. The
  // same one-ping batch passes under 2025-03-26 and is refused under 2025-11-25.
  const Case cases[] = {
      {"unsupported revision", both, "1999-01-01", ping, 400, "Unsupported protocol version"},
      {"negotiated revision", both, "2025-06-18", ping, 200, R"("result":{})"},
      {"number body", both, "", "42", 400, R"("code":-32600)"},
      {"array of numbers", both, "", "[1,2]", 400, R"("code":-32600)"},
      {"no jsonrpc", both, "", R"({"id":5,"method":"ping"})", 400, R"("id":5)"},
      {"jsonrpc 1.0", both, "", R"({"jsonrpc":"1.0","id":6,"method":"ping"})", 400,
       R"("code":-32600)"},
      {"unknown logging level", both, "2025-11-25",
       R"({"jsonrpc":"2.0","id":7,"method":"logging/setLevel","params":{"level":"bogus"}})", 200,
       R"("code":-32602)"},
      {"known logging level", both, "2025-11-25",
       R"({"jsonrpc":"2.0","id":8,"method":"logging/setLevel","params":{"level":"warning"}})", 200,
       R"("id":8,"result":{})"},
      {"accept anything", "*/*", "", ping, 200, R"("result":{})"},
      {"batch in the oldest revision", both, "2025-03-26", "[" + ping + "]", 200, R"("result":{})"},
      {"batch in a newer revision", both, "2025-11-25", "[" + ping + "]", 400,
       "batches are not allowed"},
  };
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(30, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Headers headers = {{"Accept", c.accept}};
    // An empty version leaves the header out altogether, which is a different request from one
    // that sends it empty.
    if (!c.version.empty()) headers.emplace("MCP-Protocol-Version", c.version);
    httplib::Result answered = client.Post("/mcp", headers, c.body, "application/json");
    ASSERT_TRUE(answered) << serve.Stderr();
    EXPECT_EQ(answered->status, c.status) << answered->body;
    EXPECT_NE(answered->body.find(c.answer), std::string::npos) << answered->body;
    // A refusal at the HTTP level must still be a JSON-RPC message, so that a client can parse it.
    if (c.status == 400) {
      EXPECT_NE(answered->body.find(R"("jsonrpc":"2.0")"), std::string::npos) << answered->body;
    }
  }
  // A route outside MCP is asked last, to show that the whole server is still up and not just its
  // MCP endpoint.
  httplib::Result health = client.Get("/api/v1/health");
  ASSERT_TRUE(health) << serve.Stderr();
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(ExitCodeAfterSignal(serve, SIGINT, 20s), 0) << serve.Stderr();
}

// Over stdio a line nested far too deep, one that is no JSON-RPC message or one that is not
// JSON is answered with its error, and the command serves the next line.
TEST_F(MCPExternalTest, TheStdioCommandAnswersBadLinesAndServesOn) {
  // Started without the SDK client, because these lines are ones that a correct client would not
  // send.
  auto child = pluvo::Subprocess::Start(pluvo::Context::Background(),
                                        {.path = PLUVO_SERVER_BINARY,
                                         .args = {"mcp", "external", "--config", config_},
                                         .env = Env()});
  ASSERT_TRUE(child.ok()) << child.error().Message();
  // Each bad line is paired with its JSON-RPC code: -32700 when the line cannot be parsed, -32600
  // when it parses but is no valid request, such as "42" or a message with version 1.0.
  const std::pair<std::string, int> lines[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_projects","arguments":{"a":)" +
           std::string(100000, '[') + std::string(100000, ']') + "}}}",
       -32700},
      {"[" + std::string(100000, '{') + std::string(100000, '}') + "]", -32700},
      {"{", -32700},
      {"42", -32600},
      {R"({"jsonrpc":"1.0","id":2,"method":"ping"})", -32600},
  };
  // Incremented before use, so the five pings carry the ids 11 to 15 and cannot be mistaken for
  // answers to the bad lines, which use 1 and 2.
  int id = 10;
  for (const auto& [line, code] : lines) {
    // The longest lines exceed 200000 characters, so the trace shows just the start.
    SCOPED_TRACE(line.substr(0, 60));
    ASSERT_FALSE((*child)->WriteStdin(line + "\n"));
    auto refused = (*child)->ReadLine(1 << 20);
    ASSERT_TRUE(refused.ok() && refused->has_value()) << "the command ended";
    EXPECT_EQ(json::parse(**refused)["error"]["code"], code) << refused->value().substr(0, 300);
    // A ping follows each bad line, and one reply is read for each line written. If a bad line had
    // produced two replies, the second would be read here and its id would not match.
    ASSERT_FALSE((*child)->WriteStdin(R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) +
                                      R"(,"method":"ping"})" + "\n"));
    auto answered = (*child)->ReadLine(1 << 20);
    ASSERT_TRUE(answered.ok() && answered->has_value()) << "the command ended";
    EXPECT_EQ(json::parse(**answered)["id"], id) << **answered;
  }
  (*child)->CloseStdin();
  // Closing the input is the only request to stop; no signal is sent, so the command has to notice
  // the end of input itself.
  EXPECT_TRUE((*child)->AwaitExit(std::chrono::seconds(20))) << "the end of input did not end it";
  const int status = (*child)->Close();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
