/*
 * Runs Exchange against a real tool process, with the thread starter as the part swapped out. Both
 * tests send the same request, whose process asks the host for one file read, so the starter
 * decides the outcome: one throws, the other hands back a true std::thread. Counters on the
 * starter and the host then show how far the callback got.
 */
#include "packages/modelplugins/toolrpc/exchange.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "packages/base/log.h"
#include "packages/base/testing/status_matchers.h"

namespace pluvo::modelplugins::toolrpc::internal {
namespace {

const Client kHostCallTool{.executable = std::string(PLUVO_TOOLRPC_TESTDATA) + "/tool.py"};

// A tool request whose process asks the host for one file read.
Request HostCallRequest() {
  return Request{.method = std::string(kMethodToolsCall),
                 .input = {.id = "host_call",
                           .arguments = json::Raw("{}"),
                           .scope = {.session_id = "s1", .run_id = "r1"}}};
}

// The count is atomic because Call runs on the callback's thread while the test reads it from its
// own.
class CountingHost : public pluginapi::ToolHost {
 public:
  Result<json::Raw> Call(const Context&, std::string_view, const json::Raw&) override {
    calls.fetch_add(1);
    return json::Raw("{\"ok\":true}");
  }
  std::atomic<int> calls{0};
};

// Restores the process logger when the test ends.
class LogCapture {
 public:
  // The initializer list saves the old logger before the body installs the capturing one; the
  // other way round, the destructor would put the capturing logger back.
  LogCapture() : previous_(log::Default()) { log::SetDefault(log::Logger(memory)); }
  ~LogCapture() { log::SetDefault(previous_); }
  std::shared_ptr<log::MemoryHandler> memory = std::make_shared<log::MemoryHandler>();

 private:
  log::Logger previous_;
};

TEST(ToolRPCExchangeTest, ACallbackThreadThatCannotStartEndsOnlyTheRequest) {
  auto host = std::make_shared<CountingHost>();
  int started = 0;
  // The return type is spelled out because the body only throws: it would deduce void, which does
  // not convert to the std::thread that ThreadStarter returns.
  ThreadStarter no_threads = [&](std::function<void()>) -> std::thread {
    ++started;
    throw std::system_error(EAGAIN, std::generic_category(), "thread unavailable");
  };
  LogCapture logs;
  Result<Reply> reply =
      Exchange(Context::Background(), kHostCallTool, HostCallRequest(), host, {}, no_threads);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().Message(), "plugin host callback unavailable");
  EXPECT_EQ(started, 1);
  EXPECT_EQ(host->calls.load(), 0);
  // The caller gets only a general message, so the method name is looked for in the log.
  std::optional<log::Record> logged = logs.memory->Find("plugin host callback could not start");
  ASSERT_TRUE(logged.has_value());
  EXPECT_EQ(logged->level, log::kError);
  EXPECT_EQ(log::MemoryHandler::AttrText(*logged, "method"), "files@1/read");
}

TEST(ToolRPCExchangeTest, CallbacksRunOnTheThreadsTheStarterGives) {
  auto host = std::make_shared<CountingHost>();
  int started = 0;
  ThreadStarter counted = [&](std::function<void()> task) {
    ++started;
    return std::thread(std::move(task));
  };
  Result<Reply> reply =
      Exchange(Context::Background(), kHostCallTool, HostCallRequest(), host, {}, counted);
  PLUVO_ASSERT_OK(reply);
  ASSERT_TRUE(reply->result.has_value());
  EXPECT_EQ(started, 1);
  EXPECT_EQ(host->calls.load(), 1);
}

}  // namespace
}  // namespace pluvo::modelplugins::toolrpc::internal
