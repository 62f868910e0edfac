// Inspections, refreshes, previews and cleanups from several threads while the
// maintenance loop scans: every answer is whole, and the loop ends with its context.
#include <atomic>
#include <thread>
#include <vector>

#include "packages/base/testing/eventually.h"
#include "services/server/internal/service/storage/storage_test_support.h"

namespace pluvo::service::storage {
namespace {

// Adds nothing to the base fixture; the subclass gives the suite its own name.
class StorageConcurrencyTest : public testing::StorageTest {};

TEST_F(StorageConcurrencyTest, CallersAndTheLoopShareTheCacheAndThePlans) {
  Options options = BaseOptions();
  options.now = nullptr;  // the real clock: threads read it at once
  std::atomic<int> project_count{0};
  // Threads may call this at once, so it reads just the atomic counter and root_. As caller 0
  // counts up, the list goes through one, two and no roots: 1 % 3 = 1, 2 % 3 = 2, 3 % 3 = 0.
  options.project_roots = [&] {
    std::vector<std::string> roots;
    for (int i = 0; i < project_count.load() % 3; ++i) {
      roots.push_back(root_ + "/projects/p" + std::to_string(i));
    }
    return Result<std::vector<std::string>>(roots);
  };
  auto service = NewService(options);
  for (int i = 0; i < 40; ++i) {
    WriteFile(paths_.MediaPosterCacheDir() + "/a" + std::to_string(i) + ".poster.jpg", 10);
    WriteFile(root_ + "/projects/p" + std::to_string(i % 3) + "/f" + std::to_string(i), 5);
  }
  auto [loop_ctx, stop] = WithCancel(ctx_);
  std::thread loop([&, c = loop_ctx] { service->Run(c); });

  std::atomic<int> bad{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        if (t == 0) project_count.fetch_add(1);
        Result<Inventory> inv = service->Inspect(ctx_, i % 2 == 0);
        // The category count must stay 7 however many project roots the callback returned for that
        // scan.
        if (!inv.ok() || inv->categories.size() != 7) bad.fetch_add(1);
        if (t == 1) {
          Result<Preview> plan = service->Preview(ctx_, {"media-posters"});
          // A refused Preview is not counted as bad, but a plan that was handed out must be
          // accepted by Clean.
          if (plan.ok() && !service->Clean(ctx_, plan->id).ok()) bad.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& c : callers) c.join();
  EXPECT_EQ(bad.load(), 0);
  PLUVO_EXPECT_EVENTUALLY(!service->Inspect(ctx_)->refreshing);
  stop();
  loop.join();
  // ctx_ itself is still live here; the failure has to come from the service, whose loop has
  // ended.
  EXPECT_FALSE(service->Inspect(ctx_).ok());
}

}  // namespace
}  // namespace pluvo::service::storage
