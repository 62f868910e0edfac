#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/strings.h"
#include "packages/base/subprocess.h"
#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "packages/base/unique_fd.h"
#include "packages/base/write_all.h"
#include "packages/httpserver/testing/raw_client.h"
#include "packages/httpserver/testing/test_server.h"
#include "packages/mcp/client/session.h"
#include "packages/mcp/sdk/in_memory.h"
#include "packages/mcp/sdk/stdio.h"
#include "packages/mcp/sdk/streamable_http.h"
#include "packages/mcp/sdk/typed_tool.h"

namespace pluvo::mcp::sdk {
namespace {

using nlohmann::json;

struct EchoInput {
  std::string text;
  int count = 0;
  static constexpr auto kJsonFields = std::make_tuple(
      pluvo::json::Field("text", &EchoInput::text), pluvo::json::Field("count", &EchoInput::count));
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 1> kJsonDescriptions =
      {{{"text", "what to repeat"}}};
};

struct EchoOutput {
  std::string text;
  std::vector<std::string> parts;
  static constexpr auto kJsonFields =
      std::make_tuple(pluvo::json::Field("text", &EchoOutput::text),
                      pluvo::json::Field("parts", &EchoOutput::parts));
};

// The tools the official client's script calls, and what the server saw of them.
struct ToolBench {
  std::atomic<int> echo_calls{0};
  std::mutex mu;
  std::string state = "idle";

  void SetState(std::string value) {
    std::lock_guard lock(mu);
    state = std::move(value);
  }
  std::string State() {
    std::lock_guard lock(mu);
    return state;
  }

  std::shared_ptr<Server> Build() {
    auto server = Server::New({"sdk-test", "0.0.0"}, {.instructions = "Use echo."});
    AddTypedTool<EchoInput, EchoOutput>(
        *server, Tool{.name = "echo", .description = "repeats text"},
        [this](const Context&, const CallToolRequest&, EchoInput in) {
          ++echo_calls;
          EchoOutput out;
          for (int i = 0; i < in.count; ++i) out.parts.push_back(in.text);
          out.text = strings::JoinStrings(out.parts, "");
          return ToolOutcome<EchoOutput>{.output = out};
        });
    AddTypedTool<EchoInput, EchoOutput>(*server, Tool{.name = "fail"},
                                        [](const Context&, const CallToolRequest&, EchoInput in) {
                                          return ToolOutcome<EchoOutput>{.error = Error(in.text)};
                                        });
    AddTypedTool<EchoInput, EchoOutput>(
        *server, Tool{.name = "wait"},
        [this](const Context& ctx, const CallToolRequest&, EchoInput) {
          SetState("waiting");
          ctx.Wait();
          SetState("cancelled");
          return ToolOutcome<EchoOutput>{.error = ctx.Err()};
        });
    AddTypedTool<EchoInput, EchoOutput>(
        *server, Tool{.name = "state"}, [this](const Context&, const CallToolRequest&, EchoInput) {
          return ToolOutcome<EchoOutput>{.result = TextResult(State()),
                                         .output = {.text = State()}};
        });
    return server;
  }
};

// Runs the client script with these arguments; its report.
json RunClient(std::vector<std::string> args, const std::function<void(Subprocess&)>& serve) {
  testsupport::TempDir dir;
  const std::string out = dir.path() + "/out.json";
  args.insert(args.begin(), {"--npm", PLUVO_NPM_DIR, "--out", out});
  Result<std::unique_ptr<Subprocess>> child = Subprocess::Start(
      Context::Background(), {.path = std::string(PLUVO_MCP_SDK_TESTDATA) + "/sdk_client.cjs",
                              .args = args,
                              .env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"}});
  if (!child.ok()) return json{{"error", child.error().Message()}};
  serve(**child);
  (*child)->Close();
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  json report = json::parse(text.str(), nullptr, false);
  return report.is_discarded() ? json{{"error", "no report: " + text.str()}} : report;
}

TEST(MCPSDKServer, TheOfficialClientInitialisesListsAndCallsOverHTTPAndStdio) {
  for (const std::string transport : {"http", "stdio"}) {
    SCOPED_TRACE(transport);
    ToolBench bench;
    json report;
    Error served;
    if (transport == "http") {
      httpserver::testing::TestServer http(
          StatelessHTTPHandler([&](httpserver::Request&) { return bench.Build(); }));
      report = RunClient({"--url", http.url("/mcp")}, [](Subprocess& child) {
        while (true) {
          Result<std::optional<std::string>> line = child.ReadLine(1 << 20);
          if (!line.ok() || !line->has_value()) return;
        }
      });
    } else {
      // The child's streams reach ServeStdio through two pipes and a pump each way.
      int to_server[2], from_server[2];
      ASSERT_EQ(::pipe2(to_server, O_CLOEXEC), 0);
      ASSERT_EQ(::pipe2(from_server, O_CLOEXEC), 0);
      UniqueFd server_in(to_server[0]), pump_in(to_server[1]);
      UniqueFd server_out(from_server[1]), pump_out(from_server[0]);
      report = RunClient({"--stdio"}, [&](Subprocess& child) {
        std::jthread to_child([&] {
          std::string buffer;
          char chunk[4096];
          for (ssize_t n; (n = ::read(pump_out.get(), chunk, sizeof chunk)) > 0;) {
            if (child.WriteStdin(std::string_view(chunk, n))) return;
          }
        });
        std::jthread from_child([&] {
          while (true) {
            Result<std::optional<std::string>> line = child.ReadLine(1 << 20);
            if (!line.ok() || !line->has_value()) break;
            if (WriteAll(pump_in.get(), **line + "\n") != 0) break;
          }
          pump_in.reset();
        });
        served =
            ServeStdio(Context::Background(), bench.Build(), server_in.get(), server_out.get());
        from_child.join();
        server_out.reset();
      });
      EXPECT_TRUE(Is(served, ErrEOF())) << served.Message();
      EXPECT_EQ(report["waited"].get<std::string>().rfind("rejected", 0), 0u) << report.dump();
      EXPECT_EQ(report["waitEnd"], "cancelled");
    }
    ASSERT_FALSE(report.contains("error")) << report.dump();
    EXPECT_EQ(report["requested"], "2025-11-25");
    EXPECT_EQ(report["negotiated"], "2025-11-25");
    EXPECT_EQ(report["server"], json({{"name", "sdk-test"}, {"version", "0.0.0"}}));
    EXPECT_EQ(report["instructions"], "Use echo.");
    EXPECT_EQ(report["capabilities"]["tools"], json({{"listChanged", true}}));
    ASSERT_EQ(report["tools"].size(), 4u);
    const json& echo_tool = report["tools"][0];
    EXPECT_EQ(echo_tool["inputSchema"]["properties"]["text"]["description"], "what to repeat");
    EXPECT_EQ(echo_tool["inputSchema"]["required"], json({"text", "count"}));
    EXPECT_EQ(echo_tool["outputSchema"]["properties"]["parts"]["type"], "array");

    // The client checked structuredContent against the output schema.
    EXPECT_EQ(report["echo"]["structuredContent"],
              json({{"text", "hihi"}, {"parts", {"hi", "hi"}}}));
    EXPECT_EQ(report["echo"]["content"][0]["text"], R"({"text":"hihi","parts":["hi","hi"]})");
    EXPECT_EQ(report["undeclared"]["isError"], true);
    EXPECT_NE(report["undeclared"]["content"][0]["text"].get<std::string>().find("extra"),
              std::string::npos);
    EXPECT_EQ(bench.echo_calls.load(), 1) << "the undeclared argument ran the handler";
    EXPECT_EQ(report["fail"],
              json({{"content", {{{"type", "text"}, {"text", "boom"}}}}, {"isError", true}}));
  }
}

std::string Call(Connection& conn, std::string_view method, std::string_view params) {
  std::string message = R"({"jsonrpc":"2.0","id":7,"method":")" + std::string(method) + "\"";
  if (!params.empty()) message += R"(,"params":)" + std::string(params);
  return conn.Handle(Context::Background(), message + "}").value_or("");
}

TEST(MCPSDKServer, InitializeAnswersAKnownRevisionElseTheNewest) {
  struct Case {
    std::string asked;
    std::string answered;
  };
  const Case cases[] = {{"2025-11-25", "2025-11-25"}, {"2025-06-18", "2025-06-18"},
                        {"2025-03-26", "2025-03-26"}, {"2024-11-05", "2025-11-25"},
                        {"2099-01-01", "2025-11-25"}, {"", "2025-11-25"}};
  auto server = Server::New({"s", "1"});
  auto conn = server->Connect(nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    json reply = json::parse(
        Call(*conn, "initialize", R"({"protocolVersion":")" + c.asked + R"(","capabilities":{}})"));
    EXPECT_EQ(reply["result"]["protocolVersion"], c.answered);
    // Without tools only logging is announced.
    EXPECT_EQ(reply["result"]["capabilities"], json({{"logging", json::object()}}));
  }
}

// A message nested too deep is a parse error and the connection goes on serving; brackets
// inside strings are text, not nesting.
TEST(MCPSDKServer, AMessageNestedTooDeepIsAParseErrorOnly) {
  auto server = Server::New({"s", "1"});
  auto conn = server->Connect(nullptr);
  const std::string deep = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"a":)" +
                           std::string(100000, '[') + std::string(100000, ']') + "}}";
  EXPECT_FALSE(IsRequest(deep));
  std::optional<std::string> refused = conn->Handle(Context::Background(), deep);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(json::parse(*refused)["error"]["code"], kParseError) << *refused;

  const std::string text = R"({"jsonrpc":"2.0","id":2,"method":"ping","params":{"a":")" +
                           std::string(100000, '[') + R"(\"{"}})";
  EXPECT_FALSE(NestedTooDeep(text));
  std::optional<std::string> answered = conn->Handle(Context::Background(), text);
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(json::parse(*answered)["id"], 2) << *answered;
  EXPECT_FALSE(json::parse(*answered).contains("error")) << *answered;
}

TEST(MCPSDKServer, ListsInPagesAndAnnouncesRemovedTools) {
  auto server = Server::New({"s", "1"}, {.page_size = 2});
  for (const std::string name : {"a", "b", "c", "d", "e"}) {
    server->AddTool(Tool{.name = name}, [](const Context&, const CallToolRequest&) {
      return Result<CallToolResult>(TextResult("x"));
    });
  }
  std::vector<std::string> sent;
  auto conn = server->Connect([&](std::string_view m) {
    sent.emplace_back(m);
    return Error();
  });
  std::vector<std::string> names;
  std::string params = "{}";
  for (int page = 0; page < 5; ++page) {
    json reply = json::parse(Call(*conn, "tools/list", params));
    for (const json& tool : reply["result"]["tools"]) names.push_back(tool["name"]);
    if (!reply["result"].contains("nextCursor")) break;
    params = R"({"cursor":)" + reply["result"]["nextCursor"].dump() + "}";
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  json bad = json::parse(Call(*conn, "tools/list", R"({"cursor":"x"})"));
  EXPECT_EQ(bad["error"]["code"], kInvalidParams);

  server->RemoveTools({"b", "zz"});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::parse(sent[0]),
            json({{"jsonrpc", "2.0"}, {"method", "notifications/tools/list_changed"}}));
  server->RemoveTools({"zz"});
  EXPECT_EQ(sent.size(), 1u) << "nothing removed, nothing announced";
  json unknown = json::parse(Call(*conn, "tools/call", R"({"name":"b"})"));
  EXPECT_EQ(unknown["error"]["code"], kInvalidParams);
  EXPECT_EQ(json::parse(Call(*conn, "nope", ""))["error"]["code"], kMethodNotFound);
}

TEST(MCPSDKServer, MiddlewaresWrapEveryRequestFirstAddedOutermost) {
  auto server = Server::New({"s", "1"});
  std::vector<std::string> seen;
  for (const std::string tag : {"outer", "inner"}) {
    server->AddReceivingMiddleware([&seen, tag](MethodHandler next) -> MethodHandler {
      return [&seen, tag, next](const Context& ctx, std::string_view method,
                                const pluvo::json::Raw& params) {
        seen.push_back(tag + ":" + std::string(method));
        if (method == "tools/call") return Result<std::string>(RPCError(-1, "refused"));
        return next(ctx, method, params);
      };
    });
  }
  auto conn = server->Connect(nullptr);
  EXPECT_EQ(json::parse(Call(*conn, "ping", ""))["result"], json::object());
  EXPECT_EQ(json::parse(Call(*conn, "tools/call", R"({"name":"x"})"))["error"]["code"], -1);
  EXPECT_EQ(seen, (std::vector<std::string>{"outer:ping", "inner:ping", "outer:tools/call"}));
}

TEST(MCPSDKServer, InMemoryPairServesTheClientSession) {
  ToolBench bench;
  std::shared_ptr<client::Transport> pipe = ConnectInMemory(bench.Build());
  Result<std::unique_ptr<client::Session>> session =
      client::Session::Connect(Context::Background(), pipe, {"catalog", "1"});
  PLUVO_ASSERT_OK(session);
  Result<client::ToolPage> page = (*session)->ListTools(Context::Background(), "");
  PLUVO_ASSERT_OK(page);
  ASSERT_EQ(page->tools.size(), 4u);
  Result<pluvo::json::Raw> echoed = (*session)->CallTool(
      Context::Background(), "echo", pluvo::json::Raw(R"({"text":"a","count":3})"));
  PLUVO_ASSERT_OK(echoed);
  EXPECT_EQ(json::parse(echoed->text())["structuredContent"]["text"], "aaa");
}

struct HTTPCase {
  std::string name;
  std::string request;
  bool has_server = true;
  int status;
  std::string header;  // "Name: value" expected in the head
  std::string body;    // expected in the body
};

TEST(MCPSDKStatelessHTTP, AnswersWhatItDoesNotServeBeforeBuildingAServer) {
  const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  auto post = [](std::string accept, std::string type, std::string body) {
    return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: " + accept +
           "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  };
  const std::string both = "application/json, text/event-stream";
  const HTTPCase cases[] = {
      {"get",
       "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: " + both + "\r\nConnection: close\r\n\r\n",
       true, 405, "Allow: POST", "Method not allowed"},
      {"json only", post("application/json", "application/json", call), true, 406, "",
       "Not Acceptable"},
      {"stream only", post("text/event-stream", "application/json", call), true, 406, "", ""},
      {"text body", post(both, "text/plain", call), true, 415, "", ""},
      {"no server", post(both, "application/json", call), false, 400, "", "no server available"},
      {"notification",
       post(both, "application/json", R"({"jsonrpc":"2.0","method":"notifications/initialized"})"),
       true, 202, "", ""},
      {"bad json", post(both, "application/json", "{"), true, 400, "", "Parse error"},
      // Far deeper than any reader allows: refused before it is parsed, wherever it nests.
      {"deep params",
       post(both, "application/json",
            R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"a":)" + std::string(100000, '[') +
                std::string(100000, ']') + "}}"),
       true, 400, "", "exceeded max depth"},
      {"deep array", post(both, "application/json", std::string(100000, '[')), true, 400, "",
       "exceeded max depth"},
      {"deep batch",
       post(both, "application/json",
            "[" + call + "," + std::string(100000, '{') + std::string(100000, '}') + "]"),
       true, 400, "", "exceeded max depth"},
      {"request", post(both, "application/json", call), true, 200,
       "Content-Type: text/event-stream",
       "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,"
       "\"result\":{}}"},
  };
  for (const HTTPCase& c : cases) {
    SCOPED_TRACE(c.name);
    int built = 0;
    httpserver::testing::TestServer http(StatelessHTTPHandler([&](httpserver::Request&) {
      ++built;
      return c.has_server ? Server::New({"s", "1"}) : nullptr;
    }));
    httpserver::testing::RawClient client(http.port());
    ASSERT_TRUE(client.Send(c.request));
    const std::string answer = client.ReadAll(std::chrono::seconds(5));
    EXPECT_EQ(answer.rfind("HTTP/1.1 " + std::to_string(c.status), 0), 0u) << answer;
    if (!c.header.empty()) EXPECT_NE(answer.find(c.header), std::string::npos) << answer;
    EXPECT_NE(answer.find(c.body), std::string::npos) << answer;
    if (c.status == 405 || c.status == 406 || c.status == 415) EXPECT_EQ(built, 0);
  }
}

TEST(MCPSDKStatelessHTTP, AClientThatLeavesCancelsItsToolCall) {
  ToolBench bench;
  httpserver::testing::TestServer http(
      StatelessHTTPHandler([&](httpserver::Request&) { return bench.Build(); }));
  const std::string body =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"wait","arguments":{"text":"","count":0}}})";
  httpserver::testing::RawClient client(http.port());
  ASSERT_TRUE(
      client.Send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: application/json, "
                  "text/event-stream\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body));
  ASSERT_TRUE(testsupport::Eventually([&] { return bench.State() == "waiting"; }));
  client.Close();
  EXPECT_TRUE(testsupport::Eventually([&] { return bench.State() == "cancelled"; }));
}

struct Nested {
  std::string id;
  std::optional<int64_t> size;
  std::vector<std::string> tags;
  std::map<std::string, bool> flags;
  pluvo::json::Value any;
  static constexpr auto kJsonFields = std::make_tuple(
      pluvo::json::Field("id", &Nested::id), pluvo::json::Field("size", &Nested::size),
      pluvo::json::Field("tags", &Nested::tags, pluvo::json::kOmitEmpty),
      pluvo::json::Field("flags", &Nested::flags, pluvo::json::kOmitEmpty),
      pluvo::json::Field("any", &Nested::any, pluvo::json::kOmitEmpty));
};

TEST(MCPSDKSchema, RecordsGiveStrictObjectSchemasThatValidate) {
  EXPECT_EQ(json::parse(SchemaFor<Nested>()), json::parse(R"({"type":"object","properties":{
              "id":{"type":"string"},"size":{"type":["null","integer"]},
              "tags":{"type":"array","items":{"type":"string"}},
              "flags":{"type":"object","additionalProperties":{"type":"boolean"}},
              "any":{}},
              "required":["id","size"],"additionalProperties":false})"));
  EXPECT_EQ(&SchemaFor<Nested>(), &SchemaFor<Nested>()) << "built once per type";

  struct Case {
    std::string value;
    std::string fault;  // empty: valid
  };
  const Case cases[] = {
      {R"({"id":"a","size":null})", ""},
      {R"({"id":"a","size":3,"tags":["x"],"flags":{"k":true},"any":[1,{}]})", ""},
      {R"({"id":"a","size":3.0})", ""},
      {R"({"id":"a"})", R"(/: missing required property "size")"},
      {R"({"id":"a","size":1,"more":1})", R"(/: unexpected additional property "more")"},
      {R"({"id":1,"size":1})", "/id: value must be string"},
      {R"({"id":"a","size":1.5})", "/size: value must be null or integer"},
      {R"({"id":"a","size":1,"tags":["x",2]})", "/tags/1: value must be string"},
      {R"({"id":"a","size":1,"flags":{"k":"yes"}})", "/flags/k: value must be boolean"},
      {R"([])", "/: value must be object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Error err = ValidateJSON(SchemaFor<Nested>(), c.value);
    EXPECT_EQ(err.ok() ? "" : err.Message(), c.fault);
  }
}

}  // namespace
}  // namespace pluvo::mcp::sdk
