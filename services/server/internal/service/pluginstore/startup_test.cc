/*
 * Starts the package manager through NewRegistry on a temporary directory and checks what it
 * loads, blocks and leaves untouched. Most tests lay out files below the plug-in root first, start
 * the service, then compare three views of the outcome: the captured log, LoadIssues and Lookup or
 * List. The files are read again afterwards, because a start that rejects a record must not alter
 * it. The layout has to be complete before NewRegistry runs, since the scan happens inside that
 * call.
 */
#include <unistd.h>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "services/server/internal/service/pluginstore/errors.h"
#include "services/server/internal/service/pluginstore/package_fixtures.h"
#include "services/server/internal/service/pluginstore/service.h"

namespace pluvo::service::pluginstore {
namespace {

namespace fs = std::filesystem;
using testing::CapturedLog;
using testing::Encoded;
using testing::ReadText;
using testing::StateRecord;
using testing::WriteText;

// Has to match the path NewRegistry joins to its data root; otherwise the prepared files would not
// be scanned.
std::string StartupRoot(const testsupport::TempDir& dir) {
  return dir.Join(".quorvel-pluvo/model-plugins");
}

// A published package directory: its installation.json (mode enabled) and nothing else.
void WritePackage(const std::string& root, const std::string& name,
                  const generationengine::pluginrpc::Manifest& manifest) {
  Installation record = StateRecord(manifest, kSourceLocal, kModeEnabled);
  record.lifecycle_version = 0;
  WriteText(root + "/" + name + "/installation.json", Encoded(record));
}

// The link points to a well-formed record, so the link itself is the one reason left for refusing
// the package.
TEST(StartupTest, LinkedInstallationRecordBlocksItsPackageAndKeepsItsFiles) {
  testsupport::TempDir dir;
  const std::string root = StartupRoot(dir);
  // Written beside the plug-in root, not below it, so following the link would lead out of the
  // root.
  WritePackage(dir.path(), "elsewhere", testing::LocalEchoManifest());
  fs::create_directories(root + "/local.echo");
  // A second file in the package shows that blocking leaves the whole directory alone, not just
  // the record.
  WriteText(root + "/local.echo/bin/echo", "#!/bin/sh\n");
  ASSERT_EQ(::symlink((dir.path() + "/elsewhere/installation.json").c_str(),
                      (root + "/local.echo/installation.json").c_str()),
            0);
  CapturedLog log;
  std::unique_ptr<Service> service = NewRegistry(dir.path(), "", false, {});

  // Exactly one entry: blocking this package must not affect the built-in, which would log a
  // second one.
  EXPECT_THAT(log.Errors("model plugin record unavailable; original files retained"),
              ::testing::ElementsAre("plugin record is not a bounded regular file"));
  EXPECT_THAT(service->LoadIssues(),
              ::testing::ElementsAre(LoadIssue{.plugin_id = "local.echo",
                                               .code = std::string(kIssueRecordUnavailable)}));
  EXPECT_FALSE(service->Lookup("local.echo").has_value());
  EXPECT_TRUE(fs::is_symlink(root + "/local.echo/installation.json"));
  EXPECT_EQ(ReadText(root + "/local.echo/bin/echo"), "#!/bin/sh\n");
  // A blocked id also refuses Save. Otherwise a new state record could hide the files that were
  // kept for inspection.
  EXPECT_TRUE(
      Is(service->Save(StateRecord(testing::LocalEchoManifest(), kSourceLocal, kModeEnabled)),
         ErrRecordUnavailable()));
  EXPECT_FALSE(fs::exists(root + "/.state/local.echo.json"));
}

// Runs one package directory per case through LoadPackageRecord, with a fresh root each time. The
// cases follow its checks: reading, decoding and id, source, platform, then mode.
TEST(StartupTest, PackageDirectoriesAreLoadedOrBlockedByName) {
  generationengine::pluginrpc::Manifest echo = testing::LocalEchoManifest();
  generationengine::pluginrpc::Manifest foreign = echo;
  // Makes the package unsupported on the host, so the case expects the tests to run on another
  // platform.
  foreign.platform = "darwin";
  struct Case {
    std::string name;
    std::string dir_name;
    std::string record;      // installation.json; empty: none
    std::string want_error;  // empty: not blocked
    // Empty with a non-empty want_error when the directory name is not a valid plug-in id, as for
    // "Local.Echo".
    std::string want_issue_id;
    std::string want_state;  // of a loaded package
  };
  // On a matching platform a mode other than enabled means an unfinished publication.
  Installation disabled = StateRecord(echo, kSourceLocal, kModeDisabled);
  // Carries the source "mirror", which is neither official nor local, so it drives the unknown
  // source case.
  Installation official = StateRecord(echo, "mirror", kModeEnabled);
  Installation supported = StateRecord(echo, kSourceLocal, kModeEnabled);
  // Has the same disabled mode as the rejected record above but is kept, because the mode check is
  // skipped for the unsupported state.
  Installation unsupported = StateRecord(foreign, kSourceLocal, kModeDisabled);
  // The oversized record has 4 * 1,048,576 + 1 = 4,194,305 bytes. Its expected error differs from
  // the one for an invalid record, which shows that it is refused while being read and never
  // decoded.
  std::vector<Case> cases = {
      {"loaded", "local.echo", Encoded(supported), "", "", "pending"},
      {"foreign platform kept", "local.echo", Encoded(unsupported), "", "", "unsupported"},
      {"another id", "other.echo", Encoded(supported), "invalid plugin installation record",
       "other.echo", ""},
      {"capital letters", "Local.Echo", Encoded(supported), "invalid plugin installation record",
       "", ""},
      {"unknown source", "local.echo", Encoded(official), "unknown plugin source", "local.echo",
       ""},
      {"unfinished publication", "local.echo", Encoded(disabled), "incomplete plugin publication",
       "local.echo", ""},
      {"no record", "local.echo", "",
       R"(stat "local.echo/installation.json": no such file or directory)", "local.echo", ""},
      {"dot directory ignored", ".local.echo", Encoded(supported), "", "", ""},
      {"oversized record", "local.echo", std::string(4 * (1 << 20) + 1, ' '),
       "plugin record is not a bounded regular file", "local.echo", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const std::string root = StartupRoot(dir);
    // Created even when the case has no record, so that "no record" means a package directory
    // without installation.json.
    fs::create_directories(root + "/" + c.dir_name);
    if (!c.record.empty()) WriteText(root + "/" + c.dir_name + "/installation.json", c.record);
    // A file directly below the root must be skipped without an issue, in every case.
    WriteText(root + "/plain-file", "not a package");
    CapturedLog log;
    std::unique_ptr<Service> service = NewRegistry(dir.path(), "", false, {});

    std::vector<std::string> errors =
        log.Errors("model plugin record unavailable; original files retained");
    if (c.want_error.empty()) {
      EXPECT_THAT(errors, ::testing::IsEmpty());
      EXPECT_THAT(service->LoadIssues(), ::testing::IsEmpty());
    } else {
      EXPECT_THAT(errors, ::testing::ElementsAre(c.want_error));
      EXPECT_THAT(service->LoadIssues(),
                  ::testing::ElementsAre(LoadIssue{.plugin_id = c.want_issue_id,
                                                   .code = std::string(kIssueRecordUnavailable)}));
    }
    // Asks for local.echo whatever the directory is called, so a record for local.echo found in
    // other.echo must not turn up under its own id either.
    std::optional<Installation> loaded = service->Lookup("local.echo");
    EXPECT_EQ(loaded.has_value(), !c.want_state.empty());
    if (loaded) {
      EXPECT_EQ(loaded->state, c.want_state);
      EXPECT_EQ(loaded->directory, root + "/local.echo");
    }
    if (!c.record.empty()) {
      // The record must be unchanged byte for byte, whether it was loaded or blocked.
      EXPECT_EQ(ReadText(root + "/" + c.dir_name + "/installation.json"), c.record);
    }
    // Loading from installation.json alone must not create a state record.
    EXPECT_FALSE(fs::exists(root + "/.state/local.echo.json"));
  }
}

TEST(StartupTest, RestrictedModeServesOnlyTheBuiltinAndTouchesNoFile) {
  testsupport::TempDir dir;
  std::unique_ptr<Service> service = NewRegistry(dir.path(), "", true, {});
  // Not even the parent directory may appear, since Initialize returns before MkdirAll in this
  // mode.
  EXPECT_FALSE(fs::exists(dir.Join(".quorvel-pluvo")));
  std::vector<Installation> records = service->List();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].manifest.id, "quorvel.quorvel");
  EXPECT_EQ(records[0].source, "builtin");
  EXPECT_EQ(records[0].mode, "enabled");
  EXPECT_EQ(records[0].state, "pending");
  // The zero time shows that the record came from memory and did not pass through EnsureBuiltins.
  EXPECT_TRUE(records[0].installed_at.IsZero());
  // Writes are refused even for the built-in's own record.
  EXPECT_TRUE(Is(service->Save(records[0]), ErrRecordUnavailable()));
  EXPECT_TRUE(Is(service->InstallLocal("zip", true).error(), ErrRecordUnavailable()));
  // Checked again because the two refused calls above could have created the directory.
  EXPECT_FALSE(fs::exists(dir.Join(".quorvel-pluvo")));
}

// The first start writes the state file, the test edits it, and the second start must accept the
// edit as a valid built-in record.
TEST(StartupTest, BuiltinRecordIsSavedOnceAndCheckedAtEveryStart) {
  testsupport::TempDir dir;
  const std::string state = StartupRoot(dir) + "/.state/quorvel.quorvel.json";
  {
    // The inner scope destroys the first service before its state file is rewritten below.
    std::unique_ptr<Service> first = NewRegistry(dir.path(), "", false, {});
    std::optional<Installation> builtin = first->Lookup("quorvel.quorvel");
    ASSERT_TRUE(builtin.has_value());
    EXPECT_EQ(builtin->source, "builtin");
    EXPECT_EQ(builtin->mode, "enabled");
    // Unlike in the restricted mode, EnsureBuiltins has stamped and saved this record.
    EXPECT_FALSE(builtin->installed_at.IsZero());
    EXPECT_THAT(builtin->manifest.capabilities,
                ::testing::ElementsAre("agent", "text", "image", "video"));
    EXPECT_TRUE(fs::exists(state));
  }
  // A disabled built-in stays disabled across a restart, with the registered manifest.
  Result<Installation> stored = DecodeInstallation(ReadText(state));
  PLUVO_ASSERT_OK(stored.error());
  Installation disabled = *stored;
  disabled.mode = std::string(kModeDisabled);
  // An outdated version in the file lets the last check tell the two sources of the manifest
  // apart: 0.0.1 would come from the file, 1.2.0 comes from the registration.
  disabled.manifest.version = "0.0.1";
  WriteText(state, Encoded(disabled));
  std::unique_ptr<Service> second = NewRegistry(dir.path(), "", false, {});
  EXPECT_THAT(second->LoadIssues(), ::testing::IsEmpty());
  std::optional<Installation> builtin = second->Lookup("quorvel.quorvel");
  ASSERT_TRUE(builtin.has_value());
  EXPECT_EQ(builtin->state, "disabled");
  EXPECT_EQ(builtin->manifest.version, "1.2.0");
}

// Claims the built-in id with a local source by two routes, LoadStates and LoadPackageRecord. Both
// records get into installed_ and are then turned down by ValidateBuiltin, so the expected error
// is the same.
TEST(StartupTest, LocalRecordUnderTheBuiltinIdBlocksTheBuiltin) {
  generationengine::pluginrpc::Manifest claimed = testing::LocalEchoManifest();
  claimed.id = "quorvel.quorvel";
  struct Case {
    std::string name;
    std::string file;
    Installation record;
  };
  Installation package = StateRecord(claimed, kSourceLocal, kModeEnabled);
  package.lifecycle_version = 0;
  // The package record passes the checks of LoadPackageRecord, because its directory name equals
  // its id and its source is local. The built-in check is what stops it.
  std::vector<Case> cases = {
      {"state record", ".state/quorvel.quorvel.json",
       StateRecord(claimed, kSourceLocal, kModeEnabled)},
      {"package directory", "quorvel.quorvel/installation.json", package},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const std::string path = StartupRoot(dir) + "/" + c.file;
    WriteText(path, Encoded(c.record));
    CapturedLog log;
    std::unique_ptr<Service> service = NewRegistry(dir.path(), "", false, {});
    EXPECT_THAT(
        log.Errors("model plugin record unavailable; original files retained"),
        ::testing::ElementsAre("invalid built-in plugin state; original and backup retained"));
    EXPECT_THAT(service->LoadIssues(),
                ::testing::ElementsAre(LoadIssue{.plugin_id = "quorvel.quorvel",
                                                 .code = std::string(kIssueRecordUnavailable)}));
    EXPECT_FALSE(service->Lookup("quorvel.quorvel").has_value());
    // The claimed file must not be replaced by a fresh built-in record.
    EXPECT_EQ(ReadText(path), Encoded(c.record));
  }
}

// Puts a file where a directory is needed. As the root it stops Initialize before the root is
// opened; as .state it stops it after that, but before any record is read.
TEST(StartupTest, StorageThatIsNotADirectoryStartsWithoutPlugins) {
  for (const char* file : {".quorvel-pluvo/model-plugins", ".quorvel-pluvo/model-plugins/.state"}) {
    SCOPED_TRACE(file);
    testsupport::TempDir dir;
    WriteText(dir.Join(file), "a file");
    CapturedLog log;
    std::unique_ptr<Service> service = NewRegistry(dir.path(), "", false, {});
    EXPECT_TRUE(Is(service->AvailabilityError(), ErrStorageUnavailable()));
    // The single issue has no plugin_id, as the failure concerns the storage and not one package.
    EXPECT_THAT(service->LoadIssues(),
                ::testing::ElementsAre(LoadIssue{.code = std::string(kIssueStorageUnavailable)}));
    EXPECT_THAT(service->List(), ::testing::IsEmpty());
    EXPECT_THAT(
        log.Errors("model plugin storage unavailable; workspace will start without plugins"),
        ::testing::SizeIs(1));
    // Save reports the storage error here, not the record error that a blocked id gets.
    EXPECT_TRUE(
        Is(service->Save(StateRecord(testing::LocalEchoManifest(), kSourceLocal, kModeEnabled)),
           ErrStorageUnavailable()));
    EXPECT_EQ(ReadText(dir.Join(file)), "a file");
  }
}

TEST(StartupTest, BuiltinToolRegistrationsMustDeclareAnExecutorAndTools) {
  testsupport::TempDir dir;
  // Fails on the missing executor, which is tested before the contributions.
  BuiltinRegistration without_executor{.manifest = testing::LocalEchoManifest()};
  BuiltinRegistration without_tools{
      .manifest = testing::LocalEchoManifest(),
      .executor = std::make_shared<modelplugins::pluginapi::ToolExecutorFunc>(
          [](const Context&, const modelplugins::pluginapi::ToolRequest&) {
            return Result<modelplugins::pluginapi::ToolResult>(
                modelplugins::pluginapi::ToolResult{});
          })};
  // A separate id lets the log tell the two rejections apart. This registration has an executor,
  // so it fails on its missing tools.
  without_tools.manifest.id = "tools.two";
  CapturedLog log;
  std::unique_ptr<Service> service =
      NewRegistry(dir.path(), "", false, {without_executor, without_tools});
  EXPECT_THAT(log.Errors("model plugin record unavailable; original files retained"),
              ::testing::ElementsAre("invalid built-in tool registration",
                                     "invalid built-in tool registration"));
  EXPECT_THAT(log.Plugins("model plugin record unavailable; original files retained"),
              ::testing::ElementsAre("local.echo", "tools.two"));
  // Both rejected registrations are absent, while the built-in declared before them remains.
  std::vector<std::string> ids;
  for (const Installation& record : service->List()) ids.push_back(record.manifest.id);
  EXPECT_THAT(ids, ::testing::ElementsAre("quorvel.quorvel"));
}

// Compares the lookups before and after Bind. The owner of a connection is known while the plug-in
// is still pending, but availability and agent services need the ready state.
TEST(StartupTest, LookupsFindTheReadyBuiltinByConnectionAndService) {
  testsupport::TempDir dir;
  std::unique_ptr<Service> service = NewRegistry(dir.path(), "", false, {});
  EXPECT_EQ(service->ConnectionOwner("quorvel"), "quorvel.quorvel");
  EXPECT_EQ(service->ConnectionOwner("quorvel-2"), "");
  EXPECT_FALSE(service->ConnectionAvailable("quorvel"));  // pending until bound
  EXPECT_EQ(service->AgentServiceOwner("account-bridge@1"), "");

  // A binder that accepts each record is enough to move the built-in from pending to ready.
  PLUVO_ASSERT_OK(service->Bind([](const Installation&) { return Error(); }));
  EXPECT_EQ(service->Lookup("quorvel.quorvel")->state, "ready");
  EXPECT_TRUE(service->ConnectionAvailable("quorvel"));
  EXPECT_EQ(service->AgentServiceOwner("account-bridge@1"), "quorvel.quorvel");
  // The release is called twice below to exercise a repeated call.
  Result<Release> lease = service->AcquireAgentService("account-bridge@1");
  PLUVO_ASSERT_OK(lease.error());
  (*lease)();
  (*lease)();
  // "audio" is not among the declared capabilities, which are agent, text, image and video.
  EXPECT_EQ(service->AcquireCapability("quorvel.quorvel", "audio").error().Message(),
            "插件不支持此能力 / Plugin does not support this capability");
  EXPECT_EQ(service->AcquireAgentService("pi-account@1").error().Message(),
            "Agent service is unavailable or ambiguous");
  ASSERT_TRUE(service->CapabilityView("quorvel.quorvel").has_value());
  EXPECT_TRUE(service->CapabilityView("quorvel.quorvel")->Has("video"));
}

}  // namespace
}  // namespace pluvo::service::pluginstore
