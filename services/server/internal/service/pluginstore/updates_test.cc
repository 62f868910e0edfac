/*
 * Updates a small plug-in from one version to the next through a real package manager on a
 * temporary directory. The harness installs, queues and drains, or starts a new manager over the
 * same files, and the tests then compare the stored record, the live package and the retained old
 * one. Interrupted updates are made in two ways: by laying out the files as a dead process would
 * leave them, and by running this test binary again as a child that kills itself at a checkpoint.
 * Lease, disabled, unsupported and failed cases complete the set.
 */
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "packages/base/subprocess.h"
#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "services/server/internal/service/pluginstore/errors.h"
#include "services/server/internal/service/pluginstore/package_fixtures.h"
#include "services/server/internal/service/pluginstore/service.h"

namespace pluvo::service::pluginstore {
namespace {

namespace fs = std::filesystem;
namespace rpc = generationengine::pluginrpc;

constexpr char kUpdateID[] = "local.echo";

// Gives a text for success too, since an empty error has no message to compare.
std::string UpdateMessage(const Error& err) { return err ? err.Message() : "(no error)"; }

// Changes nothing but the version, so two archives made from it count as releases of the same
// plug-in.
rpc::Manifest EchoVersion(const std::string& version) {
  rpc::Manifest m = testing::LocalEchoManifest();
  m.version = version;
  return m;
}

std::string EchoZip(const std::string& version) {
  return testing::WriteZip(testing::EntriesWithManifest(EchoVersion(version)));
}

// A package manager over one workspace that can be started again over the same files, as
// after a crash: every instance retires at once and activates without error.
class UpdateHarness {
 public:
  UpdateHarness() { Restart(); }

  void Restart() {
    // The old manager is closed and destroyed before the new one is made, so two of them never
    // work on the same files.
    if (service_) service_->Close(Context::Background()).Ignore();
    service_.reset();
    service_ = NewRegistry(dir_.path(), "", false, {});
    // Records versions in a list that outlives restarts, so a test sees the activations of every
    // manager the harness has run.
    Error bound = service_->Bind([this](const Installation& record) {
      if (record.manifest.id == kUpdateID) activated_.push_back(record.manifest.version);
      return Error();
    });
    EXPECT_FALSE(bound) << bound.Message();
    // Agrees to retire at once, which leaves leases as the only thing an update waits for. A test
    // can bind another callback later to play a host that refuses.
    service_->BindRetirement(
        [](const Context&, const Installation&) -> Result<bool> { return true; });
  }

  Service& service() { return *service_; }
  std::string Root() const { return dir_.Join(".quorvel-pluvo/model-plugins"); }
  std::string Live() const { return Root() + "/local.echo"; }
  // An unknown plug-in gives an empty record, so a test fails on a compared field and not on an
  // empty optional.
  Installation Record() const { return service_->Lookup(kUpdateID).value_or(Installation{}); }
  // Reads the manifest from the live directory and not from the record, because the two differ
  // while an update is queued.
  std::string LiveVersion() const {
    Result<rpc::Manifest> m = rpc::ParseManifest(testing::ReadText(Live() + "/manifest.json"));
    return m.ok() ? m->version : "(none)";
  }
  // Drain is called with the plug-in's lock held. The result is stored first so that the lock is
  // released on success and on failure alike.
  Result<bool> DrainOnce() {
    Release unlock = service_->LockPlugin(kUpdateID);
    Result<bool> step = service_->Drain(Context::Background(), kUpdateID);
    unlock();
    return step;
  }
  const std::vector<std::string>& activated() const { return activated_; }
  std::string Workspace() const { return dir_.path(); }

 private:
  // The service is declared last and so destroyed first, while the list its callback appends to
  // and the directory it works in still exist.
  testsupport::TempDir dir_;
  std::vector<std::string> activated_;
  std::unique_ptr<Service> service_;
};

// An installed 1.0.0 with a file the plug-in wrote, and a queued update to 2.0.0.
void QueueEchoUpdate(UpdateHarness& h) {
  PLUVO_ASSERT_OK(h.service().InstallLocal(EchoZip("1.0.0"), true).error());
  // This file is in no archive, so it can reach the new package only if the update carries the
  // plug-in's data over.
  testing::WriteText(h.Live() + "/data/settings.json", "{\"kept\":true}");
  Result<Installation> queued = h.service().InstallLocal(EchoZip("2.0.0"), true);
  // A failed assertion returns from this helper alone; the calling test goes on and reports its
  // own failures.
  PLUVO_ASSERT_OK(queued.error());
  EXPECT_EQ(queued->mode, "updating");
}

void ExpectFinished(const UpdateHarness& h) {
  Installation record = h.Record();
  EXPECT_EQ(record.mode, "enabled");
  EXPECT_EQ(record.state, "ready");
  EXPECT_EQ(record.manifest.version, "2.0.0");
  EXPECT_TRUE(record.update_directory.empty());
  EXPECT_TRUE(record.update_version.empty());
  EXPECT_TRUE(record.retained_directory.empty());
  EXPECT_EQ(h.LiveVersion(), "2.0.0");
  EXPECT_EQ(testing::ReadText(h.Live() + "/data/settings.json"), "{\"kept\":true}");
  const std::string saved = testing::ReadText(h.Root() + "/.state/local.echo.json");
  // Searches the whole saved text: the update fields have to be left out of the encoding once they
  // are cleared, because an empty field would still contain the word.
  EXPECT_THAT(saved, ::testing::Not(::testing::HasSubstr("update")));
}

TEST(PackageUpdateTest, StagedUpdateWaitsForTheLastLeaseThenReplacesThePackage) {
  UpdateHarness h;
  QueueEchoUpdate(h);
  const Installation queued = h.Record();
  EXPECT_EQ(queued.state, "updating");
  EXPECT_EQ(queued.update_version, "2.0.0");
  EXPECT_TRUE(
      std::regex_match(queued.update_directory, std::regex(R"(\.updates/local\.echo-[0-9a-f]+)")))
      << queued.update_directory;
  EXPECT_TRUE(std::regex_match(queued.retained_directory,
                               std::regex(R"(\.retained/local\.echo-update-\d+)")))
      << queued.retained_directory;
  const std::string work = h.Root() + "/" + queued.update_directory;
  EXPECT_TRUE(fs::is_regular_file(work + "/previous.json"));
  EXPECT_TRUE(fs::is_regular_file(work + "/next.json"));
  EXPECT_TRUE(fs::is_regular_file(work + "/package/manifest.json"));
  // The staged record differs from the live one until the end: it is "pending" with the new
  // version, but it keeps the installation time of the old package.
  Installation next = DecodeInstallation(testing::ReadText(work + "/next.json")).value();
  EXPECT_EQ(next.manifest.version, "2.0.0");
  EXPECT_EQ(next.state, "pending");
  EXPECT_EQ(next.installed_at, queued.installed_at);
  Installation saved =
      DecodeInstallation(testing::ReadText(h.Root() + "/.state/local.echo.json")).value();
  EXPECT_EQ(saved.mode, "updating");
  EXPECT_EQ(saved.state, "updating");
  EXPECT_EQ(h.LiveVersion(), "1.0.0");  // the old package serves running calls

  // While the update is queued, new work is turned away but a continuation of running work still
  // gets a lease. That lease is what holds the update back below.
  EXPECT_TRUE(Is(h.service().Acquire(kUpdateID).error(), ErrInstallFirst()));
  Result<Release> lease = h.service().AcquireContinuation(kUpdateID);
  PLUVO_ASSERT_OK(lease.error());
  // Started after the lease is taken, so the background work cannot finish the update before the
  // checks that expect it to be waiting.
  h.service().Start();
  // A further update is refused while one is queued, and the refused one leaves the record as it
  // was.
  EXPECT_EQ(UpdateMessage(h.service().QueueLocal(EchoZip("3.0.0"), true).error()),
            "plugin lifecycle changed; refresh before retrying");
  EXPECT_EQ(h.Record().mode, "updating");

  (*lease)();
  // The record turns "enabled" when the new package is published, before it is activated:
  // the update has finished only once the activated package reads "ready".
  ASSERT_TRUE(testsupport::Eventually([&] {
    // Takes one copy per poll, so mode and state come from the same moment.
    const Installation record = h.Record();
    return record.mode == "enabled" && record.state == "ready";
  })) << h.Record().mode
      << " " << h.Record().state;
  ExpectFinished(h);
  EXPECT_TRUE(fs::exists(h.Root() + "/" + queued.retained_directory + "/installation.json"));
  Result<rpc::Manifest> old = rpc::ParseManifest(
      testing::ReadText(h.Root() + "/" + queued.retained_directory + "/manifest.json"));
  EXPECT_EQ(old.ok() ? old->version : "(none)", "1.0.0");
  EXPECT_TRUE(fs::exists(work + "/next.json"));  // nothing of an update is deleted
  // The exact list also shows that neither version was activated twice.
  EXPECT_THAT(h.activated(), ::testing::ElementsAre("1.0.0", "2.0.0"));
  PLUVO_EXPECT_OK(h.service().Acquire(kUpdateID).error());
}

TEST(PackageUpdateTest, BindFinishesAnUpdateInterruptedAtEitherStep) {
  struct Case {
    std::string name;
    // Arranges on disk what an update left when the process died.
    std::function<void(const UpdateHarness&, const Installation&)> interrupt;
  };
  // The two cases match the points where FinishUpdate looks at the disk: after the first it must
  // still assemble the new package, after the second it must accept the one it finds.
  const std::vector<Case> cases = {
      {"old package moved aside",
       [](const UpdateHarness& h, const Installation& queued) {
         fs::create_directories(h.Root() + "/.retained");
         fs::rename(h.Live(), h.Root() + "/" + queued.retained_directory);
       }},
      {"new package published",
       [](const UpdateHarness& h, const Installation& queued) {
         const std::string work = h.Root() + "/" + queued.update_directory;
         fs::create_directories(h.Root() + "/.retained");
         fs::rename(h.Live(), h.Root() + "/" + queued.retained_directory);
         // Copied and not moved, because a real update leaves the staged package in its work
         // directory.
         fs::copy(work + "/package", h.Live(), fs::copy_options::recursive);
         fs::copy(h.Root() + "/" + queued.retained_directory + "/data", h.Live() + "/data",
                  fs::copy_options::recursive);
         Installation next = DecodeInstallation(testing::ReadText(work + "/next.json")).value();
         // FinishUpdate accepts a package already in place only if its installation.json matches
         // the pending manifest and digest. Without this file the restart would end in a data
         // conflict.
         testing::WriteText(h.Live() + "/installation.json", testing::Encoded(next));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateHarness h;
    QueueEchoUpdate(h);
    const Installation queued = h.Record();
    c.interrupt(h, queued);
    h.Restart();
    ExpectFinished(h);
    EXPECT_THAT(h.activated(), ::testing::Contains("2.0.0"));
  }
}

// Run only as the helper process of the crash test: finishes the queued update of the
// workspace it is given and dies by SIGKILL at the named point.
TEST(PackageUpdateCrashHelper, DiesAtTheCheckpoint) {
  const char* workspace = std::getenv("PLUVO_UPDATE_CRASH_WORKSPACE");
  const char* point = std::getenv("PLUVO_UPDATE_CRASH_POINT");
  // In an ordinary run of the whole binary the variables are unset and the test is skipped;
  // otherwise it would kill the test process.
  if (workspace == nullptr || point == nullptr) GTEST_SKIP() << "helper process only";
  std::unique_ptr<Service> service = NewRegistry(workspace, "", false, {});
  PLUVO_ASSERT_OK(service->Bind([](const Installation&) { return Error(); }));
  service->BindRetirement([](const Context&, const Installation&) -> Result<bool> { return true; });
  const std::string kill_at = point;
  service->SetUpdateCheckpointForTesting([kill_at](std::string_view at) {
    // SIGKILL cannot be caught, so no destructor or cleanup runs and the disk stays as a crash
    // would leave it.
    if (at == kill_at) ::raise(SIGKILL);
  });
  Release unlock = service->LockPlugin(kUpdateID);
  Result<bool> step = service->Drain(Context::Background(), kUpdateID);
  unlock();
  // Reached only if the update went past the named checkpoint, or failed before it; the message
  // then carries the error.
  ADD_FAILURE() << "the update ran past " << kill_at << ": " << UpdateMessage(step.error());
}

// Starts from an empty environment and passes on a few basic variables. Those that are not set are
// left out, not passed as empty.
std::vector<std::string> HelperEnvironment(const std::string& workspace, const std::string& point) {
  std::vector<std::string> env = {"PLUVO_UPDATE_CRASH_WORKSPACE=" + workspace,
                                  "PLUVO_UPDATE_CRASH_POINT=" + point};
  for (const char* name : {"PATH", "HOME", "TMPDIR", "LANG"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

TEST(PackageUpdateTest, UpdateOfAProcessKilledMidwayFinishesAtTheNextBind) {
  // On Linux this link names the running executable, so the child is the same binary with the same
  // helper test inside.
  const std::string self = fs::read_symlink("/proc/self/exe");
  for (const std::string point : {"moved", "published"}) {
    SCOPED_TRACE(point);
    UpdateHarness h;
    QueueEchoUpdate(h);
    const Installation queued = h.Record();
    // The parent lets go of the workspace before the child opens it.
    PLUVO_ASSERT_OK(h.service().Close(Context::Background()));

    // Bounds the whole life of the child, so a helper that hangs ends the test and does not block
    // it forever.
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
    Result<std::unique_ptr<Subprocess>> helper = Subprocess::Start(
        ctx, {.path = self,
              .args = {"--gtest_filter=PackageUpdateCrashHelper.DiesAtTheCheckpoint"},
              .env = HelperEnvironment(h.Workspace(), point),
              .stderr_fd = 2});
    PLUVO_ASSERT_OK(helper.error());
    // Reads the output to its end so that the child cannot stall on a full pipe. A line may take
    // up to 65536 bytes.
    for (;;) {
      Result<std::optional<std::string>> line = (*helper)->ReadLine(1 << 16);
      if (!line.ok() || !line->has_value()) break;
    }
    const int status = (*helper)->Close();
    cancel();
    // A child that exits by itself, with whatever code, does not count: the checks below need a
    // death at the checkpoint.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_TRUE(fs::exists(h.Root() + "/" + queued.retained_directory + "/installation.json"));
    // At "moved" the old package is gone and nothing has taken its place; at "published" the new
    // one already stands there.
    EXPECT_EQ(fs::exists(h.Live()), point == "published");

    h.Restart();
    ExpectFinished(h);
  }
}

// Returns an empty archive text if the manifest cannot be parsed, which then shows up as a failed
// installation in the caller.
std::string OfficialEchoVersionZip(const std::string& version) {
  Result<rpc::Manifest> m = rpc::ParseManifest(
      testing::ReadText(std::string(PLUVO_MODELPLUGINS_TESTDATA) + "/official-echo/manifest.json"));
  if (!m.ok()) return "";
  m->version = version;
  return testing::WriteZip(testing::EntriesWithManifest(*m));
}

TEST(PackageUpdateTest, CurrentVersionReplacesAnUnsupportedUninstalledOfficialPackage) {
  UpdateHarness h;
  const std::string id = "quorvel.echo";
  PLUVO_ASSERT_OK(
      h.service()
          .Install(OfficialEchoVersionZip("1.0.0"), kSourceOfficial, nullptr, InstallKind::kNew)
          .error());
  // Lies outside the data directory, so it shows that an update from the unsupported state
  // restores more than data files.
  testing::WriteText(h.Root() + "/quorvel.echo/notes.txt", "written while running");
  PLUVO_ASSERT_OK(h.service().Uninstall(id));
  {
    // The uninstallation has to be drained first, since the record read below must already name
    // the retained directory.
    Release unlock = h.service().LockPlugin(id);
    ASSERT_THAT(h.service().Drain(Context::Background(), id), testsupport::IsOkAndHolds(true));
    unlock();
  }
  Installation uninstalled = *h.service().Lookup(id);
  uninstalled.state = std::string(kStateUnsupported);  // as if this host lost a capability
  PLUVO_ASSERT_OK(h.service().Save(uninstalled));

  const std::string zip = OfficialEchoVersionZip("2.0.0");
  const CatalogEntry entry{.id = id, .version = "2.0.0", .platform = "any", .arch = "any"};
  Result<Installation> queued =
      h.service().Install(zip, kSourceOfficial, &entry, InstallKind::kCurrent);
  PLUVO_ASSERT_OK(queued.error());
  EXPECT_EQ(queued->mode, "updating");
  EXPECT_TRUE(queued->update_from_unsupported);
  // QueueUpdate keeps the directory of the uninstallation. A new name would point to nothing, as
  // there is no live package left to move there.
  EXPECT_EQ(queued->retained_directory, uninstalled.retained_directory);

  // A restart finds the uninstallation's retained package in place and finishes at once.
  h.Restart();
  Installation record = *h.service().Lookup(id);
  EXPECT_EQ(record.mode, "enabled");
  EXPECT_EQ(record.state, "ready");
  EXPECT_EQ(record.manifest.version, "2.0.0");
  EXPECT_FALSE(record.update_from_unsupported);
  EXPECT_EQ(testing::ReadText(h.Root() + "/quorvel.echo/notes.txt"), "written while running");
  // The note is restored as a copy, so the retained package still has its own.
  EXPECT_TRUE(fs::exists(h.Root() + "/" + uninstalled.retained_directory + "/notes.txt"));
}

TEST(PackageUpdateTest, PendingRecordOfAnotherVersionFailsVerification) {
  UpdateHarness h;
  QueueEchoUpdate(h);
  const Installation queued = h.Record();
  const std::string next_path = h.Root() + "/" + queued.update_directory + "/next.json";
  Installation next = DecodeInstallation(testing::ReadText(next_path)).value();
  // Only next.json changes; the stored record still expects "2.0.0", and the two no longer agree.
  next.manifest.version = "3.0.0";
  testing::WriteText(next_path, testing::Encoded(next));

  Result<bool> step = h.DrainOnce();
  EXPECT_EQ(UpdateMessage(step.error()), "plugin package verification failed");
  // The failure is noted in the record, and the old package is still live because the check runs
  // before any file is moved.
  EXPECT_TRUE(h.Record().update_failed);
  EXPECT_EQ(h.LiveVersion(), "1.0.0");
}

TEST(PackageUpdateTest, DisabledPluginStaysDisabledAfterItsUpdate) {
  UpdateHarness h;
  PLUVO_ASSERT_OK(h.service().InstallLocal(EchoZip("1.0.0"), true).error());
  PLUVO_ASSERT_OK(h.service().Disable(kUpdateID));
  // The first drain completes the disabling, so the update is queued from a plug-in that is
  // already "disabled" and takes that mode over.
  EXPECT_THAT(h.DrainOnce(), testsupport::IsOkAndHolds(true));
  PLUVO_ASSERT_OK(h.service().InstallLocal(EchoZip("2.0.0"), true).error());
  EXPECT_THAT(h.DrainOnce(), testsupport::IsOkAndHolds(true));
  Installation record = h.Record();
  EXPECT_EQ(record.mode, "disabled");
  EXPECT_EQ(record.state, "disabled");
  EXPECT_EQ(h.LiveVersion(), "2.0.0");
}

TEST(PackageUpdateTest, RetryOfAFailedLocalUpdateWithTheSameArchive) {
  UpdateHarness h;
  PLUVO_ASSERT_OK(h.service().InstallLocal(EchoZip("1.0.0"), true).error());
  // Takes the place of the harness's callback, so the drain fails before the update can be
  // finished.
  h.service().BindRetirement(
      [](const Context&, const Installation&) -> Result<bool> { return Error("host busy"); });
  PLUVO_ASSERT_OK(h.service().InstallLocal(EchoZip("2.0.0"), true).error());
  EXPECT_FALSE(h.DrainOnce().ok());
  EXPECT_TRUE(h.Record().update_failed);
  // After a failure the plug-in is still bound to the version it was updating to: "3.0.0" is
  // refused, while the archive of "2.0.0" is accepted below and clears the failure mark.
  EXPECT_TRUE(
      Is(h.service().InstallLocal(EchoZip("3.0.0"), true).error(), ErrUpdateIncompatible()));
  Result<Installation> retried = h.service().InstallLocal(EchoZip("2.0.0"), true);
  PLUVO_ASSERT_OK(retried.error());
  EXPECT_FALSE(retried->update_failed);
  EXPECT_EQ(retried->mode, "updating");
}

}  // namespace
}  // namespace pluvo::service::pluginstore
