/*
 * Drives one plug-in service from several threads: concurrent installs of the same archive must
 * activate it once, and repeated leases must all be granted. Each test binds an activation
 * callback before starting threads, and the closing brace around the jthread vector joins them
 * before results are checked.
 */
#include <atomic>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "services/server/internal/service/modelplugins/package_fixtures.h"
#include "services/server/internal/service/modelplugins/service.h"

namespace pluvo::service::modelplugins {
namespace {

TEST(ConcurrencyTest, ConcurrentInstallsOfOneArchivePublishItOnce) {
  testsupport::TempDir dir;
  std::unique_ptr<Service> service = NewRegistry(dir.path(), "", false, {});
  // Atomic because the callback may run on whichever thread installs.
  std::atomic<int> activations = 0;
  PLUVO_ASSERT_OK(service->Bind([&](const Installation& record) {
    if (record.manifest.id == "local.echo") ++activations;
    return Error();
  }));
  const std::string zip = testing::WriteZip(testing::LocalEchoEntries());
  constexpr int kThreads = 6;
  // Sized up front, so each thread writes only its own element; the prefilled error makes a result
  // that was never stored fail the check below.
  std::vector<Result<Installation>> results(kThreads, Error("not run"));
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] { results[i] = service->InstallLocal(zip, true); });
    }
  }
  for (const Result<Installation>& result : results) {
    PLUVO_ASSERT_OK(result.error());
    // Equal times show that the other installs answered the same record instead of publishing
    // again.
    EXPECT_EQ(result->installed_at, results[0]->installed_at);
    EXPECT_EQ(result->state, "ready");
  }
  EXPECT_EQ(activations.load(), 1);
}

TEST(ConcurrencyTest, LeasesTakenAndReleasedFromManyThreads) {
  testsupport::TempDir dir;
  std::unique_ptr<Service> service = NewRegistry(dir.path(), "", false, {});
  PLUVO_ASSERT_OK(service->Bind([](const Installation&) { return Error(); }));
  std::atomic<int> failures = 0;
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        for (int n = 0; n < 200; ++n) {
          Result<Release> lease = service->AcquireAgentService("account-bridge@1");
          // Counted rather than asserted, since a fatal assertion would leave only this lambda; 4
          // threads of 200 rounds make 800 leases.
          if (!lease.ok()) {
            ++failures;
            continue;
          }
          (*lease)();
          (*lease)();  // a second call releases nothing more
          service->List();
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace pluvo::service::modelplugins
