/*
 * Drives a real package manager over a temporary directory through leases, uninstalling, draining,
 * shutdown and the embedded package. Most tests install the echo package through LifecycleHarness
 * and then either call DrainOnce, which runs one step in the test's own thread, or call Start and
 * poll until the background worker gets there. The harness's retirement callback records each call
 * and gives the answer the test has set, so a test can tell a step that stopped early from one
 * that reached the host.
 */
#include <filesystem>
#include <regex>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/service/pluginstore/errors.h"
#include "services/server/internal/service/pluginstore/lifecycle_fixtures.h"

namespace pluvo::service::pluginstore {
namespace {

namespace fs = std::filesystem;
using testing::kEchoID;
using testing::LifecycleHarness;

constexpr char kInstallFirst[] = "请先安装并启用插件 / Install and enable the plugin first";

// EXPECT_EQ on this text shows the actual message on a mismatch, and a missing error reads as "(no
// error)".
std::string Message(const Error& err) { return err ? err.Message() : "(no error)"; }

TEST(LifecycleLeaseTest, DisabledPluginTakesOnlyContinuationsAndNothingAfterClose) {
  LifecycleHarness h;
  PLUVO_ASSERT_OK(h.InstallEcho());
  // The returned release is dropped without being called, so this lease stays counted; Disable
  // goes through because it does not look at leases.
  PLUVO_ASSERT_OK(h.service().Acquire(kEchoID).error());
  PLUVO_ASSERT_OK(h.service().Disable(kEchoID));
  EXPECT_EQ(Message(h.service().Acquire(kEchoID).error()), kInstallFirst);
  Result<Release> continuation = h.service().AcquireContinuation(kEchoID);
  PLUVO_ASSERT_OK(continuation.error());
  (*continuation)();

  PLUVO_ASSERT_OK(h.service().Close(Context::Background()));
  EXPECT_EQ(Message(h.service().Acquire(kEchoID).error()), kInstallFirst);
  // The mode is still disabled, which would allow a continuation, but AcquireLease refuses
  // everything once the service is closed.
  EXPECT_EQ(Message(h.service().AcquireContinuation(kEchoID).error()), kInstallFirst);
}

// The count goes to 2 with both leases, to 1 on the first release, and stays there on the repeated
// call, so the first drain step must still see a running call.
TEST(LifecycleLeaseTest, ReleaseCalledTwiceCountsOnce) {
  LifecycleHarness h;
  PLUVO_ASSERT_OK(h.InstallEcho());
  Result<Release> first = h.service().Acquire(kEchoID);
  Result<Release> second = h.service().Acquire(kEchoID);
  PLUVO_ASSERT_OK(first.error());
  PLUVO_ASSERT_OK(second.error());
  PLUVO_ASSERT_OK(h.service().Disable(kEchoID));
  (*first)();
  (*first)();  // must not give back the second lease too
  EXPECT_THAT(h.DrainOnce(kEchoID), testsupport::IsOkAndHolds(false));
  // DrainStep checks leases before it asks the host, so no retirement call may have been made yet.
  EXPECT_TRUE(h.RetireCalls().empty());
  (*second)();
  EXPECT_THAT(h.DrainOnce(kEchoID), testsupport::IsOkAndHolds(true));
  // Exactly one call, made with the record already in its disabled mode.
  EXPECT_THAT(h.RetireCalls(), ::testing::ElementsAre("local.echo:disabled"));
  EXPECT_EQ(h.Mode(kEchoID), "disabled");
}

TEST(LifecycleLeaseTest, GenerationAndConnectionLeasesFindTheirPlugin) {
  LifecycleHarness h;
  PLUVO_ASSERT_OK(h.InstallEcho());
  // The echo manifest's descriptor carries this generation id, the same text as the plug-in id.
  PLUVO_EXPECT_OK(h.service().AcquireGeneration("local.echo").error());
  EXPECT_EQ(Message(h.service().AcquireGeneration("other").error()),
            "模型插件未安装或未启用 / Model plugin is not installed or enabled");
  EXPECT_EQ(Message(h.service().AcquireConnection("nobody:conn").error()),
            "模型插件未提供此连接 / No plugin provides this model connection");
}

TEST(LifecycleUninstallTest, RemovalWaitsForTheLastLeaseThenRetainsThePackage) {
  LifecycleHarness h;
  PLUVO_ASSERT_OK(h.InstallEcho());
  h.service().Start();
  Result<Release> lease = h.service().Acquire(kEchoID);
  PLUVO_ASSERT_OK(lease.error());
  PLUVO_ASSERT_OK(h.service().QueueOperation(kEchoID, "", "uninstall").error());
  // Gives "(none)" unless exactly one operation is listed, so a duplicate entry would fail the
  // polls below.
  auto state = [&] {
    std::vector<PluginOperation> ops = h.service().ListOperations();
    return ops.size() == 1 ? ops[0].state : std::string("(none)");
  };
  // The lease taken above holds the operation here; without it the worker could finish before the
  // next checks run.
  ASSERT_TRUE(testsupport::Eventually([&] { return state() == "waiting"; })) << state();
  EXPECT_EQ(h.Mode(kEchoID), "removing");
  // The mode changes as soon as removal is accepted, while the files stay in place for the running
  // call.
  EXPECT_TRUE(fs::exists(h.Root() + "/local.echo/installation.json"));

  (*lease)();
  ASSERT_TRUE(testsupport::Eventually([&] { return state() == "completed"; })) << state();
  std::optional<Installation> record = h.service().Lookup(kEchoID);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->mode, "uninstalled");
  EXPECT_EQ(record->state, "uninstalled");
  // The digits are the nanosecond clock value that RetentionName appends.
  EXPECT_TRUE(
      std::regex_match(record->retained_directory, std::regex(R"(\.retained/local\.echo-\d+)")))
      << record->retained_directory;
  EXPECT_FALSE(fs::exists(h.Root() + "/local.echo"));
  EXPECT_TRUE(fs::exists(h.Root() + "/" + record->retained_directory + "/installation.json"));
  EXPECT_TRUE(fs::exists(h.Root() + "/" + record->retained_directory + "/bin/echo"));
  // Reads the lifecycle record back from disk, as the checks above saw only the copy in memory.
  Result<Installation> saved =
      DecodeInstallation(testing::ReadText(h.Root() + "/.state/local.echo.json"));
  PLUVO_ASSERT_OK(saved.error());
  EXPECT_EQ(saved->mode, "uninstalled");
  EXPECT_EQ(saved->retained_directory, record->retained_directory);
}

TEST(LifecycleUninstallTest, RefusalsAndRepeatedRequests) {
  LifecycleHarness h;
  PLUVO_ASSERT_OK(h.InstallEcho());
  // An id with no record shares its error with an unbound retirement host; the harness has bound
  // one, so here the cause is the id.
  EXPECT_EQ(Message(h.service().Uninstall("local.unknown")), "plugin host is not ready");
  EXPECT_EQ(Message(h.service().Uninstall(std::string(kBuiltinQuorvelID))),
            Message(ErrBuiltinIdentity()));
  PLUVO_ASSERT_OK(h.service().Uninstall(kEchoID));
  PLUVO_ASSERT_OK(h.service().Uninstall(kEchoID));  // already removing: nothing to do
  EXPECT_EQ(h.Mode(kEchoID), "removing");
  // Disabling must not pull a plug-in back out of a removal that has begun.
  EXPECT_EQ(Message(h.service().Disable(kEchoID)), "plugin is not installed");
  // Start was not called, so this one step does the whole removal.
  EXPECT_THAT(h.DrainOnce(kEchoID), testsupport::IsOkAndHolds(true));
  PLUVO_ASSERT_OK(h.service().Uninstall(kEchoID));  // already uninstalled
  EXPECT_EQ(h.Mode(kEchoID), "uninstalled");
  // The repeated requests must not have made a second retained copy.
  EXPECT_EQ(h.Retained().size(), 1u);
  // The echo package has a local source, which Reinstall turns away before looking at what was
  // retained.
  EXPECT_EQ(Message(h.service().Reinstall(Context::Background(), kEchoID).error()),
            "reinstallation requires the original package identity and contract");
}

// Builds the service by hand because the harness always binds a retirement.
TEST(LifecycleUninstallTest, UninstallNeedsTheRetirementHost) {
  testsupport::TempDir dir;
  std::unique_ptr<Service> service = NewRegistry(dir.path(), "", false, {});
  PLUVO_ASSERT_OK(service->Bind([](const Installation&) { return Error(); }));
  PLUVO_ASSERT_OK(
      service->InstallLocal(testing::WriteZip(testing::LocalEchoEntries()), true).error());
  EXPECT_EQ(Message(service->Uninstall(kEchoID)), "plugin host is not ready");
}

// A failed retirement keeps the package and is not retried until the user asks again;
// it fails as an operation of its own, not as an activation.
TEST(LifecycleDrainTest, FailedRetirementKeepsPackageAndNeedsARetry) {
  LifecycleHarness h;
  PLUVO_ASSERT_OK(h.InstallEcho());
  PLUVO_ASSERT_OK(h.service().Uninstall(kEchoID));
  // The harness returns a set error ahead of the answer, so the false here plays no part.
  h.SetRetireAnswer(false, Error("host refused"));
  Result<bool> step = h.DrainOnce(kEchoID);
  EXPECT_EQ(Message(step.error()), "host refused");
  EXPECT_TRUE(h.service().Lookup(kEchoID)->removal_failed);
  EXPECT_TRUE(fs::exists(h.Root() + "/local.echo/installation.json"));

  // The host would now agree, but removal_failed stops the step before it is asked. That is why
  // the message below differs from "host refused".
  h.SetRetireAnswer(true);
  step = h.DrainOnce(kEchoID);
  EXPECT_EQ(Message(step.error()), "plugin retirement failed; package and data retained");
  EXPECT_EQ(OperationFailureReason(step.error()), "model_plugin_operation_failed");
  EXPECT_EQ(h.Mode(kEchoID), "removing");
}

TEST(LifecycleDrainTest, NotYetRetiredIsAskedAgain) {
  LifecycleHarness h;
  PLUVO_ASSERT_OK(h.InstallEcho());
  PLUVO_ASSERT_OK(h.service().Disable(kEchoID));
  h.SetRetireAnswer(false);
  EXPECT_THAT(h.DrainOnce(kEchoID), testsupport::IsOkAndHolds(false));
  h.SetRetireAnswer(true);
  EXPECT_THAT(h.DrainOnce(kEchoID), testsupport::IsOkAndHolds(true));
  // The first answer set no failure flag, so the second step reached the host again.
  EXPECT_EQ(h.RetireCalls().size(), 2u);
  EXPECT_EQ(h.service().Lookup(kEchoID)->state, "disabled");
}

TEST(LifecycleDrainTest, RetentionInterruptedAfterTheMoveIsRecognised) {
  LifecycleHarness h;
  PLUVO_ASSERT_OK(h.InstallEcho());
  Installation record = *h.service().Lookup(kEchoID);
  // With a name already set, RetainPackage neither makes a new one nor saves the record.
  record.retained_directory = ".retained/local.echo-7";
  fs::create_directories(h.Root() + "/.retained");
  // Does by hand what an attempt stopped right after its rename would leave behind.
  fs::rename(h.Root() + "/local.echo", h.Root() + "/.retained/local.echo-7");
  PLUVO_EXPECT_OK(h.service().RetainPackage(&record));

  // Now neither the live directory nor the retained record exists, so the package cannot be taken
  // as moved.
  fs::remove(h.Root() + "/.retained/local.echo-7/installation.json");
  // An Error converts to true when it holds a failure, so this expects RetainPackage to fail.
  EXPECT_TRUE(h.service().RetainPackage(&record));
}

TEST(LifecycleShutdownTest, CloseTwiceAndNoStartAfterClose) {
  LifecycleHarness h;
  h.service().Start();
  PLUVO_ASSERT_OK(h.service().Close(Context::Background()));
  PLUVO_ASSERT_OK(h.service().Close(Context::Background()));
  // Must not bring the service back: the request below is still refused.
  h.service().Start();
  EXPECT_EQ(
      Message(h.service().QueueOperation(std::string(kBuiltinQuorvelID), "", "disable").error()),
      "plugin lifecycle changed; refresh before retrying");
}

// The order is part of the contract: pages expire, then sessions are cancelled and closed, then
// pending openings are waited for, and the controls close last.
TEST(LifecycleShutdownTest, CloseEndsToolSessionsPagesAndControls) {
  LifecycleHarness h;
  std::mutex mu;
  std::vector<std::string> calls;
  auto note = [&](std::string what) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(what));
  };
  h.service().BindToolHooks({
      .expire_ui_sessions =
          [&](bool all) {
            // Only a call that expires all sessions is noted, so one with false would not disturb
            // the expected list.
            if (all) note("pages");
          },
      .tool_sessions =
          [&] {
            return std::vector<ToolSessionHandle>{
                {.cancel = [&] { note("cancel"); }, .close = [&] { note("close"); }}};
          },
      .wait_tool_opening = [&] { note("opening"); },
      .close_controls = [&](const Context&) { note("controls"); },
  });
  h.service().Start();
  PLUVO_ASSERT_OK(h.service().Close(Context::Background()));
  EXPECT_TRUE(h.service().ControlContext().Done());
  std::lock_guard lock(mu);
  EXPECT_THAT(calls, ::testing::ElementsAre("pages", "cancel", "close", "opening", "controls"));
}

TEST(GenerationIDTest, DescriptorThenFirstGenerationContribution) {
  generationengine::pluginrpc::Manifest video = testing::LocalEchoManifest();
  video.generation.reset();
  // Image is looked at before video, so it has to be cleared for the video provider to be chosen.
  video.contributions->image.reset();
  video.contributions->video.emplace();
  video.contributions->video->provider_id = "p";
  generationengine::pluginrpc::Manifest older = video;
  // Differs from the video case in its version alone, which shows that the version check comes
  // before any contribution.
  older.schema_version = 3;
  struct Case {
    const char* name;
    generationengine::pluginrpc::Manifest manifest;
    std::string want;
  } cases[] = {
      {"descriptor", testing::LocalEchoManifest(), "local.echo"},
      {"video contribution", video, "p"},
      {"schema version 3", older, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation record;
    record.manifest = c.manifest;
    EXPECT_EQ(record.GenerationID(), c.want);
  }
}

}  // namespace
// The connector the host carries goes in as an official package on its own, once: a second
// call changes nothing, and an uninstall stands against later calls.
TEST(EmbeddedPackagesTest, InstalledOnceAsOfficialAndAnUninstallStands) {
  const std::string id = "quorvel.custom-api";
  LifecycleHarness h;
  h.service().InstallEmbeddedPackages();
  std::optional<Installation> record = h.service().Lookup(id);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->source, "official");
  EXPECT_EQ(record->mode, "enabled");
  EXPECT_EQ(record->state, "ready");
  EXPECT_EQ(record->manifest.host_integration, "custom-api");
  EXPECT_TRUE(fs::exists(h.Root() + "/" + id + "/manifest.json"));
  EXPECT_EQ(h.service().AgentServiceOwner("model-profiles@1"), id);

  h.service().InstallEmbeddedPackages();
  // An equal install time shows that the record was kept and not written anew.
  EXPECT_EQ(h.service().Lookup(id)->installed_at, record->installed_at);

  h.service().Start();
  PLUVO_ASSERT_OK(h.service().QueueOperation(id, "", "uninstall").error());
  // Polls because the removal is carried out by the worker that Start launched.
  ASSERT_TRUE(testsupport::Eventually([&] { return h.Mode(id) == "uninstalled"; })) << h.Mode(id);
  h.service().InstallEmbeddedPackages();
  EXPECT_EQ(h.Mode(id), "uninstalled");
  // An uninstalled package must stop answering for its service as well.
  EXPECT_EQ(h.service().AgentServiceOwner("model-profiles@1"), "");
}

// The web target serves the online account alone and writes nothing to the plug-in directory.
TEST(EmbeddedPackagesTest, NoneInTheAccountOnlyRegistry) {
  // The harness passes false for the third argument, so the account-only registry is built
  // directly.
  testsupport::TempDir dir;
  std::unique_ptr<Service> service = NewRegistry(dir.path(), "", true, {});
  PLUVO_ASSERT_OK(service->Bind([](const Installation&) { return Error(); }));
  service->InstallEmbeddedPackages();
  EXPECT_FALSE(service->Lookup("quorvel.custom-api").has_value());
  // Checks the directory itself, since even an empty one would mean something was written.
  EXPECT_FALSE(fs::exists(dir.Join(".quorvel-pluvo/model-plugins")));
}

}  // namespace pluvo::service::pluginstore
