/*
 * Tests the MCP server through each way a peer can reach it: Connection::Handle called directly,
 * an in-memory pair, stateless HTTP and stdio, the last two also with an official client run as a
 * child process. Most tests build a small server, send JSON-RPC text and compare the parsed
 * answer. ToolBench supplies the shared tools, and its state string lets a test wait until a call
 * is running before it cancels it. StdioPeer runs ServeStdio on a thread behind two pipes. Further
 * tests cover the frame decoder, the schemas inferred from records, and the choice of which tool
 * outputs are checked against them.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>
#include <nlohmann/json.hpp>
#include <set>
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

// Neither field is marked omit-empty, so the inferred schema requires both. That is why calls to
// tools whose handlers ignore their input still send "text" and "count". Only text has a
// description, so count's property is written without one.
struct EchoInput {
  std::string text;
  int count = 0;
  static constexpr auto kJsonFields = std::make_tuple(
      pluvo::json::Field("text", &EchoInput::text), pluvo::json::Field("count", &EchoInput::count));
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 1> kJsonDescriptions =
      {{{"text", "what to repeat"}}};
};

// The declaration order of the fields shows on the wire: the answer's text item is compared as
// text and expects "text" before "parts".
struct EchoOutput {
  std::string text;
  std::vector<std::string> parts;
  static constexpr auto kJsonFields =
      std::make_tuple(pluvo::json::Field("text", &EchoOutput::text),
                      pluvo::json::Field("parts", &EchoOutput::parts));
};

// The tools the official client's script calls, and what the server saw of them.
struct ToolBench {
  // Atomic because handlers may run on a thread other than the test's.
  std::atomic<int> echo_calls{0};
  // Guards state, which the wait tool writes from its handler while the test polls it through
  // State().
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

  // The handlers keep a pointer to this bench, so it must outlive every server built from it. Over
  // HTTP the factory calls Build again for a later request, and all those servers share one
  // counter and one state; that is how a "state" call can see what an earlier "wait" call left
  // behind.
  std::shared_ptr<Server> Build() {
    auto server = Server::New({"sdk-test", "0.0.0"}, {.instructions = "Use echo."});
    AddTypedTool<EchoInput, EchoOutput>(
        *server, Tool{.name = "echo", .description = "repeats text"},
        [this](const Context&, const CallToolRequest&, EchoInput in) {
          // With text "hi" and count 2, parts becomes ["hi","hi"] and text "hihi". A count of zero
          // leaves both empty.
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
          // Set before blocking, so a test that sees "waiting" knows the handler has been entered
          // and that a cancellation now concerns a running call. "cancelled" is set only after
          // Wait returns, which makes it the proof that the cancellation reached the handler.
          SetState("waiting");
          ctx.Wait();
          SetState("cancelled");
          return ToolOutcome<EchoOutput>{.error = ctx.Err()};
        });
    AddTypedTool<EchoInput, EchoOutput>(
        *server, Tool{.name = "state"}, [this](const Context&, const CallToolRequest&, EchoInput) {
          // Fills in a text result beside the output, where echo sets the output alone.
          return ToolOutcome<EchoOutput>{.result = TextResult(State()),
                                         .output = {.text = State()}};
        });
    return server;
  }
};

// Runs the client script with these arguments; its report.
json RunClient(std::vector<std::string> args, const std::function<void(Subprocess&)>& serve) {
  // The child writes its report into this directory, which is removed when the function returns,
  // so the report has to be read into memory before then.
  testsupport::TempDir dir;
  const std::string out = dir.path() + "/out.json";
  args.insert(args.begin(), {"--npm", PLUVO_NPM_DIR, "--out", out});
  Result<std::unique_ptr<Subprocess>> child = Subprocess::Start(
      Context::Background(), {.path = std::string(PLUVO_MCP_SDK_TESTDATA) + "/sdk_client.cjs",
                              .args = args,
                              .env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"}});
  // A child that does not start and a report that does not parse both come back as an object with
  // an "error" member. The caller therefore needs one check before it looks at the rest.
  if (!child.ok()) return json{{"error", child.error().Message()}};
  // Serves on this thread until the callback decides the child has finished. The child is closed
  // next, and its report is read after that.
  serve(**child);
  (*child)->Close();
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  // Parses without exceptions: an absent or half-written file gives a discarded value, and
  // whatever text there was goes into the error.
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
      // The test server answers the client by itself. This loop only drains the child's output,
      // and it returns when that output ends or cannot be read.
      report = RunClient({"--url", http.url("/mcp")}, [](Subprocess& child) {
        while (true) {
          Result<std::optional<std::string>> line = child.ReadLine(1 << 20);
          if (!line.ok() || !line->has_value()) return;
        }
      });
    } else {
      // The child's streams reach ServeStdio through two pipes and a pump each way.
      int to_server[2], from_server[2];
      // Close-on-exec keeps these ends out of the child, which is started later. A copy of a write
      // end held there would keep the reader from seeing the end of the stream.
      ASSERT_EQ(::pipe2(to_server, O_CLOEXEC), 0);
      ASSERT_EQ(::pipe2(from_server, O_CLOEXEC), 0);
      UniqueFd server_in(to_server[0]), pump_in(to_server[1]);
      UniqueFd server_out(from_server[1]), pump_out(from_server[0]);
      report = RunClient({"--stdio"}, [&](Subprocess& child) {
        // Carries the server's answers to the child. It ends when every write end of from_server
        // is closed, or when the child no longer takes input.
        std::jthread to_child([&] {
          std::string buffer;
          char chunk[4096];
          for (ssize_t n; (n = ::read(pump_out.get(), chunk, sizeof chunk)) > 0;) {
            if (child.WriteStdin(std::string_view(chunk, n))) return;
          }
        });
        // Carries the child's lines to the server. ReadLine hands over the line without its
        // newline, so one is added back as the frame's end.
        std::jthread from_child([&] {
          while (true) {
            Result<std::optional<std::string>> line = child.ReadLine(1 << 20);
            if (!line.ok() || !line->has_value()) break;
            if (WriteAll(pump_in.get(), **line + "\n") != 0) break;
          }
          // Closing this end gives ServeStdio the end of its input, which is what makes it return
          // with ErrEOF. Without it the serving call below would wait for another line.
          pump_in.reset();
        });
        served =
            ServeStdio(Context::Background(), bench.Build(), server_in.get(), server_out.get());
        from_child.join();
        // This was the last open write end of from_server. Closing it lets the read in to_child
        // return 0; otherwise the jthread's destructor would join a thread that still blocks in
        // read.
        server_out.reset();
      });
      // End of input is the ordinary way for a stdio server to finish, so ErrEOF is the expected
      // outcome.
      EXPECT_TRUE(Is(served, ErrEOF())) << served.Message();
      // rfind with position 0 tests for a prefix: the client's call must have been rejected,
      // whatever reason follows. waitEnd then shows the state the wait handler set after it was
      // released.
      EXPECT_EQ(report["waited"].get<std::string>().rfind("rejected", 0), 0u) << report.dump();
      EXPECT_EQ(report["waitEnd"], "cancelled");
    }
    ASSERT_FALSE(report.contains("error")) << report.dump();
    EXPECT_EQ(report["requested"], "2025-11-25");
    EXPECT_EQ(report["negotiated"], "2025-11-25");
    EXPECT_EQ(report["server"], json({{"name", "sdk-test"}, {"version", "0.0.0"}}));
    EXPECT_EQ(report["instructions"], "Use echo.");
    EXPECT_EQ(report["capabilities"]["tools"], json({{"listChanged", true}}));
    // An ASSERT, because the lines below index into the list. Four is the number of tools Build
    // registers.
    ASSERT_EQ(report["tools"].size(), 4u);
    const json& echo_tool = report["tools"][0];
    EXPECT_EQ(echo_tool["inputSchema"]["properties"]["text"]["description"], "what to repeat");
    EXPECT_EQ(echo_tool["inputSchema"]["required"], json({"text", "count"}));
    EXPECT_EQ(echo_tool["outputSchema"]["properties"]["parts"]["type"], "array");

    // The client checked structuredContent against the output schema.
    EXPECT_EQ(report["echo"]["structuredContent"],
              json({{"text", "hihi"}, {"parts", {"hi", "hi"}}}));
    // Compared as text, not as parsed JSON, so the key order and the absence of spaces count too.
    // The item repeats the structured output for clients that read only text.
    EXPECT_EQ(report["echo"]["content"][0]["text"], R"({"text":"hihi","parts":["hi","hi"]})");
    EXPECT_EQ(report["undeclared"]["isError"], true);
    EXPECT_NE(report["undeclared"]["content"][0]["text"].get<std::string>().find("extra"),
              std::string::npos);
    // The bench is new for each transport, so one call is the whole count: the accepted echo. The
    // call with the extra argument must be refused before its handler runs.
    EXPECT_EQ(bench.echo_calls.load(), 1) << "the undeclared argument ran the handler";
    // The braces decide the shape here: the inner pairs form one object, and the list around it
    // makes content an array of one item.
    EXPECT_EQ(report["fail"],
              json({{"content", {{{"type", "text"}, {"text", "boom"}}}}, {"isError", true}}));
  }
}

// Sends one request and returns the answer's text, or "" if there was none. The id is fixed at 7,
// which callers rely on when they compare it. Method and params are spliced in unescaped, so
// params must already be JSON text; when it is empty the member is left out.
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
  // The first three are the known revisions and are echoed back. An older one, a future one and an
  // empty one are all unknown to the server and get "2025-11-25".
  const Case cases[] = {{"2025-11-25", "2025-11-25"}, {"2025-06-18", "2025-06-18"},
                        {"2025-03-26", "2025-03-26"}, {"2024-11-05", "2025-11-25"},
                        {"2099-01-01", "2025-11-25"}, {"", "2025-11-25"}};
  auto server = Server::New({"s", "1"});
  // No sender is given, since the test looks only at what Handle returns.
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
  // The size limit equals the text's own length, so only the depth can be the reason for the
  // refusal.
  EXPECT_FALSE(DecodeIncoming(deep, deep.size()).HasRequest());
  // The message has a readable id and method, yet it is answered as a parse error because the
  // depth is checked before anything is parsed.
  std::optional<std::string> refused = conn->Handle(Context::Background(), deep);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(json::parse(*refused)["error"]["code"], kParseError) << *refused;

  // All the brackets sit inside one string. The escaped quote near the end does not close that
  // string, so the brace after it is text as well; the real depth is two objects.
  const std::string text = R"({"jsonrpc":"2.0","id":2,"method":"ping","params":{"a":")" +
                           std::string(100000, '[') + R"(\"{"}})";
  EXPECT_FALSE(NestedTooDeep(text));
  std::optional<std::string> answered = conn->Handle(Context::Background(), text);
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(json::parse(*answered)["id"], 2) << *answered;
  EXPECT_FALSE(json::parse(*answered).contains("error")) << *answered;
}

TEST(MCPSDKServer, ListsInPagesAndAnnouncesRemovedTools) {
  // Five tools at two per page come as a and b, then c and d, then e with no nextCursor.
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
  // The bound of five turns ends the test even if a faulty server kept sending cursors.
  for (int page = 0; page < 5; ++page) {
    json reply = json::parse(Call(*conn, "tools/list", params));
    for (const json& tool : reply["result"]["tools"]) names.push_back(tool["name"]);
    if (!reply["result"].contains("nextCursor")) break;
    // dump() puts the cursor back into quotes, so it is returned exactly as received without the
    // test knowing its form.
    params = R"({"cursor":)" + reply["result"]["nextCursor"].dump() + "}";
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  json bad = json::parse(Call(*conn, "tools/list", R"({"cursor":"x"})"));
  EXPECT_EQ(bad["error"]["code"], kInvalidParams);

  // One name exists and one does not. The unknown name is passed over, and the whole call
  // announces a single change.
  server->RemoveTools({"b", "zz"});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::parse(sent[0]),
            json({{"jsonrpc", "2.0"}, {"method", "notifications/tools/list_changed"}}));
  server->RemoveTools({"zz"});
  EXPECT_EQ(sent.size(), 1u) << "nothing removed, nothing announced";
  // The method tools/call exists, so a missing tool is a fault in the parameters. Only an unknown
  // method, as in the next check, gives kMethodNotFound.
  json unknown = json::parse(Call(*conn, "tools/call", R"({"name":"b"})"));
  EXPECT_EQ(unknown["error"]["code"], kInvalidParams);
  EXPECT_EQ(json::parse(Call(*conn, "nope", ""))["error"]["code"], kMethodNotFound);
}

TEST(MCPSDKServer, MiddlewaresWrapEveryRequestFirstAddedOutermost) {
  auto server = Server::New({"s", "1"});
  std::vector<std::string> seen;
  for (const std::string tag : {"outer", "inner"}) {
    // The tag is captured by value because the loop variable is gone by the time a request
    // arrives; seen outlives the server and is captured by reference.
    server->AddReceivingMiddleware([&seen, tag](MethodHandler next) -> MethodHandler {
      return [&seen, tag, next](const Context& ctx, std::string_view method,
                                const pluvo::json::Raw& params) {
        seen.push_back(tag + ":" + std::string(method));
        // Returns without calling next, so nothing further in runs. The error's own code, -1,
        // reaches the client.
        if (method == "tools/call") return Result<std::string>(RPCError(-1, "refused"));
        return next(ctx, method, params);
      };
    });
  }
  auto conn = server->Connect(nullptr);
  EXPECT_EQ(json::parse(Call(*conn, "ping", ""))["result"], json::object());
  EXPECT_EQ(json::parse(Call(*conn, "tools/call", R"({"name":"x"})"))["error"]["code"], -1);
  // The ping passes both layers, outer first. The tool call stops in the outer one, which is why
  // no "inner:tools/call" follows.
  EXPECT_EQ(seen, (std::vector<std::string>{"outer:ping", "inner:ping", "outer:tools/call"}));
}

TEST(MCPSDKServer, InMemoryPairServesTheClientSession) {
  ToolBench bench;
  // Joins a server to the client library's transport interface without sockets or processes, so
  // that both sides of the protocol are run against each other.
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

// One raw request and what its answer must contain. An empty header is not looked for, and an
// empty body matches any answer because find("") succeeds at once. With has_server false the
// factory returns null.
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
  // Content-Length is computed from the body, so broken JSON still arrives as a complete HTTP
  // request. "Connection: close" makes the server end the connection, which is what lets ReadAll
  // finish before its timeout.
  auto post = [](std::string accept, std::string type, std::string body) {
    return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: " + accept +
           "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  };
  const std::string both = "application/json, text/event-stream";
  auto with_version = [&](std::string version, std::string body) {
    std::string request = post(both, "application/json", body);
    // The first line break ends the request line, so two bytes further is where the first header
    // begins.
    return request.insert(request.find("\r\n") + 2, "MCP-Protocol-Version: " + version + "\r\n");
  };
  // Requests without MCP-Protocol-Version have no known revision and are treated as the oldest, so
  // a batch is served there, while the same batch sent under "2025-11-25" is refused. Each
  // 100000-level case nests at a different place: inside params, at the top, and inside a batch
  // after a valid message.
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
      {"accept any", post("*/*", "application/json", call), true, 200, "", "\"result\":{}"},
      {"accept type wildcards", post("application/*, text/*", "application/json", call), true, 200,
       "", "\"result\":{}"},
      {"unsupported revision", with_version("1999-01-01", call), true, 400, "",
       "Unsupported protocol version"},
      {"supported revision", with_version("2025-06-18", call), true, 200, "", "\"result\":{}"},
      {"number", post(both, "application/json", "42"), true, 400, "", "\"code\":-32600"},
      {"array of numbers", post(both, "application/json", "[1,2]"), true, 400, "",
       "[{\"error\":{\"code\":-32600"},
      {"no jsonrpc", post(both, "application/json", R"({"id":9,"method":"ping"})"), true, 400, "",
       "\"id\":9"},
      {"jsonrpc 1.0", post(both, "application/json", R"({"jsonrpc":"1.0","id":9,"method":"ping"})"),
       true, 400, "", "-32600"},
      {"batch, oldest revision", post(both, "application/json", "[" + call + "]"), true, 200, "",
       "\"result\":{}"},
      {"batch, newer revision", with_version("2025-11-25", "[" + call + "]"), true, 400, "",
       "batches are not allowed"},
  };
  for (const HTTPCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Counts the factory's calls. It is declared before the server whose handler refers to it, so
    // it is destroyed after that server.
    int built = 0;
    httpserver::testing::TestServer http(StatelessHTTPHandler([&](httpserver::Request&) {
      ++built;
      return c.has_server ? Server::New({"s", "1"}) : nullptr;
    }));
    httpserver::testing::RawClient client(http.port());
    ASSERT_TRUE(client.Send(c.request));
    const std::string answer = client.ReadAll(std::chrono::seconds(5));
    // Tests the start of the answer, so the same digits elsewhere in it cannot satisfy the check.
    EXPECT_EQ(answer.rfind("HTTP/1.1 " + std::to_string(c.status), 0), 0u) << answer;
    if (!c.header.empty()) {
      EXPECT_NE(answer.find(c.header), std::string::npos) << answer;
    }
    EXPECT_NE(answer.find(c.body), std::string::npos) << answer;
    // A wrong method, Accept or Content-Type can be seen from the head alone, so the factory must
    // not have been called. The 400 cases are not held to this: "no server" can be found only by
    // asking the factory.
    if (c.status == 405 || c.status == 406 || c.status == 415) {
      EXPECT_EQ(built, 0);
    }
  }
}

TEST(MCPSDKStatelessHTTP, AClientThatLeavesCancelsItsToolCall) {
  ToolBench bench;
  httpserver::testing::TestServer http(
      StatelessHTTPHandler([&](httpserver::Request&) { return bench.Build(); }));
  // The arguments name both required fields; without them the call would fail validation and the
  // wait handler would not start.
  const std::string body =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"wait","arguments":{"text":"","count":0}}})";
  httpserver::testing::RawClient client(http.port());
  ASSERT_TRUE(
      client.Send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: application/json, "
                  "text/event-stream\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body));
  // Closing any earlier could cancel the request before the handler had run, and "cancelled" would
  // then not appear.
  ASSERT_TRUE(testsupport::Eventually([&] { return bench.State() == "waiting"; }));
  client.Close();
  // Polled, because the server notices the closed connection on its own thread some time after
  // Close returns.
  EXPECT_TRUE(testsupport::Eventually([&] { return bench.State() == "cancelled"; }));
}

// Memory running out while a request is served: before the answer's head it is refused as
// this transport refuses, 503 with Retry-After and a JSON-RPC error; once a tool call's head
// has gone, the answer is cut (no last chunk, the connection closed), never completed.
TEST(MCPSDKStatelessHTTP, OutOfMemoryIsRefusedBeforeTheHeadAndCutsTheAnswerAfterIt) {
  // Leaves out "Connection: close", so it is the server's own choice whether the connection ends.
  auto post = [](const std::string& body) {
    return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: application/json, "
           "text/event-stream\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  {
    // The factory throws before there is an answer, so the status line can still report the
    // failure.
    httpserver::testing::TestServer http(StatelessHTTPHandler(
        [](httpserver::Request&) -> std::shared_ptr<Server> { throw std::bad_alloc(); }));
    httpserver::testing::RawClient client(http.port());
    ASSERT_TRUE(client.Send(post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})")));
    // Reads up to a known phrase instead of the end, because this connection may stay open after a
    // complete answer. The checks below need only what comes before that phrase.
    const std::string answer = client.ReadUntil("try again later", std::chrono::seconds(10));
    EXPECT_EQ(answer.rfind("HTTP/1.1 503 ", 0), 0u) << answer;
    EXPECT_NE(answer.find("\r\nRetry-After: 1\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\"code\":-32603"), std::string::npos) << answer;
  }
  {
    httpserver::testing::TestServer http(StatelessHTTPHandler([](httpserver::Request&) {
      std::shared_ptr<Server> server = Server::New({"s", "1"});
      server->AddTool(Tool{.name = "grow"},
                      [](const Context&, const CallToolRequest&) -> Result<CallToolResult> {
                        // Thrown inside the tool call, when the 200 and the chunked head are
                        // already on their way and the status can no longer change.
                        throw std::bad_alloc();
                      });
      return server;
    }));
    httpserver::testing::RawClient client(http.port());
    ASSERT_TRUE(client.Send(
        post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"grow"}})")));
    const std::string answer = client.ReadAll(std::chrono::seconds(10));
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("Transfer-Encoding: chunked"), std::string::npos) << answer;
    // A chunked body ends with a zero-length chunk. Its absence is how an HTTP client can tell
    // that the answer was cut short, so it must not be sent here.
    EXPECT_EQ(answer.find("\r\n0\r\n\r\n"), std::string::npos) << "a cut answer ended whole";
    EXPECT_TRUE(client.ClosedByPeer(std::chrono::seconds(10)));
  }
}

// Every transport decodes with this one decoder: what it answers for each kind of frame.
TEST(MCPSDKDecoder, SortsEachFrameIntoMessagesOrARefusal) {
  // kinds and ids run in parallel, one entry per decoded message. codes is shorter when some
  // messages are valid: the batch case has two kinds but one code.
  struct Case {
    std::string name;
    std::string text;
    int refused;                            // error code of the whole frame; 0: decoded
    std::vector<Message::Kind> kinds = {};  // of the decoded messages
    std::vector<std::string> ids = {};
    std::vector<int> codes = {};  // error codes of the invalid messages, in order
  };
  using K = Message::Kind;
  // An invalid message keeps its id where that is usable, so its error can be matched to the
  // request: "no jsonrpc" keeps 5, while the fractional id 1.5 is dropped and leaves an empty one.
  // Inside a batch one bad item does not spoil the rest; an empty batch is refused as a whole.
  const Case cases[] = {
      {"request", R"({"jsonrpc":"2.0","id":"a","method":"ping"})", 0, {K::kRequest}, {R"("a")"}},
      {"notification",
       R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
       0,
       {K::kNotification},
       {""}},
      {"reply", R"({"jsonrpc":"2.0","id":3,"result":{}})", 0, {K::kReply}, {"3"}},
      {"number", "42", 0, {K::kInvalid}, {""}, {kInvalidRequest}},
      {"array of numbers",
       "[1,2]",
       0,
       {K::kInvalid, K::kInvalid},
       {"", ""},
       {kInvalidRequest, kInvalidRequest}},
      {"no jsonrpc", R"({"id":5,"method":"ping"})", 0, {K::kInvalid}, {"5"}, {kInvalidRequest}},
      {"jsonrpc 1.0",
       R"({"jsonrpc":"1.0","id":"x","method":"ping"})",
       0,
       {K::kInvalid},
       {R"("x")"},
       {kInvalidRequest}},
      {"fractional id",
       R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})",
       0,
       {K::kInvalid},
       {""},
       {kInvalidRequest}},
      {"method not text",
       R"({"jsonrpc":"2.0","id":1,"method":7})",
       0,
       {K::kInvalid},
       {"1"},
       {kInvalidRequest}},
      {"neither method nor result",
       R"({"jsonrpc":"2.0","id":1})",
       0,
       {K::kInvalid},
       {"1"},
       {kInvalidRequest}},
      {"batch",
       R"([{"jsonrpc":"2.0","id":1,"method":"ping"},7])",
       0,
       {K::kRequest, K::kInvalid},
       {"1", ""},
       {kInvalidRequest}},
      {"empty batch", "[]", kInvalidRequest},
      {"not json", "{", kParseError},
      {"too deep", std::string(pluvo::json::kMaxDepth + 1, '['), kParseError},
      {"too large",
       R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"a":")" + std::string(20000, 'x') +
           "\"}}",
       kInvalidRequest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The "too large" case carries 20000 letters plus its envelope, which puts it just over this
    // limit.
    const Incoming in = DecodeIncoming(c.text, 20000);
    EXPECT_EQ(in.error_code, c.refused) << in.error;
    if (c.refused != 0) {
      // A refused frame must not also hand over messages, or a transport could both refuse and
      // serve it.
      EXPECT_TRUE(in.messages.empty());
      continue;
    }
    // An ASSERT, because the loop indexes messages by the expected count.
    ASSERT_EQ(in.messages.size(), c.kinds.size());
    std::vector<int> codes;
    for (size_t i = 0; i < c.kinds.size(); ++i) {
      EXPECT_EQ(in.messages[i].kind, c.kinds[i]) << i;
      EXPECT_EQ(in.messages[i].id, c.ids[i]) << i;
      // Gathers codes from the invalid messages alone, in frame order, which is how the table
      // lists them.
      if (in.messages[i].kind == K::kInvalid) codes.push_back(in.messages[i].error_code);
    }
    EXPECT_EQ(codes, c.codes);
  }
}

TEST(MCPSDKServer, RefusesWhatTheProtocolRefusesAndQuotesLittleOfIt) {
  auto server = Server::New({"s", "1"});
  server->AddTool(Tool{.name = "t"}, [](const Context&, const CallToolRequest&) {
    return Result<CallToolResult>(TextResult("x"));
  });
  auto conn = server->Connect(nullptr);
  struct Case {
    std::string name;
    std::string method;
    std::string params;
    int code;  // 0: answered
  };
  // Put in turn into a level, a tool name, a cursor and the method itself, each of which an error
  // message might quote.
  const std::string huge(100000, 'n');
  const Case cases[] = {
      {"known level", "logging/setLevel", R"({"level":"emergency"})", 0},
      {"unknown level", "logging/setLevel", R"({"level":"bogus"})", kInvalidParams},
      {"no level", "logging/setLevel", "{}", kInvalidParams},
      {"huge level", "logging/setLevel", R"({"level":")" + huge + "\"}", kInvalidParams},
      {"huge tool", "tools/call", R"({"name":")" + huge + "\"}", kInvalidParams},
      {"huge cursor", "tools/list", R"({"cursor":")" + huge + "\"}", kInvalidParams},
      {"huge method", huge, "", kMethodNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = Call(*conn, c.method, c.params);
    json reply = json::parse(text);
    EXPECT_EQ(reply["id"], 7);
    if (c.code == 0) {
      EXPECT_EQ(reply["result"], json::object()) << text;
      continue;
    }
    // The printed answer is cut to 300 bytes, so a failure does not flood the log with the quoted
    // input.
    EXPECT_EQ(reply["error"]["code"], c.code) << text.substr(0, 300);
    // Well below kMaxErrorTextBytes, so the general bound on error texts is not enough: the quoted
    // value has to be shortened too.
    EXPECT_LT(text.size(), 600u) << "the error quotes all of the input";
  }
  // The version is wrong but the id is readable, so the refusal carries the 4 and the peer can
  // match it.
  std::optional<std::string> old =
      conn->Handle(Context::Background(), R"({"jsonrpc":"1.0","id":4,"method":"ping"})");
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(json::parse(*old)["id"], 4);
  EXPECT_EQ(json::parse(*old)["error"]["code"], kInvalidRequest);
}

// Batches exist only in the oldest revision: served until a newer one is negotiated.
TEST(MCPSDKServer, ServesBatchesOnlyWhereTheNegotiatedRevisionAllows) {
  // Two requests with a notification between them. A notification gets no answer, so the reply
  // array holds two entries, not three.
  const std::string batch = R"([{"jsonrpc":"2.0","id":1,"method":"ping"},)"
                            R"({"jsonrpc":"2.0","method":"notifications/initialized"},)"
                            R"({"jsonrpc":"2.0","id":2,"method":"ping"}])";
  for (const std::string revision : {"", "2025-03-26", "2025-06-18", "2025-11-25"}) {
    SCOPED_TRACE(revision);
    // The negotiated revision belongs to the connection, so every turn starts with a fresh one.
    // With an empty revision initialize is skipped, which leaves it not negotiated.
    auto conn = Server::New({"s", "1"})->Connect(nullptr);
    if (!revision.empty()) {
      Call(*conn, "initialize", R"({"protocolVersion":")" + revision + R"(","capabilities":{}})");
    }
    // A missing answer becomes JSON null, which then fails the checks below instead of throwing in
    // the parser.
    json reply = json::parse(conn->Handle(Context::Background(), batch).value_or("null"));
    // The expectation comes from AllowsBatches itself, so this test holds the connection to that
    // function and does not fix which revisions it accepts.
    if (AllowsBatches(revision)) {
      ASSERT_TRUE(reply.is_array()) << reply.dump();
      ASSERT_EQ(reply.size(), 2u);
      EXPECT_EQ(reply[0]["id"], 1);
      EXPECT_EQ(reply[1]["id"], 2);
    } else {
      EXPECT_EQ(reply["error"]["code"], kInvalidRequest) << reply.dump();
      // The batch is refused as a whole, so the one error belongs to no single request and has a
      // null id.
      EXPECT_TRUE(reply["id"].is_null());
    }
    // Known from the transport (the HTTP header) instead of an initialize.
    json told = json::parse(Server::New({"s", "1"})
                                ->Connect(nullptr, revision)
                                ->Handle(Context::Background(), batch)
                                .value_or("null"));
    EXPECT_EQ(told.is_array(), AllowsBatches(revision)) << told.dump();
  }
}

// A peer on the other end of two pipes of a ServeStdio: writes lines, reads answers.
class StdioPeer {
 public:
  // The server reads to_server and writes from_server, and the peer holds the opposite ends.
  // EXPECT is used because gtest's ASSERT macros return from the function, which a constructor
  // does not allow.
  StdioPeer(std::shared_ptr<Server> server, StdioOptions options) {
    int to_server[2], from_server[2];
    EXPECT_EQ(::pipe2(to_server, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(from_server, O_CLOEXEC), 0);
    server_in_.reset(to_server[0]);
    write_.reset(to_server[1]);
    server_out_.reset(from_server[1]);
    read_.reset(from_server[0]);
    // Takes the server pointer by value, so the server lives as long as the thread serves it.
    // served_ is written here and read in Close only after the join, so it needs no lock.
    serving_ = std::jthread([this, server, options] {
      served_ =
          ServeStdio(Context::Background(), server, server_in_.get(), server_out_.get(), options);
    });
  }
  // Goes through Close because joining alone would wait for a server that still expects input.
  // After an explicit Close this does no harm: the descriptor is already reset and the thread no
  // longer joinable.
  ~StdioPeer() { Close().Ignore(); }

  bool Write(std::string_view line) {
    return WriteAll(write_.get(), std::string(line) + "\n") == 0;
  }
  // The next answer line, or "" after the timeout.
  std::string Read(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // Fixed once, so an answer that arrives in many small pieces cannot stretch the timeout.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      // One read may bring several lines. Whatever follows the first newline stays in buffer_ for
      // the next call, so the buffer is searched before the pipe is polled.
      if (size_t nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd fd{read_.get(), POLLIN, 0};
      // A timeout or an interrupted poll goes back to the top, where the time left decides whether
      // to go on.
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      ssize_t n = ::read(read_.get(), chunk, sizeof chunk);
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Ends the input and waits for the server; its outcome.
  Error Close() {
    // The order matters: the closed pipe is what makes ServeStdio return, and only then can the
    // join finish. The reading end stays open, so answers sent before the end can still be read
    // afterwards. As server_out_ stays open too, such reads end by timeout and not by end of
    // stream.
    write_.reset();
    if (serving_.joinable()) serving_.join();
    return served_;
  }

 private:
  UniqueFd server_in_, write_, server_out_, read_;
  std::string buffer_;
  Error served_;
  std::jthread serving_;
};

// A call that blocks until it is cancelled. The id goes in as a number, and both arguments are
// there because the schema requires them.
std::string WaitCall(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"wait","arguments":{"text":"","count":0}}})";
}

// Linux lists one entry per thread of the process under /proc/self/task. The number is a snapshot,
// so callers compare it with a baseline or poll it.
size_t ThreadCount() {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

// What a peer sends that cannot be served is answered, and the peer's next message too.
TEST(MCPSDKStdio, AnswersBadLinesAndServesOn) {
  ToolBench bench;
  // The first case sends 400000 letters and passes this limit. The deep case has 200000 brackets
  // and stays under it, so it is refused for its depth and not its length.
  StdioPeer peer(bench.Build(), {.max_line = 300000});
  struct Case {
    std::string name;
    std::string line;
    int code;
  };
  const Case cases[] = {
      {"too long",
       R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"a":")" + std::string(400000, 'x') +
           "\"}}",
       kInvalidRequest},
      {"too deep", std::string(100000, '[') + std::string(100000, ']'), kParseError},
      {"not json", "{", kParseError},
      {"number", "42", kInvalidRequest},
      {"jsonrpc 1.0", R"({"jsonrpc":"1.0","id":1,"method":"ping"})", kInvalidRequest},
  };
  // The follow-up pings use ids from 101 on, so their answers cannot be confused with an answer to
  // a bad line, where the id is at most 1.
  int id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(peer.Write(c.line));
    const std::string refused = peer.Read();
    ASSERT_FALSE(refused.empty());
    EXPECT_EQ(json::parse(refused)["error"]["code"], c.code) << refused.substr(0, 300);
    EXPECT_LT(refused.size(), 300u);
    ASSERT_TRUE(
        peer.Write(R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) + R"(,"method":"ping"})"));
    // The next line being this ping's answer shows that the bad line produced exactly one error,
    // and that no remainder of an overlong line was read as a further message.
    EXPECT_EQ(json::parse(peer.Read())["id"], id);
  }
  // A batch, before a newer revision is negotiated, is answered as on HTTP.
  ASSERT_TRUE(peer.Write(
      std::string(R"([{"jsonrpc":"2.0","id":1,"method":"ping"},)") +
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"text":"a","count":2}}}])"));
  // The answers to a batch come back as one array on one line, even though one of them is a tool
  // call.
  json batch = json::parse(peer.Read());
  ASSERT_TRUE(batch.is_array()) << batch.dump();
  EXPECT_EQ(batch.size(), 2u);
  EXPECT_TRUE(Is(peer.Close(), ErrEOF()));
}

// Waiting calls share the pool: no thread per call; past the queue a call is refused at
// once, a call the peer cancels (running or still queued) ends unanswered, a queued one
// giving its place back at once, and the end of input ends the rest.
TEST(MCPSDKStdio, WaitingCallsShareABoundedPool) {
  ToolBench bench;
  const StdioOptions options;  // the defaults serve
  // A sanitizer's runtime starts a thread of its own with the first thread: counted once,
  // before the baseline.
  std::thread([] {}).join();
  // Taken before the peer exists, so the serving thread and the workers count as additions to it.
  const size_t before = ThreadCount();
  StdioPeer peer(bench.Build(), options);
  // Must be greater than workers plus queue: the subtraction in the loop below is unsigned and
  // would wrap around otherwise.
  constexpr int kCalls = 500;
  // Written beside the reads below, so that neither pipe fills.
  std::jthread writer([&] {
    for (int id = 1; id <= kCalls; ++id) {
      if (!peer.Write(WaitCall(id))) return;
    }
  });
  // The number of calls that can be held at once, running or queued. Admitted calls stay silent
  // while they wait, so exactly kCalls minus this many refusals are due.
  const size_t bound = options.workers + options.queue;
  std::vector<int> refused;
  for (size_t i = 0; i < kCalls - bound; ++i) {
    json reply = json::parse(peer.Read());
    EXPECT_EQ(reply["error"]["code"], kServerBusy) << reply.dump();
    EXPECT_NE(reply["error"]["message"].get<std::string>().find("server busy"), std::string::npos);
    refused.push_back(reply["id"]);
  }
  writer.join();
  // Lines are taken in order, so ids 1 to bound are admitted and the next one is the first
  // refused.
  EXPECT_EQ(refused.front(), static_cast<int>(bound) + 1);
  // All refusals have been read, so any line within these 200 ms would be an admitted call that
  // ended too early.
  EXPECT_EQ(peer.Read(std::chrono::milliseconds(200)), "") << "a waiting call ended";
  const size_t during = ThreadCount();
  // The serving thread and the pool's workers; nothing per call.
  EXPECT_LE(during, before + 1 + options.workers) << "threads: " << during;
  std::printf("500 waiting stdio calls: %zu threads before, %zu while they wait\n", before, during);

  // A ping is answered at once, even with every worker waiting.
  ASSERT_TRUE(peer.Write(R"({"jsonrpc":"2.0","id":"p","method":"ping"})"));
  EXPECT_EQ(json::parse(peer.Read())["id"], "p");
  // A queued call the peer cancels gives its place back at once: the next call is taken and
  // the one after it refused, and the first answer after the cancellation is that refusal.
  const int first_queued = static_cast<int>(options.workers) + 1;
  ASSERT_TRUE(
      peer.Write(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" +
                 std::to_string(first_queued) + "}}"));
  // Call 1001 takes the freed place and 1002 finds the queue full again. Had the cancellation
  // freed nothing, 1001 would be refused first and the id read below would be 1001.
  ASSERT_TRUE(peer.Write(WaitCall(1001)));
  ASSERT_TRUE(peer.Write(WaitCall(1002)));
  json busy = json::parse(peer.Read());
  EXPECT_EQ(busy["id"], 1002) << busy.dump();
  EXPECT_EQ(busy["error"]["code"], kServerBusy) << busy.dump();
  // A running call the peer cancels ends; its worker goes on with the next queued call.
  ASSERT_TRUE(peer.Write(
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})"));
  // This ping's answer has to be the next line, so the cancellation of call 1 produced none ahead
  // of it.
  ASSERT_TRUE(peer.Write(R"({"jsonrpc":"2.0","id":"p2","method":"ping"})"));
  EXPECT_EQ(json::parse(peer.Read())["id"], "p2");
  EXPECT_TRUE(Is(peer.Close(), ErrEOF()));
  // Everything else was answered once the input ended (the rest cancelled by the end, not
  // by the peer); neither call the peer cancelled was.
  std::set<int> answered;
  // The server has already stopped, so this collects what it left in the pipe until a second
  // passes in silence. The text ids "p" and "p2" were read earlier, so every id here is a number.
  for (std::string line = peer.Read(std::chrono::seconds(1)); !line.empty();
       line = peer.Read(std::chrono::seconds(1))) {
    answered.insert(json::parse(line)["id"].get<int>());
  }
  EXPECT_FALSE(answered.contains(1)) << "the cancelled running call was answered";
  EXPECT_FALSE(answered.contains(first_queued)) << "the cancelled queued call was answered";
  EXPECT_TRUE(answered.contains(1001));
  // The first bound calls plus 1001 were admitted, which makes bound + 1. Taking away the two the
  // peer cancelled leaves bound - 1.
  EXPECT_EQ(answered.size(), bound - 1) << "every other admitted call ends with the input";
  // Polled, as the system may list a finished thread for a moment longer.
  EXPECT_TRUE(testsupport::Eventually([&] { return ThreadCount() <= before; }));
}

// A tool call may take long: its answer's head goes out as it starts, not with the first
// keep-alive or message.
TEST(MCPSDKStatelessHTTP, TheHeadOfAToolCallsAnswerGoesOutAsTheCallStarts) {
  ToolBench bench;
  // With an hour between keep-alives, a head that arrives within the test cannot have been sent
  // along with one.
  httpserver::testing::TestServer http(StatelessHTTPHandler(
      [&](httpserver::Request&) { return bench.Build(); }, {.keep_alive = std::chrono::hours(1)}));
  const std::string body = WaitCall(1);
  httpserver::testing::RawClient client(http.port());
  ASSERT_TRUE(
      client.Send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: application/json, "
                  "text/event-stream\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body));
  // The blank line ends the head. The call itself is still blocked, so these bytes cannot have
  // waited for its result.
  const std::string head = client.ReadUntil("\r\n\r\n", std::chrono::seconds(30));
  EXPECT_NE(head.find("HTTP/1.1 200"), std::string::npos) << head;
  EXPECT_NE(head.find("text/event-stream"), std::string::npos) << head;
  EXPECT_TRUE(testsupport::Eventually([&] { return bench.State() == "waiting"; }));
  client.Close();
  EXPECT_TRUE(testsupport::Eventually([&] { return bench.State() == "cancelled"; }));
}

TEST(MCPSDKStatelessHTTP, AnswerStreamsOfWaitingCallsSendKeepAliveComments) {
  ToolBench bench;
  httpserver::testing::TestServer http(
      StatelessHTTPHandler([&](httpserver::Request&) { return bench.Build(); },
                           {.keep_alive = std::chrono::milliseconds(100)}));
  const std::string body = WaitCall(1);
  httpserver::testing::RawClient client(http.port());
  ASSERT_TRUE(
      client.Send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: application/json, "
                  "text/event-stream\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body));
  // In an event stream a line that starts with a colon is a comment, which clients skip. It keeps
  // the connection active without looking like a message.
  const std::string head = client.ReadUntil(": keep-alive", std::chrono::seconds(5));
  EXPECT_NE(head.find("text/event-stream"), std::string::npos) << head;
  EXPECT_NE(head.find(": keep-alive"), std::string::npos) << head;
  // The handler is still blocked, so the comment was sent during the call and not as part of its
  // end.
  EXPECT_EQ(bench.State(), "waiting");
  client.Close();
  EXPECT_TRUE(testsupport::Eventually([&] { return bench.State() == "cancelled"; }));
}

// Covers the main branches of the schema writer: text, optional, vector, map and an open value.
// size is not omit-empty, so it is required yet may be null, while the three fields after it may
// be absent.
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
  // Comparing parsed JSON ignores the order of the object keys, but the order within "required"
  // and within the type list still counts.
  EXPECT_EQ(json::parse(SchemaFor<Nested>()), json::parse(R"({"type":"object","properties":{
              "id":{"type":"string"},"size":{"type":["null","integer"]},
              "tags":{"type":"array","items":{"type":"string"}},
              "flags":{"type":"object","additionalProperties":{"type":"boolean"}},
              "any":{}},
              "required":["id","size"],"additionalProperties":false})"));
  // Equal addresses show that the second call returned the same string and did not build another.
  EXPECT_EQ(&SchemaFor<Nested>(), &SchemaFor<Nested>()) << "built once per type";

  struct Case {
    std::string value;
    std::string fault;  // empty: valid
  };
  // Each fault names the path where the walk stopped: for the tags ["x",2] the second element has
  // index 1, which gives "/tags/1". The value 3.0 passes as an integer and 1.5 does not. A fault
  // at the root is reported under "/".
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

// A typed tool's answer repeats its output as the text item; however the output's text
// falls across the escaping's blocks, the bytes are those of the generic encoder.
TEST(MCPSDKServer, TypedOutputAnswersAsTheGenericEncoderWritesIt) {
  auto server = Server::New({"sdk-test", "0.0.0"});
  AddTypedTool<EchoInput, EchoOutput>(
      *server, Tool{.name = "echo"}, [](const Context&, const CallToolRequest&, EchoInput in) {
        // Besides the text under test, parts holds a lone quote and an empty string, so the
        // shortest cases are encoded in every run.
        return ToolOutcome<EchoOutput>{.output = {.text = in.text, .parts = {in.text, "\"", ""}}};
      });
  auto connection = server->Connect([](std::string_view) { return Error(); });
  const std::string long_cjk = [] {
    std::string text;
    // The index grows from one digit to three, which shifts the byte position of the three-byte
    // characters around it from one round to the next.
    for (int i = 0; i < 300; ++i) text += "夜市第" + std::to_string(i) + "集，灯笼与人声";
    return text;
  }();
  // Mixes what needs escaping with what does not: runs of quotes and backslashes, control
  // characters, markup, the U+2028 and U+2029 separators and their near neighbours, and long
  // multi-byte text. substr counts bytes: three characters of 3, the digit 0 and two more of 3
  // make 16, so the cut falls between characters and the text stays valid UTF-8.
  const std::string texts[] = {
      "",
      "plain",
      std::string(47, '"'),
      std::string(33, '\\'),
      "a\"b\\c\"d\\\\e\"\"f" + std::string(29, 'x') + "\"\\\"",
      "<script>&amp;</script>",
      "line\nbreak\ttab\x01\x1f end",
      "sep\xE2\x80\xA8par\xE2\x80\xA9 dash\xE2\x80\x94 quote\xE2\x80\x9C",
      long_cjk,
      long_cjk + "\"" + long_cjk.substr(0, 16) + "\\",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    const std::string output =
        pluvo::json::Marshal(EchoOutput{.text = text, .parts = {text, "\"", ""}});
    // own_encoding stays false here, so this result is written by the general path that checks and
    // escapes, which gives the reference for the typed tool's answer.
    CallToolResult generic{.content = {Content{.text = output}},
                           .structured_content = pluvo::json::Raw(output)};
    Result<std::string> encoded = pluvo::json::MarshalChecked(generic);
    ASSERT_TRUE(encoded.ok());
    const std::string want = R"({"jsonrpc":"2.0","id":7,"result":)" + *encoded + "}";
    json request = {{"jsonrpc", "2.0"},
                    {"id", 7},
                    {"method", "tools/call"},
                    {"params", {{"name", "echo"}, {"arguments", {{"text", text}, {"count", 0}}}}}};
    // Non-ASCII characters are sent as they are, and the ignore handler drops invalid bytes where
    // the default one would throw.
    std::optional<std::string> reply = connection->Handle(
        Context::Background(), request.dump(-1, ' ', false, json::error_handler_t::ignore));
    ASSERT_TRUE(reply.has_value());
    // Compares bytes, not parsed JSON: a different but equivalent escape would fail here.
    EXPECT_EQ(*reply, want);
  }
}

// A record that hands out bytes it kept: they need not be what its fields declare.
struct Kept {
  std::string id;
  std::string kept;
  // Null when nothing is kept. Otherwise it points into the record itself, so it is valid only
  // while the record lives and kept is unchanged.
  const std::string* KeptEncoding() const { return kept.empty() ? nullptr : &kept; }
  static constexpr auto kJsonFields = std::make_tuple(pluvo::json::Field("id", &Kept::id));
};
// Keeps no bytes of its own, but its elements may, so the answer to whether it must be checked has
// to come from looking inside the vector.
struct HoldsKept {
  std::vector<Kept> items;
  static constexpr auto kJsonFields =
      std::make_tuple(pluvo::json::Field("items", &HoldsKept::items));
};

TEST(MCPSDKSchema, OnlyOutputsThatCanMissTheirSchemaAreChecked) {
  // Decided at compile time. The last case is unwrapped step by step: the optional gives the
  // vector, the vector gives Kept, and Kept hands out stored bytes, so the result is false for the
  // whole type.
  static_assert(internal::MatchesOwnSchema<Nested>());
  static_assert(internal::MatchesOwnSchema<EchoOutput>());
  static_assert(!internal::MatchesOwnSchema<Kept>());
  static_assert(!internal::MatchesOwnSchema<HoldsKept>());
  static_assert(!internal::MatchesOwnSchema<std::optional<std::vector<Kept>>>());

  auto server = Server::New({"sdk-test", "0.0.0"});
  AddTypedTool<EchoInput, HoldsKept>(*server, Tool{.name = "kept"},
                                     [](const Context&, const CallToolRequest&, EchoInput in) {
                                       HoldsKept out;
                                       // The declared field is always "a". Any other id in the
                                       // answer must come from the kept bytes, which the caller
                                       // chooses through the text argument.
                                       out.items.push_back({.id = "a", .kept = in.text});
                                       return ToolOutcome<HoldsKept>{.output = out};
                                     });
  auto connection = server->Connect([](std::string_view) { return Error(); });
  // Returns the call's result member, or a null value if there was no answer at all.
  auto call = [&](const std::string& kept) {
    json request = {{"jsonrpc", "2.0"},
                    {"id", 1},
                    {"method", "tools/call"},
                    {"params", {{"name", "kept"}, {"arguments", {{"text", kept}, {"count", 0}}}}}};
    std::optional<std::string> reply = connection->Handle(Context::Background(), request.dump());
    return reply ? json::parse(*reply)["result"] : json();
  };
  // The kept bytes match the element schema and are sent in place of the field, hence "b" and not
  // "a".
  EXPECT_EQ(call(R"({"id":"b"})")["structuredContent"], json::parse(R"({"items":[{"id":"b"}]})"));
  // The extra property breaks the element's closed schema. The fault comes back as a tool result
  // with isError, not as a JSON-RPC error, and its path names the first element of items.
  const json refused = call(R"({"id":"b","extra":1})");
  EXPECT_TRUE(refused.value("isError", false)) << refused.dump();
  EXPECT_EQ(refused["content"][0]["text"],
            R"(validating tool output: /items/0: unexpected additional property "extra")");
}

}  // namespace
}  // namespace pluvo::mcp::sdk
