/*
 * Runs tools through the MCP server over three routes: requests handed straight to a connection,
 * an HTTP server on a local port, and stdio over pipes. The first test checks what tool
 * registration announces and how handler errors come back as results. The HTTP test follows a
 * blocked call until its client disconnects, using a shared atomic to see each stage. The two
 * stdio tests run the server on the test's own thread, so the pipes or the context must be set up
 * to end the run before it starts.
 */
#include "packages/mcp/transports.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "packages/base/format.h"
#include "packages/base/testing/eventually.h"
#include "packages/base/unique_fd.h"
#include "packages/httpserver/testing/log_capture.h"
#include "packages/httpserver/testing/raw_client.h"
#include "packages/httpserver/testing/test_server.h"
#include "packages/mcp/add_tool.h"
#include "packages/mcp/sdk/stdio.h"

namespace pluvo::mcp {
namespace {

using nlohmann::json;

// The field is declared without options, and the first test relies on that: a call whose arguments
// omit "text" has to fail.
struct Input {
  std::string text;
  static constexpr auto kJsonFields = std::make_tuple(pluvo::json::Field("text", &Input::text));
};
struct Output {
  std::string text;
  static constexpr auto kJsonFields = std::make_tuple(pluvo::json::Field("text", &Output::text));
};

// Sends one request and returns the raw response. Both strings are spliced in unescaped, so params
// must already be valid JSON: "tools/list" with "{}" gives
// {"jsonrpc":"2.0","id":1,"method":"tools/list","params":{}}. If there is no response the result
// is empty, which json::parse rejects by throwing, so the calling test fails.
std::string Call(sdk::Connection& conn, std::string_view method, std::string_view params) {
  return conn
      .Handle(Context::Background(), R"({"jsonrpc":"2.0","id":1,"method":")" + std::string(method) +
                                         R"(","params":)" + std::string(params) + "}")
      .value_or("");
}

// Registers three tools that differ in their hints and handlers, then reads the hints back through
// tools/list and calls two of the tools.
TEST(MCPAddTool, AnnouncesTheRowsHintsAndAnswersAHandlerErrorAsOneTextItem) {
  auto server = sdk::Server::New({"s", "0.0.0"});
  std::vector<std::string> registered;
  ToolRegistered count = [&](std::string_view name) { registered.emplace_back(name); };
  AddTool<Input, Output>(
      *server, false, count,
      {.name = "read", .title = "Read", .description = "reads", .read_only = true},
      ShortForm<Input, Output>(
          [](const Context&, Input in) -> Result<Output> { return Output{.text = in.text}; }));
  // This handler fails with its own input as the message, so the test chooses the error text
  // through the call's arguments.
  AddTool<Input, Output>(*server, false, count, {.name = "write", .destructive = true},
                         ShortForm<Input, Output>([](const Context&, Input in) -> Result<Output> {
                           return Error(in.text);
                         }));
  // A null callback must be accepted, and "plain" is therefore missing from the registered names
  // below.
  AddTool<Input, Output>(
      *server, false, nullptr, {.name = "plain"},
      ShortForm<Input, Output>([](const Context&, Input) -> Result<Output> { return Output{}; }));
  EXPECT_EQ(registered, (std::vector<std::string>{"read", "write"}));

  auto conn = server->Connect(nullptr);
  // The indexes below rely on tools being listed in the order they were registered.
  json tools = json::parse(Call(*conn, "tools/list", "{}"))["result"]["tools"];
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0]["title"], "Read");
  // readOnlyHint appears only for the read-only tool, while the other two hints are sent even when
  // false.
  EXPECT_EQ(tools[0]["annotations"],
            json({{"readOnlyHint", true}, {"destructiveHint", false}, {"openWorldHint", false}}));
  EXPECT_EQ(tools[1]["annotations"], json({{"destructiveHint", true}, {"openWorldHint", false}}));
  EXPECT_EQ(tools[2]["annotations"], json({{"destructiveHint", false}, {"openWorldHint", false}}));

  json failed = json::parse(
      Call(*conn, "tools/call", R"({"name":"write","arguments":{"text":"edit_scope: refused"}})"));
  // The extra pair of braces around the item makes content an array holding one object. The
  // handler's failure arrives as a result with isError set, its message unchanged.
  EXPECT_EQ(failed["result"],
            json({{"content", {{{"type", "text"}, {"text", "edit_scope: refused"}}}},
                  {"isError", true}}));
  // The "read" handler cannot fail by itself, so this error must arise before it runs, from the
  // absent "text" argument.
  json missing = json::parse(Call(*conn, "tools/call", R"({"name":"read","arguments":{}})"));
  EXPECT_EQ(missing["result"]["isError"], true);
}

TEST(MCPTransports, AToolCallOverHTTPEndsWithItsRequest) {
  // Declared before the server so that it is destroyed after it, because the tool handler writes
  // to it by reference.
  std::atomic<int> state{0};  // 1 running, 2 ended
  Context stdio_ctx;
  auto build = [&](httpserver::Request&) {
    auto server = sdk::Server::New({"s", "0.0.0"});
    AddTool<Input, Output>(
        *server, false, nullptr, {.name = "hold"},
        ShortForm<Input, Output>([&](const Context& ctx, Input) -> Result<Output> {
          state = 1;
          // Blocks until the call's context ends. State 2 can therefore be reached only if closing
          // the connection cancels that context.
          ctx.Wait();
          state = 2;
          return ctx.Err();
        }));
    return server;
  };
  httpserver::testing::TestServer http(NewStatelessHTTPHandler(build));
  const std::string body =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"hold","arguments":{"text":""}}})";
  httpserver::testing::RawClient client(http.port());
  ASSERT_TRUE(
      client.Send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: application/json, "
                  "text/event-stream\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body));
  // The client may close only once the handler is running. Closing earlier could drop the request
  // before the tool is called, and state 2 would never come.
  ASSERT_TRUE(testsupport::Eventually([&] { return state == 1; }));
  client.Close();
  EXPECT_TRUE(testsupport::Eventually([&] { return state == 2; }));

  // Outside an HTTP request the call keeps its own context.
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The same node must come back, not a derived one, and releasing it must leave the caller's
  // context running.
  auto [same, release] = ToolRequestContext(ctx);
  EXPECT_EQ(same.node(), ctx.node());
  release();
  EXPECT_FALSE(ctx.Done());
}

TEST(MCPTransports, RunStdioEndsCleanlyAtEndOfInputAndLeavesTheOutputOpen) {
  httpserver::testing::LogCapture logs;
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  UniqueFd in_read(in[0]), in_write(in[1]), out_read(out[0]), out_write(out[1]);
  // The newline sits in a separate ordinary literal because \n inside a raw string would be two
  // plain characters.
  const std::string ping = R"({"jsonrpc":"2.0","id":3,"method":"ping"})"
                           "\n";
  ASSERT_EQ(::write(in_write.get(), ping.data(), ping.size()), static_cast<ssize_t>(ping.size()));
  // Closing the last write end lets the reader see end of input after the ping. Left open,
  // RunStdio would keep waiting and the test would hang.
  in_write.reset();

  Error err = RunStdio(Context::Background(), sdk::Server::New({"s", "0.0.0"}), in_read.get(),
                       out_write.get(), "document mcp server stopped",
                       {{"project_id", "p"}, {"transport", "stdio"}});
  EXPECT_TRUE(err.ok()) << err.Message();
  std::optional<log::Record> stopped = logs.Find("document mcp server stopped");
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(logs.Attr(*stopped, "reason"), "eof");
  EXPECT_EQ(logs.Attr(*stopped, "project_id"), "p");
  // This write succeeds only if RunStdio left the descriptor open. The byte then follows the
  // ping's response in the pipe, so the single read below returns both.
  ASSERT_EQ(::write(out_write.get(), "x", 1), 1) << "the output stays open";
  char buffer[256] = {};
  ssize_t n = ::read(out_read.get(), buffer, sizeof buffer - 1);
  EXPECT_EQ(std::string(buffer, n > 0 ? n : 0),
            std::string(R"({"jsonrpc":"2.0","id":3,"result":{}})") + "\nx");

  struct Case {
    Error err;
    bool clean;
  };
  // End of input is recognised by message text as well as by a wrapped ErrEOF. An empty error,
  // meaning success, does not count as a clean end.
  const Case cases[] = {{Error("read: unexpected EOF"), true},
                        {Errorf("serving: %w", sdk::ErrEOF()), true},
                        {Error("broken pipe"), false},
                        {Error(), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.Message());
    EXPECT_EQ(IsCleanEOF(c.err), c.clean);
  }
}

TEST(MCPTransports, RunStdioReturnsAndLogsAFailure) {
  httpserver::testing::LogCapture logs;
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  UniqueFd in_read(in[0]), in_write(in[1]), out_read(out[0]), out_write(out[1]);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the run starts. The input's write end stays open, so cancellation and not end
  // of input has to stop the server.
  cancel();
  Error err = RunStdio(ctx, sdk::Server::New({"s", "0.0.0"}), in_read.get(), out_write.get(),
                       "external mcp server stopped", {{"transport", "stdio"}});
  EXPECT_TRUE(Is(err, ErrCanceled())) << err.Message();
  std::optional<log::Record> stopped = logs.Find("external mcp server stopped");
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->level, log::kError);
  EXPECT_EQ(logs.Attr(*stopped, "error"), "context canceled");
}

}  // namespace
}  // namespace pluvo::mcp
