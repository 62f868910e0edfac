/*
 * Races threads against the two points where sessions are contended: publishing a run id and
 * closing during calls. Both tests share plug-ins whose executor can be made to block until its
 * context ends. Each finishes by checking that the lease counts are back to zero, so a path that
 * forgets to give one back shows up even when the calls themselves behave.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/service/pluginstore/tool_fixtures.h"
#include "services/server/internal/service/pluginstore/tool_sessions.h"

namespace pluvo::service::pluginstore {
namespace {

namespace api = modelplugins::pluginapi;

// Two built-in plug-ins whose executor answers at once unless told to wait for its call to
// end.
std::shared_ptr<testing::FakeToolPlugins> RacingPlugins() {
  auto plugins = std::make_shared<testing::FakeToolPlugins>();
  auto executor = std::make_shared<api::ToolExecutorFunc>(
      [](const Context& ctx, const api::ToolRequest& r) -> Result<api::ToolResult> {
        // Blocks until the call's context ends, and the background context passed by the callers
        // never does, so only closing the session frees it.
        if (r.arguments.text() == R"({"query":"wait"})") ctx.Wait();
        if (ctx.Done()) return ctx.Err();
        return api::ToolResult{.text = r.id};
      });
  for (const char* id : {"race.one", "race.two"}) {
    Installation record = testing::ToolPluginRecord(id, {testing::FixtureTool("t")});
    record.manifest.ui.reset();
    plugins->Put(record);
    plugins->SetExecutor(id, executor);
  }
  return plugins;
}

TEST(ToolSessionsConcurrencyTest, OneOfManyOpensForARunWins) {
  std::shared_ptr<testing::FakeToolPlugins> plugins = RacingPlugins();
  ToolSessions sessions(plugins, std::make_shared<ToolConfigurations>(plugins));
  constexpr int kOpeners = 8;
  // Each thread writes its own slot and the slots are read after the joins, so no lock is needed.
  std::vector<std::shared_ptr<ToolSession>> opened(kOpeners);
  std::vector<std::thread> threads;
  for (int i = 0; i < kOpeners; ++i) {
    threads.emplace_back([&, i] {
      Result<std::shared_ptr<ToolSession>> session =
          sessions.OpenTools(Context::Background(), "p", "s", "same-run", nullptr);
      if (session.ok()) {
        opened[i] = *session;
      } else {
        EXPECT_EQ(session.error().Message(), "Agent tool run unavailable");
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  int winners = 0;
  for (const auto& session : opened) winners += session != nullptr;
  // No session is closed before this point, so the winner occupies the run id throughout and the
  // other seven openings must fail.
  EXPECT_EQ(winners, 1);
  for (const auto& session : opened) {
    if (session) session->Close();
  }
  // Zero covers the refused openings too: they had collected tools and leases before being turned
  // away.
  EXPECT_EQ(plugins->Leases("race.one"), 0);
  EXPECT_EQ(plugins->Leases("race.two"), 0);
}

TEST(ToolSessionsConcurrencyTest, CallsRacingClose) {
  std::shared_ptr<testing::FakeToolPlugins> plugins = RacingPlugins();
  ToolSessions sessions(plugins, std::make_shared<ToolConfigurations>(plugins));
  Result<std::shared_ptr<ToolSession>> session =
      sessions.OpenTools(Context::Background(), "p", "s", "r", nullptr);
  PLUVO_ASSERT_OK(session);
  constexpr int kCallers = 6;
  std::atomic<int> running{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      // Odd callers use race.one and even ones race.two, so three threads work on each plug-in.
      const std::string name = ToolName(i % 2 ? "race.one" : "race.two", "t");
      for (int n = 0; n < 20; ++n) {
        const bool wait = n == 10;
        // Counted just before the call, so reaching six means that each caller is at its waiting
        // call, not necessarily inside the executor.
        if (wait) ++running;
        Result<api::ToolResult> result = (*session)->Execute(
            Context::Background(), name, json::Raw(wait ? R"({"query":"wait"})" : "{}"));
        if (!result.ok()) {
          const Error& err = result.error();
          // A call admitted before the close ends as cancelled; one that arrives later is refused
          // with the session's own message.
          EXPECT_TRUE(Is(err, ErrCanceled()) || err.Message() == "Agent tool run ended")
              << err.Message();
        }
      }
    });
  }
  // Close while some calls wait for it and others keep coming.
  EXPECT_TRUE(testsupport::Eventually([&] { return running.load() == kCallers; }));
  (*session)->Close();
  // Every caller still finishes its 20 rounds, the later ones against a closed session.
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(plugins->Leases("race.one"), 0);
  EXPECT_EQ(plugins->Leases("race.two"), 0);
}

}  // namespace
}  // namespace pluvo::service::pluginstore
