/*
 * Runs page sessions under contention: eight workers open, read, touch and close pages of one
 * plug-in while another thread sweeps without pause. The fake package manager counts leases, and
 * that count is compared with the session bound at the end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "services/server/internal/service/pluginstore/page_sessions.h"
#include "services/server/internal/service/pluginstore/tool_fixtures.h"

namespace pluvo::service::pluginstore {
namespace {

// Opening, touching, serving and closing pages from many threads while the sweep runs keeps
// exactly one lease per open session and never more than the bound of sessions.
TEST(PageSessionsConcurrency, LeasesMatchOpenSessionsUnderContention) {
  testsupport::TempDir dir;
  const std::filesystem::path package = dir.Join("package");
  std::filesystem::create_directories(package / "ui");
  std::ofstream(package / "ui/index.js") << "export {}";
  auto plugins = std::make_shared<testing::FakeToolPlugins>();
  Installation record = testing::ToolPluginRecord("acme.pages", {testing::FixtureTool("lookup")});
  record.directory = package;
  record.manifest.ui->management_page = generationengine::pluginrpc::ManagementPage{
      .api_version = 1, .entry = "ui/index.js", .module = "./Page", .files = {"ui/index.js"}};
  plugins->Put(record);
  auto pages = std::make_shared<PluginPages>(plugins);

  constexpr int kThreads = 8;
  // Each worker closes 13 or 14 of its 40 pages, so without a bound 213 pages would stay open.
  // That is far above 64, so some openings must be refused.
  constexpr int kRounds = 40;
  std::atomic<int> refused{0};
  std::atomic<bool> stop{false};
  std::thread sweeper([&] {
    while (!stop.load()) pages->ExpireUISessions(false);
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      std::vector<std::string> mine;
      for (int round = 0; round < kRounds; ++round) {
        Result<UISession> page = pages->OpenUI("acme.pages");
        if (!page.ok()) {
          ++refused;
          continue;
        }
        // The session is fresh and its plug-in ready, so the concurrent sweep must not have
        // removed it.
        EXPECT_TRUE(pages->UIAsset(page->id, "ui/index.js").ok());
        EXPECT_TRUE(pages->TouchUI("acme.pages", page->id).ok());
        mine.push_back(page->id);
        if ((round + t) % 3 == 0) {
          pages->CloseUI("acme.pages", mine.back());
          mine.pop_back();
        }
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  // The sweeper stops only after the workers are done, so sweeps can overlap all of their work.
  stop.store(true);
  sweeper.join();
  // Checked after the joins because an opening takes its lease before it meets the bound, so the
  // count may briefly be higher.
  EXPECT_LE(plugins->Leases("acme.pages"), static_cast<int>(kMaxPageSessions));
  EXPECT_GT(refused.load(), 0);
  pages->ExpireUISessions(true);
  EXPECT_EQ(plugins->Leases("acme.pages"), 0);
}

}  // namespace
}  // namespace pluvo::service::pluginstore
