/*
 * Drives the package queue through a LifecycleHarness, most tests seeding the package directory as
 * an earlier run would have left it. Work enters by QueueOperation or QueueLocal, or is found by
 * the recovery pass, and runs on a worker after Start, so results are polled with Eventually
 * rather than read at once. What the view would see comes from ListOperations; the harness adds
 * the recorded mode, the retained backups and the retirements requested. The last test needs no
 * service and maps errors straight to reason codes.
 */
#include <filesystem>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "packages/base/format.h"
#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/generationengine/pluginrpc/errors.h"
#include "services/server/internal/service/pluginstore/errors.h"
#include "services/server/internal/service/pluginstore/lifecycle_fixtures.h"

namespace pluvo::service::pluginstore {
namespace {

namespace fs = std::filesystem;
using testing::kEchoID;
using testing::LifecycleHarness;

// Expected for two refusals below: a request made before Start, and one naming another version
// than the operation already queued for the same plug-in.
constexpr char kLifecycleChanged[] = "plugin lifecycle changed; refresh before retrying";
constexpr char kOfficialID[] = "quorvel.demo";

// An Error converts to true when it holds a failure, so an unexpected success shows up as "(no
// error)" in the comparison.
std::string QueueMessage(const Error& err) { return err ? err.Message() : "(no error)"; }

// An official plug-in's lifecycle record, as an earlier run left it.
void SeedOfficial(const std::string& root) {
  // Only the lifecycle record is written, without package files; the echo manifest is borrowed
  // under another id.
  generationengine::pluginrpc::Manifest manifest = testing::LocalEchoManifest();
  manifest.id = kOfficialID;
  testing::WriteText(root + "/.state/quorvel.demo.json",
                     testing::Encoded(testing::StateRecord(manifest, "official", "enabled")));
}

// Takes a fresh snapshot on each call. Indexing the result with an id that has no operation yields
// a default one with an empty state, so a polling condition simply stays false until the operation
// appears.
std::map<std::string, PluginOperation> OperationsByID(Service& service) {
  std::map<std::string, PluginOperation> out;
  for (const PluginOperation& op : service.ListOperations()) out[op.plugin_id] = op;
  return out;
}

// Finds staged archives by their name prefix directly in the package root, so a leftover from a
// refused or finished import is visible to the tests.
std::vector<std::string> StagedImports(const std::string& root) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(root)) {
    std::string name = entry.path().filename();
    if (name.starts_with(".queued-import-")) names.push_back(name);
  }
  return names;
}

TEST(PackageQueueTest, OperationsQueueBehindAWaitingDisableInArrivalOrder) {
  LifecycleHarness h("", SeedOfficial);
  PLUVO_ASSERT_OK(h.InstallEcho());
  Service& service = h.service();
  EXPECT_EQ(QueueMessage(service.QueueOperation(kEchoID, "", "disable").error()),
            kLifecycleChanged);  // before Start
  service.Start();

  // A held lease keeps the disable waiting, so everything after it stays queued.
  Result<Release> lease = service.Acquire(kEchoID);
  PLUVO_ASSERT_OK(lease.error());
  PLUVO_ASSERT_OK(service.QueueOperation(kEchoID, "", "disable").error());
  // The state must be reached before the next request. If the worker were not yet held up by echo,
  // the update could start at once and its position would not be 1.
  ASSERT_TRUE(
      testsupport::Eventually([&] { return OperationsByID(service)[kEchoID].state == "waiting"; }));

  Result<PluginOperation> update = service.QueueOperation(kOfficialID, "2.0.0", "update");
  PLUVO_ASSERT_OK(update.error());
  EXPECT_EQ(update->state, "queued");
  EXPECT_EQ(update->position, 1);
  // Repeating the same id, action and version succeeds without taking a second place: the position
  // stays 1, and the built-in queued later gets 2, not 3.
  Result<PluginOperation> again = service.QueueOperation(kOfficialID, "2.0.0", "update");
  PLUVO_ASSERT_OK(again.error());
  EXPECT_EQ(again->position, 1);
  EXPECT_EQ(QueueMessage(service.QueueOperation(kOfficialID, "3.0.0", "update").error()),
            kLifecycleChanged);

  const std::string builtin(kBuiltinQuorvelID);
  // These two requests are refused when queued, not when run, so neither takes up a place in the
  // queue.
  EXPECT_EQ(QueueMessage(service.QueueOperation(builtin, "", "uninstall").error()),
            QueueMessage(ErrBuiltinIdentity()));
  EXPECT_EQ(QueueMessage(service.QueueOperation(builtin, "", "frobnicate").error()),
            "plugin package verification failed");
  PLUVO_ASSERT_OK(service.QueueOperation(builtin, "", "disable").error());

  std::map<std::string, PluginOperation> ops = OperationsByID(service);
  // The waiting operation has left the queue and reports 0, which is why the count starts at 1
  // with the first operation behind it.
  EXPECT_EQ(ops[kEchoID].position, 0);
  EXPECT_EQ(ops[kOfficialID].position, 1);
  EXPECT_EQ(ops[builtin].position, 2);
  // The new mode is already recorded while the lease is still held; only the retirement is
  // outstanding.
  EXPECT_EQ(h.Mode(kEchoID), "disabled");

  (*lease)();
  // The built-in was queued last, so once it has finished the two operations ahead of it have
  // finished as well.
  ASSERT_TRUE(testsupport::Eventually([&] { return OperationsByID(service)[builtin].Finished(); }));
  ops = OperationsByID(service);
  EXPECT_EQ(ops[kEchoID].state, "completed");
  // A failed operation does not stop the queue: the built-in behind it still completes.
  EXPECT_EQ(ops[kOfficialID].state, "failed");
  EXPECT_EQ(ops[kOfficialID].reason, "model_plugin_catalog_unavailable");
  EXPECT_EQ(ops[builtin].state, "completed");
  EXPECT_EQ(h.Mode(builtin), "disabled");
  // Each call is logged as id:mode. The failed update retires nothing, so only the two disables
  // appear, in queue order.
  EXPECT_THAT(h.RetireCalls(),
              ::testing::ElementsAre("local.echo:disabled", "quorvel.quorvel:disabled"));
}

TEST(PackageQueueTest, ImportsAreStagedUntilTheWorkerInstallsThem) {
  LifecycleHarness h;
  Service& service = h.service();
  service.Start();
  // Dropping the first entry leaves a readable zip without its manifest, which QueueLocal refuses
  // before anything is queued.
  std::vector<testing::ZipEntry> no_manifest = testing::LocalEchoEntries();
  no_manifest.erase(no_manifest.begin());
  EXPECT_TRUE(service.QueueLocal(testing::WriteZip(no_manifest), true).error());
  // The archive itself is good, as the same entries are accepted below; only the false argument
  // makes the call fail.
  EXPECT_EQ(QueueMessage(
                service.QueueLocal(testing::WriteZip(testing::LocalEchoEntries()), false).error()),
            "plugin package verification failed");
  EXPECT_EQ(QueueMessage(service.QueueLocal("not a zip", true).error()),
            "plugin package verification failed");
  // None of the three refusals may leave a staged archive behind.
  EXPECT_THAT(StagedImports(h.Root()), ::testing::IsEmpty());

  Result<PluginOperation> queued =
      service.QueueLocal(testing::WriteZip(testing::LocalEchoEntries()), true);
  PLUVO_ASSERT_OK(queued.error());
  // The call passes neither id nor version, so both have to come from the manifest inside the
  // archive.
  EXPECT_EQ(queued->plugin_id, kEchoID);
  EXPECT_EQ(queued->version, "1.0.0");
  EXPECT_EQ(queued->action, "import");
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return OperationsByID(service)[kEchoID].state == "completed"; }));
  EXPECT_TRUE(service.Installed(kEchoID));
  EXPECT_THAT(StagedImports(h.Root()), ::testing::IsEmpty());
}

// The echo package with a lifecycle record in the given mode, as an earlier run left it.
std::function<void(const std::string&)> SeedEcho(std::string mode) {
  // The mode is captured by value because the returned function runs after SeedEcho has returned,
  // when its parameter no longer exists.
  return [mode](const std::string& root) {
    testing::WriteText(
        root + "/.state/local.echo.json",
        testing::Encoded(testing::StateRecord(testing::LocalEchoManifest(), "local", mode)));
    for (const testing::ZipEntry& entry : testing::LocalEchoEntries()) {
      if (entry.type == testing::ZipEntry::Type::kFile) {
        testing::WriteText(root + "/local.echo/" + entry.name, entry.data);
      }
    }
    // An empty object is enough here: LoadStateRecord reads this file only for a record in mode
    // "uninstalled", and the tests seed "removing" and "disabled".
    testing::WriteText(root + "/local.echo/installation.json", "{}");
    // Gives the owner read, write and execute permission; without the execute bit the file could
    // not be started as a program.
    fs::permissions(root + "/local.echo/bin/echo", fs::perms::owner_all);
  };
}

// Records that still demand a retirement at start-up are drained before queued work.
TEST(PackageQueueTest, RecoveryPassFinishesARemovalLeftByAnEarlierRun) {
  // Nothing is queued in this test, so Start alone has to carry the removal through to
  // "uninstalled".
  LifecycleHarness h("", SeedEcho("removing"));
  h.service().Start();
  ASSERT_TRUE(testsupport::Eventually([&] { return h.Mode(kEchoID) == "uninstalled"; }))
      << h.Mode(kEchoID);
  EXPECT_EQ(h.Retained().size(), 1u);
  // A recovery that succeeds leaves no operation in the list, unlike the failing one in the next
  // test.
  EXPECT_THAT(h.service().ListOperations(), ::testing::IsEmpty());
}

// A retirement the recovery pass cannot finish shows as a failed operation of its action
// and is left alone until the user asks again; queued work still runs.
TEST(PackageQueueTest, RecoveryPassReportsARetirementItCannotFinish) {
  LifecycleHarness h("", SeedEcho("disabled"));
  // The refusal has to be set before Start, since the recovery pass may ask for the retirement
  // right away.
  h.SetRetireAnswer(false, Error("host busy elsewhere"));
  h.service().Start();
  auto echo_op = [&] { return OperationsByID(h.service())[kEchoID]; };
  ASSERT_TRUE(testsupport::Eventually([&] { return echo_op().Finished(); }));
  EXPECT_EQ(echo_op().action, "disable");
  EXPECT_EQ(echo_op().state, "failed");
  // The error text matches no known error, so the general reason code is reported.
  EXPECT_EQ(echo_op().reason, "model_plugin_operation_failed");
  EXPECT_EQ(h.service().Lookup(kEchoID)->state, "failed");

  const std::string builtin(kBuiltinQuorvelID);
  h.SetRetireAnswer(true);
  PLUVO_ASSERT_OK(h.service().QueueOperation(builtin, "", "disable").error());
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return OperationsByID(h.service())[builtin].state == "completed"; }));
  // Retirement would succeed by now, yet echo appears only once: the recovery pass did not try it
  // again by itself.
  EXPECT_THAT(h.RetireCalls(),
              ::testing::ElementsAre("local.echo:disabled", "quorvel.quorvel:disabled"));

  // Activating it again is the user's retry.
  PLUVO_ASSERT_OK(h.service().QueueOperation(kEchoID, "", "activate").error());
  ASSERT_TRUE(testsupport::Eventually([&] { return echo_op().state == "completed"; }));
  EXPECT_TRUE(h.service().Installed(kEchoID));
}

TEST(PackageQueueTest, FailureReasons) {
  // Where an error wraps two others, as in the first and third cases, the expected code shows
  // which one decides. The last case is a plain Error with the message that refused packages show
  // above, and still gets the general code: errors are recognised by identity, not by text.
  struct Case {
    Error err;
    std::string_view want;
  } cases[] = {
      {Errorf("%w: %w", ErrCatalogUnavailable(), ErrSourceUnavailable()),
       "model_plugin_catalog_unavailable"},
      {ErrVersionNotFound(), "model_plugin_version_unavailable"},
      {Errorf("%w: %w", ErrDownloadFailed(), ErrHTTPSRequired()), "model_plugin_download_failed"},
      {Errorf("install: %w", ErrVerificationFailed()), "model_plugin_package_invalid"},
      {generationengine::pluginrpc::ErrUnsupportedHost(), "model_plugin_host_incompatible"},
      {ErrUpdateIncompatible(), "model_plugin_update_incompatible"},
      {ErrBackupUnavailable(), "model_plugin_backup_unavailable"},
      {ErrRetainedDataConflict(), "model_plugin_retained_data_conflict"},
      {ErrActivationFailed(), "model_plugin_activation_failed"},
      {ErrRetirementFailed(), "model_plugin_operation_failed"},
      {Error("plugin package verification failed"), "model_plugin_operation_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.Message());
    EXPECT_EQ(OperationFailureReason(c.err), c.want);
  }
}

}  // namespace
}  // namespace pluvo::service::pluginstore
