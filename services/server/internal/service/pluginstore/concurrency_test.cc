/*
 * Drives one Service from several threads to check that installs, leases and retirement hold
 * together under contention. Each test binds a host callback before using the service, starts its
 * workers in an inner block and lets the jthread destructors join them there. Counters shared with
 * callbacks or workers are atomic, and final results are checked after the join.
 */
#include <atomic>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "services/server/internal/service/pluginstore/lifecycle_fixtures.h"
#include "services/server/internal/service/pluginstore/package_fixtures.h"
#include "services/server/internal/service/pluginstore/service.h"

namespace pluvo::service::pluginstore {
namespace {

TEST(ConcurrencyTest, ConcurrentInstallsOfOneArchivePublishItOnce) {
  testsupport::TempDir dir;
  std::unique_ptr<Service> service = NewRegistry(dir.path(), "", false, {});
  std::atomic<int> activations = 0;
  PLUVO_ASSERT_OK(service->Bind([&](const Installation& record) {
    // Counts only the archive under test, so an activation of some other plug-in would not disturb
    // the total.
    if (record.manifest.id == "local.echo") ++activations;
    return Error();
  }));
  const std::string zip = testing::WriteZip(testing::LocalEchoEntries());
  constexpr int kThreads = 6;
  // Sized up front so each thread writes its own element without reallocation. The preset error
  // makes a slot that was never written fail the check below.
  std::vector<Result<Installation>> results(kThreads, Error("not run"));
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] { results[i] = service->InstallLocal(zip, true); });
    }
  }
  for (const Result<Installation>& result : results) {
    PLUVO_ASSERT_OK(result.error());
    // Equal install times show that all six calls report the same installation.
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
          // Four threads with 200 rounds each make 800 attempts, and none may be refused.
          Result<Release> lease = service->AcquireAgentService("account-bridge@1");
          if (!lease.ok()) {
            ++failures;
            continue;
          }
          (*lease)();
          (*lease)();  // a second call releases nothing more
          // Reads the plug-in list while other threads change lease counts.
          service->List();
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
}

// Leases taken and given back from many threads while a queued disable waits: the host is
// asked to retire the plug-in only once no lease is held.
TEST(ConcurrencyTest, RetirementNeverOverlapsAHeldLease) {
  testsupport::TempDir dir;
  std::unique_ptr<Service> service = NewRegistry(dir.path(), "", false, {});
  PLUVO_ASSERT_OK(service->Bind([](const Installation&) { return Error(); }));
  std::atomic<int> held = 0;
  std::atomic<int> overlapping = 0;
  std::atomic<int> retirements = 0;
  // The callback samples held at the moment of retirement; returning true lets the queued disable
  // go on.
  service->BindRetirement([&](const Context&, const Installation&) -> Result<bool> {
    if (held.load() != 0) ++overlapping;
    ++retirements;
    return true;
  });
  PLUVO_ASSERT_OK(
      service->InstallLocal(testing::WriteZip(testing::LocalEchoEntries()), true).error());
  service->Start();
  std::atomic<bool> stop = false;
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        while (!stop.load()) {
          // Even threads take ordinary leases and odd ones continuation leases, so both kinds
          // compete with the disable.
          Result<Release> lease = i % 2 == 0 ? service->Acquire(testing::kEchoID)
                                             : service->AcquireContinuation(testing::kEchoID);
          // A refusal is expected here once the disable takes hold, so the worker tries again
          // instead of counting a failure.
          if (!lease.ok()) continue;
          // Raised after the lease is granted and lowered before it is given back, so a nonzero
          // value means a lease really is held.
          ++held;
          --held;
          (*lease)();
        }
      });
    }
    PLUVO_ASSERT_OK(service->QueueOperation(testing::kEchoID, "", "disable").error());
    EXPECT_TRUE(testsupport::Eventually([&] {
      std::vector<PluginOperation> ops = service->ListOperations();
      return ops.size() == 1 && ops[0].Finished();
    }));
    // The workers loop until this is set, and the end of the block waits for them.
    stop = true;
  }
  EXPECT_EQ(service->ListOperations()[0].state, "completed");
  // Without this check, zero overlaps would also be the result if the callback had never run.
  EXPECT_GE(retirements.load(), 1);
  EXPECT_EQ(overlapping.load(), 0);
}

}  // namespace
}  // namespace pluvo::service::pluginstore
