/*
 * Drives one session from several threads to pin down how host calls and cleanups interleave. The
 * runtime host counts each call that enters and then holds it at a gate, so a test can act while
 * calls are known to be inside. Both tests wait for the expected count, check what happens
 * meanwhile, and only then fire the gate and join.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "packages/base/one_shot.h"
#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "services/server/internal/service/plugintoolhost/host_test_support.h"
#include "services/server/internal/service/plugintoolhost/session.h"

namespace pluvo::service::plugintoolhost {
namespace {

using modelplugins::pluginapi::ToolCallHost;
using modelplugins::pluginapi::ToolHost;

// A runtime host whose calls wait for the test to let them go.
class GatedRuntimeHost : public ToolHost {
 public:
  Result<json::Raw> Call(const Context&, std::string_view, const json::Raw&) override {
    ++entered;
    gate.Wait();
    return json::Raw("{}");
  }
  // Atomic because the caller threads raise it while the test thread polls it.
  std::atomic<int> entered{0};
  OneShot gate;
};

TEST(SessionConcurrencyTest, CleanupWaitsForTheRunningHostCall) {
  testing_support::ScopedTmpdir tmp;
  testsupport::TempDir work("plugintoolhost-gated");
  auto runtime = std::make_shared<GatedRuntimeHost>();
  std::atomic<int> released{0};
  auto factory = [&](const Context&, std::string_view, std::string_view,
                     std::string_view) -> Result<ToolCallHost> {
    return ToolCallHost{.host = runtime, .release = [&] { ++released; }};
  };
  Result<std::shared_ptr<Session>> session = Session::Open(work.path(), nullptr, {factory});
  PLUVO_ASSERT_OK(session);
  Result<ToolCallHost> call = (*session)->BeginToolCall(Context(), "p");
  PLUVO_ASSERT_OK(call);

  // The starting error is replaced on the caller thread, so first may be read only after that
  // thread is joined.
  Result<json::Raw> first = Error("not run");
  std::thread caller(
      [&] { first = testing_support::HostCall(*call->host, "runtime-resources@1/lock", "{}"); });
  // Waiting until the call is inside the host matters: a cleanup that started earlier would end
  // the invocation and the call would be refused.
  PLUVO_ASSERT_EVENTUALLY(runtime->entered.load() == 1);
  std::atomic<bool> cleaned{false};
  std::thread cleaner([&] {
    call->release();
    cleaned = true;
  });
  std::thread second_cleaner([&] { call->release(); });
  // Both cleanups are held by the running call's lock.
  EXPECT_FALSE(cleaned.load());
  EXPECT_EQ(released.load(), 0);
  runtime->gate.Fire();
  caller.join();
  cleaner.join();
  second_cleaner.join();
  PLUVO_EXPECT_OK(first);
  EXPECT_EQ(released.load(), 1);
  // The ended call is refused before it reaches the runtime host.
  EXPECT_EQ(testing_support::ErrorText(
                testing_support::HostCall(*call->host, "runtime-resources@1/lock", "{}")),
            "plugin invocation has ended");
  EXPECT_THAT(tmp.Leftovers(), ::testing::IsEmpty());
}

TEST(SessionConcurrencyTest, CallsOfDifferentInvocationsRunInParallel) {
  testing_support::ScopedTmpdir tmp;
  testsupport::TempDir work("plugintoolhost-parallel");
  auto runtime = std::make_shared<GatedRuntimeHost>();
  auto factory = [&](const Context&, std::string_view, std::string_view,
                     std::string_view) -> Result<ToolCallHost> {
    return ToolCallHost{.host = runtime, .release = [] {}};
  };
  Result<std::shared_ptr<Session>> session = Session::Open(work.path(), nullptr, {factory});
  PLUVO_ASSERT_OK(session);
  std::vector<ToolCallHost> calls;
  std::vector<std::thread> callers;
  for (int i = 0; i < 3; ++i) {
    Result<ToolCallHost> call = (*session)->BeginToolCall(Context(), "p");
    PLUVO_ASSERT_OK(call);
    calls.push_back(*call);
  }
  // Threads start only once the vector is complete, as they hold references to its elements and a
  // later push_back could move those.
  for (ToolCallHost& call : calls) {
    callers.emplace_back([&call] {
      PLUVO_EXPECT_OK(testing_support::HostCall(*call.host, "runtime-resources@1/state", "{}"));
    });
  }
  // No call can return while the gate is shut, so a count of 3 means all three are inside
  // together. If invocations shared one lock, it would stay at 1.
  PLUVO_ASSERT_EVENTUALLY(runtime->entered.load() == 3);
  runtime->gate.Fire();
  for (std::thread& t : callers) t.join();
  for (ToolCallHost& call : calls) call.release();
  EXPECT_THAT(tmp.Leftovers(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace pluvo::service::plugintoolhost
