/*
 * Tests Session against a server run as a child process, with ChildTransport carrying the lines
 * over its standard streams. ConnectTo starts the server in a given mode and performs the
 * handshake; the tests then cover paging, concurrent and cancelled calls, closing, and a handshake
 * that gets no answer.
 */
#include "packages/mcp/client/session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "packages/base/subprocess.h"
#include "packages/base/testing/status_matchers.h"

namespace pluvo::mcp::client {
namespace {

// The SDK server as a child process, its standard streams as the transport.
class ChildTransport final : public Transport {
 public:
  // Returns null when the child cannot start, which callers have to check before they connect.
  static std::shared_ptr<ChildTransport> Run(const std::string& mode) {
    SubprocessOptions options{
        .path = std::string(PLUVO_MCP_CLIENT_TESTDATA) + "/sdk_tools_server.cjs",
        .args = {"--npm", PLUVO_NPM_DIR, "--mode", mode},
        .env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"}};
    Result<std::unique_ptr<Subprocess>> child =
        Subprocess::Start(Context::Background(), std::move(options));
    if (!child.ok()) return nullptr;
    auto transport = std::make_shared<ChildTransport>();
    transport->child_ = std::move(*child);
    return transport;
  }

  Error Send(std::string_view message) override {
    // Calling threads and the reader, which answers pings, may send at the same time; the lock
    // keeps each line whole.
    std::lock_guard lock(write_mu_);
    return child_->WriteStdin(std::string(message) + "\n");
  }
  // The bound is 8 << 20, or 8388608 bytes, per line.
  Result<std::optional<std::string>> Receive() override { return child_->ReadLine(8 << 20); }
  void Close() override { child_->Terminate(); }

 private:
  std::mutex write_mu_;
  std::unique_ptr<Subprocess> child_;
};

Result<std::unique_ptr<Session>> ConnectTo(const std::string& mode) {
  std::shared_ptr<ChildTransport> transport = ChildTransport::Run(mode);
  if (!transport) return Error("server did not start");
  // The 20 seconds cover the handshake alone; later calls bring their own context.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(20));
  return Session::Connect(ctx, transport, {.name = "session-test", .version = "1"});
}

// A failed result becomes JSON null instead of being parsed.
nlohmann::json Parsed(const Result<json::Raw>& raw) {
  return raw.ok() ? nlohmann::json::parse(raw->text()) : nlohmann::json();
}

TEST(MCPClientSession, ListsEveryPageAndCallsTools) {
  Result<std::unique_ptr<Session>> session = ConnectTo("tools:120");
  PLUVO_ASSERT_OK(session);
  EXPECT_EQ((*session)->ProtocolVersion(), kProtocolVersion);

  std::vector<Tool> tools;
  std::string cursor;
  int pages = 0;
  do {
    Result<ToolPage> page = (*session)->ListTools(Context::Background(), cursor);
    PLUVO_ASSERT_OK(page);
    tools.insert(tools.end(), page->tools.begin(), page->tools.end());
    cursor = page->next_cursor;
    ++pages;
  } while (!cursor.empty());
  // Three pages mean the loop passed a returned cursor back twice. Names count from 0, so the last
  // of 120 tools is t119.
  EXPECT_EQ(pages, 3);
  ASSERT_EQ(tools.size(), 120u);
  EXPECT_EQ(tools[119].name, "t119");
  EXPECT_EQ(tools[119].description, "tool 119");
  EXPECT_EQ(nlohmann::json::parse(tools[0].input_schema.text())["type"], "object");
  EXPECT_EQ(nlohmann::json::parse(tools[0].record.text())["name"], "t0");
}

// One call stays open in a second thread while others run on the same session, so replies must be
// matched by id and not by order of sending.
TEST(MCPClientSession, ConcurrentCallsGetTheirOwnRepliesAndAnEndedCallIsAbandoned) {
  Result<std::unique_ptr<Session>> session = ConnectTo("tools:0");
  PLUVO_ASSERT_OK(session);
  Session& s = **session;

  auto [sleep_ctx, stop_sleep] = WithCancel(Context::Background());
  Result<json::Raw> slept = Error("not run");
  std::thread sleeper(
      [&, ctx = sleep_ctx] { slept = s.CallTool(ctx, "sleep", json::Raw(R"({"text":"zz"})")); });
  for (const std::string text : {"one", "two", "fail"}) {
    SCOPED_TRACE(text);
    Result<json::Raw> echoed =
        s.CallTool(Context::Background(), "echo", json::Raw(R"({"text":")" + text + R"("})"));
    PLUVO_ASSERT_OK(echoed);
    nlohmann::json result = Parsed(echoed);
    // The echoed text is the arguments object itself: for "one" it is {"text":"one"}.
    EXPECT_EQ(result["content"][0]["text"], R"({"text":")" + text + R"("})");
    // A tool that fails still yields a result, with isError set, and not a JSON-RPC error; that is
    // why the status is OK for "fail" as well.
    EXPECT_EQ(result["isError"], text == "fail");
  }
  stop_sleep();
  sleeper.join();
  // slept is written by the other thread and may be read only after the join.
  EXPECT_TRUE(Is(slept.error(), ErrCanceled()));

  // The session must stay usable after a call was abandoned.
  Result<json::Raw> after = s.CallTool(Context::Background(), "echo", json::Raw(R"({"text":"x"})"));
  PLUVO_EXPECT_OK(after);
}

// Close may run before the sleeping call is registered, while it is being sent or while it waits.
// ended_, the failed Send and FailAll cover these cases, and each gives ErrSessionClosed.
TEST(MCPClientSession, ClosingFailsWaitingCallsAndLaterOnes) {
  Result<std::unique_ptr<Session>> session = ConnectTo("tools:0");
  PLUVO_ASSERT_OK(session);
  Session& s = **session;
  Result<json::Raw> slept = Error("not run");
  std::thread sleeper(
      [&] { slept = s.CallTool(Context::Background(), "sleep", json::Raw(R"({})")); });
  // The call waits for its reply only once it was sent; closing before that fails it too.
  s.Close();
  sleeper.join();
  EXPECT_TRUE(Is(slept.error(), ErrSessionClosed()));
  EXPECT_TRUE(
      Is(s.CallTool(Context::Background(), "echo", json::Raw("{}")).error(), ErrSessionClosed()));
}

TEST(MCPClientSession, ASilentServerEndsTheHandshakeAtTheDeadline) {
  std::shared_ptr<ChildTransport> transport = ChildTransport::Run("silent");
  ASSERT_NE(transport, nullptr);
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  Result<std::unique_ptr<Session>> session = Session::Connect(ctx, transport, {"t", "1"});
  // Connect gives up after 300 ms. The half-made session is destroyed on the way out, which closes
  // the transport and joins its reader.
  ASSERT_FALSE(session.ok());
  EXPECT_TRUE(Is(session.error(), ErrDeadlineExceeded()));
}

}  // namespace
}  // namespace pluvo::mcp::client
