#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/platform/fsutil/fsutil_test_util.h"
#include "services/server/internal/service/assetlayout/library_layout.h"

namespace pluvo::service::assetlayout {
namespace {

namespace testutil = platform::fsutil::testutil;

class LibraryLayoutConcurrencyTest : public testutil::TempDirTest {};

// Start-up and the stdio MCP commands may lay the same library out at once: every caller
// gets the one layout, and exactly one file is written.
TEST_F(LibraryLayoutConcurrencyTest, ConcurrentCallersAgree) {
  constexpr int kThreads = 8;
  std::vector<Result<LibraryLayout>> results(kThreads, Error("not run"));
  std::atomic<bool> go{false};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        results[i] = EnsureLibraryLayout(Path("library"), Path("meta"), kScopeWorkspace);
      });
    }
    go.store(true);
  }
  for (const Result<LibraryLayout>& r : results) {
    PLUVO_ASSERT_OK(r);
    EXPECT_EQ(*r, *results[0]);
  }
  EXPECT_EQ(testutil::Slurp(Path("meta/library-layout.json")),
            "{\n  \"schemaVersion\": 4,\n  \"scope\": \"workspace\",\n"
            "  \"namingPolicy\": \"stable-english\",\n  \"folders\": []\n}\n");
}

}  // namespace
}  // namespace pluvo::service::assetlayout
