/*
 * Runs a separate owner process on a temporary workspace, kills it once it reports two executions
 * in flight, then opens the same database and lock in this process and starts a runtime over them.
 * The package directory is shared by both processes, so its submission log spans the crash and
 * shows whether recovery submitted anything again. The execution with a receipt is expected to
 * finish, the one without to stay unresolved.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include "packages/base/subprocess.h"
#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/sqldb/testing/temp_dir.h"
#include "services/server/internal/repository/generationplugins/store.h"
#include "services/server/internal/repository/schema_create.h"
#include "services/server/internal/repository/sqlite_open.h"
#include "services/server/internal/service/generationplugins/fake_studio_package.h"
#include "services/server/internal/service/generationplugins/runtime.h"

namespace pluvo::service::generationplugins {
namespace {

// Passes on just these four variables, and skips those that are unset, because building a string
// from a null getenv result is undefined.
std::vector<std::string> OwnerEnvironment() {
  std::vector<std::string> env;
  for (const char* name : {"PATH", "HOME", "TMPDIR", "LANG"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

// A process owning the workspace's executions dies by SIGKILL with A running (its receipt
// stored) and B inside its submission; the next owner takes the lock and recovers both.
TEST(CrashRecoveryTest, AKilledOwnersExecutionsRecoverWithoutASecondSubmission) {
  sqldb::testing::TempDir workspace;
  testing::FakeStudioPackage package;
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(90));
  Result<std::unique_ptr<Subprocess>> owner =
      Subprocess::Start(ctx, {.path = PLUVO_GENERATIONPLUGINS_CRASHOWNER,
                              .args = {workspace.path(), package.dir()},
                              .env = OwnerEnvironment(),
                              .stderr_fd = 2});
  PLUVO_ASSERT_OK(owner);
  Result<std::optional<std::string>> line = (*owner)->ReadLine(256);
  PLUVO_ASSERT_OK(line);
  // If the owner fails during its setup it exits without this line, and the placeholder makes that
  // visible in the assertion.
  ASSERT_EQ(line->value_or("<end of output>"), "ready");
  // SIGKILL cannot be caught, so no destructor or Close runs in the owner and its state stays as
  // it was at that moment.
  ASSERT_EQ(::kill((*owner)->pid(), SIGKILL), 0);
  (*owner)->Close();
  cancel();

  auto db = repository::OpenSQLite(Context(), workspace.path() + "/app.db");
  PLUVO_ASSERT_OK(db);
  auto store = repository::generationplugins::Store::Open(
      *db, workspace.path() + "/.quorvel-pluvo/generation-plugins.lock");
  PLUVO_ASSERT_OK(store);  // the dead owner's lock went with it
  Result<generationengine::Plugin> plugin = package.Plugin();
  PLUVO_ASSERT_OK(plugin);
  auto runtime = Runtime::NewDurable(*store, [store = *store] { return store->Close(); },
                                     std::chrono::milliseconds(20), {*plugin});
  PLUVO_ASSERT_OK(runtime);
  Runtime& rt = **runtime;
  PLUVO_ASSERT_OK(rt.Start(Context()));

  Result<generationengine::tasks::Task> b = rt.Execution(Context(), "exec-b");
  PLUVO_ASSERT_OK(b);
  // B was cut off before a receipt was stored, so the host cannot tell whether the provider
  // accepted it. It is marked unknown and keeps its slot instead of being submitted again.
  EXPECT_EQ(b->status, "unknown");
  EXPECT_TRUE(b->slot_held);
  EXPECT_EQ(b->issue, "submission_receipt_missing");

  package.Touch("release");
  ASSERT_TRUE(testsupport::Eventually([&] {
    Result<generationengine::tasks::Task> a = rt.Execution(Context(), "exec-a");
    return a.ok() && a->status == "completed";
  }));
  Result<generationengine::tasks::Task> a = rt.Execution(Context(), "exec-a");
  PLUVO_ASSERT_OK(a);
  ASSERT_TRUE(a->result.has_value());
  EXPECT_EQ(a->result->assets.size(), 1u);
  // One entry per prompt, both written while the first owner lived; a resubmission by the new
  // runtime would add a third.
  EXPECT_EQ(package.Submissions(), (std::vector<std::string>{"first", "second"}));

  // B is read again after A has completed, to show that continued polling neither resolves it nor
  // frees its slot.
  b = rt.Execution(Context(), "exec-b");
  PLUVO_ASSERT_OK(b);
  EXPECT_EQ(b->status, "unknown");
  EXPECT_TRUE(b->slot_held);
  package.Touch("release-stall");
  PLUVO_EXPECT_OK(rt.Close(Context()));
  PLUVO_EXPECT_OK((*db)->Close());
}

}  // namespace
}  // namespace pluvo::service::generationplugins
