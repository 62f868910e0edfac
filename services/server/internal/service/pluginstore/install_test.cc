/*
 * Tests installation through a real Service on temporary directories, with ZIP archives built in
 * memory. The fixture binds an activation callback that records plug-in ids and returns an error
 * chosen by the test, so a test can steer activation and then compare the returned record, the
 * files under the package root and the list of activations. Refusals are checked for what they
 * leave behind as well as for their message. Many expectations compare whole messages, so they
 * also pin the order in which Install and InstallExtracted run their checks.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <stdexcept>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "packages/base/crypto.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "packages/base/unique_fd.h"
#include "packages/generationengine/pluginrpc/client.h"
#include "services/server/internal/service/pluginstore/errors.h"
#include "services/server/internal/service/pluginstore/package_fixtures.h"
#include "services/server/internal/service/pluginstore/service.h"

namespace pluvo::service::pluginstore {
namespace {

namespace fs = std::filesystem;
using testing::EntriesWithManifest;
using testing::LocalEchoEntries;
using testing::ReadText;
using testing::WriteZip;
using testing::ZipEntry;

// Gives each test a fresh package root and a service that is already bound, since Install refuses
// everything before Bind.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = NewRegistry(dir_.path(), "", false, {});
    PLUVO_ASSERT_OK(service_->Bind([this](const Installation& record) {
      activated_.push_back(record.manifest.id);
      // Read at the time of the call, so a test may set or clear the error after SetUp.
      return activation_error_;
    }));
    // Bind itself activates the built-in quorvel.quorvel; clearing the list leaves just what the
    // test causes.
    activated_.clear();
  }

  // Has to match the place where the service puts its packages below the directory given to
  // NewRegistry.
  std::string Root() const { return dir_.Join(".quorvel-pluvo/model-plugins"); }

  // Names in the package root other than the state directory.
  std::vector<std::string> RootEntries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(Root())) {
      std::string name = entry.path().filename();
      if (name != ".state") names.push_back(name);
    }
    // directory_iterator gives no fixed order. A leftover ".install-" directory would be listed
    // here too, which is how the tests notice a missed cleanup.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Installs zip from memory, or from a file as a queued import does, read in pieces.
  Result<Installation> Install(const std::string& zip, bool from_file) {
    if (!from_file) return service_->InstallLocal(zip, true);
    const std::string path = files_.Join("archive.zip");
    testing::WriteText(path, zip);
    // The descriptor stays owned here and open until InstallLocal has returned.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return service_->InstallLocal(ArchiveInput::File(fd.get(), static_cast<int64_t>(zip.size())),
                                  true);
  }

  // Both directories are declared before service_, so they are removed after it is destroyed.
  // files_ is separate to keep the source archive out of the service's own tree.
  testsupport::TempDir dir_;
  testsupport::TempDir files_;
  std::unique_ptr<Service> service_;
  std::vector<std::string> activated_;
  Error activation_error_;
};

// The full successful path: the returned record, the files on disk with their modes, the saved
// state, and a call to the published executable.
TEST_F(InstallTest, LocalArchiveIsPublishedAndActivated) {
  const std::string zip = WriteZip(LocalEchoEntries());
  Result<Installation> installed = service_->InstallLocal(zip, true);
  PLUVO_ASSERT_OK(installed.error());
  EXPECT_EQ(installed->state, "ready");
  EXPECT_EQ(installed->mode, "enabled");
  EXPECT_EQ(installed->source, "local");
  EXPECT_EQ(installed->sha256, crypto::Sha256Hex(zip));
  // Archive order, not sorted. installation.json is absent because Publish adds it after the list
  // was taken.
  EXPECT_THAT(installed->files, ::testing::ElementsAre("manifest.json", "bin/echo"));
  EXPECT_EQ(installed->directory, Root() + "/local.echo");
  EXPECT_THAT(activated_, ::testing::ElementsAre("local.echo"));
  EXPECT_TRUE(service_->Installed("local.echo"));
  EXPECT_THAT(RootEntries(), ::testing::ElementsAre("local.echo"));

  struct stat st {};
  ASSERT_EQ(::stat((Root() + "/local.echo/bin/echo").c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky, so
  // the mode must be exactly 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700);
  ASSERT_EQ(::stat((Root() + "/local.echo/installation.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600);
  Result<Installation> published =
      DecodeInstallation(ReadText(Root() + "/local.echo/installation.json"));
  PLUVO_ASSERT_OK(published.error());
  // Written before activation and not rewritten after it, so it still says pending while the
  // returned record says ready.
  EXPECT_EQ(published->state, "pending");
  EXPECT_EQ(published->lifecycle_version, 0);
  EXPECT_TRUE(fs::exists(Root() + "/.state/local.echo.json"));

  // The published package speaks the plug-in protocol.
  generationengine::pluginrpc::Client client{.executable = installed->directory + "/bin/echo"};
  generationengine::pluginrpc::Request request{.method = "generate"};
  request.input.prompt = "a red kite";
  Result<generationengine::pluginrpc::Reply> reply = client.Call(Context::Background(), request);
  PLUVO_ASSERT_OK(reply.error());
  ASSERT_TRUE(reply->result.has_value());
  // The fixture's executable answers with the prompt it was given, which shows that it runs from
  // its final place.
  EXPECT_EQ(reply->result->text, "a red kite");
}

// The extra entries are added to an otherwise installable archive, so the refusal can come from
// them alone. Each case runs from memory and from a file, as the two inputs are read differently.
TEST_F(InstallTest, UnsafeEntriesAreRefusedAndNothingStays) {
  // For a link entry, data is the link's target.
  ZipEntry link{.name = "bin/run", .data = "/bin/sh", .type = ZipEntry::Type::kLink};
  struct Case {
    std::string name;
    std::vector<ZipEntry> extra;
  };
  std::vector<Case> cases = {
      {"names differing in case", {{.name = "A.txt", .data = "a"}, {.name = "a.txt", .data = "b"}}},
      {"installation record", {{.name = "Installation.JSON", .data = "{}"}}},
      {"parent", {{.name = "../x", .data = "x"}}},
      {"absolute", {{.name = "/x", .data = "x"}}},
      {"doubled separator", {{.name = "a//b", .data = "x"}}},
      {"backslash", {{.name = "a\\b", .data = "x"}}},
      {"colon", {{.name = "a:b", .data = "x"}}},
      {"the package directory itself", {{.name = ".", .data = "x"}}},
      {"link", {link}},
  };
  for (const Case& c : cases) {
    for (bool from_file : {false, true}) {
      SCOPED_TRACE(c.name + (from_file ? " from a file" : ""));
      std::vector<ZipEntry> entries = LocalEchoEntries();
      entries.insert(entries.end(), c.extra.begin(), c.extra.end());
      Result<Installation> installed = Install(WriteZip(entries), from_file);
      EXPECT_EQ(installed.error().Message(), "unsafe plugin archive entry");
      // An entry "../x" that got out of the extraction directory would land in the package root
      // and be listed here.
      EXPECT_THAT(RootEntries(), ::testing::IsEmpty());
      EXPECT_FALSE(service_->Lookup("local.echo").has_value());
    }
  }
  EXPECT_THAT(activated_, ::testing::IsEmpty());
  EXPECT_FALSE(fs::exists(dir_.Join("x")));
}

// Sizes declared in the archive limit the extraction, and they must also equal the real sizes.
TEST_F(InstallTest, DeclaredSizesBoundTheExtraction) {
  struct Case {
    std::string name;
    std::vector<ZipEntry> extra;
    std::string want;
  };
  const int64_t mib = 1 << 20;
  // In the first case the entries declare 100 MiB + 40 MiB = 140 MiB although second.bin holds one
  // byte. In the last two the data is 5 bytes, declared once as 10 and once as 3, and both are
  // refused.
  std::vector<Case> cases = {
      {"sum of declared sizes",
       {{.name = "first.bin", .data = std::string(100 * mib, '\0')},
        {.name = "second.bin", .data = "x", .declared_size = 40 * mib}},
       "expanded plugin exceeds limits"},
      {"one declared size",
       {{.name = "big.bin", .data = "x", .declared_size = 128 * mib + 1}},
       "expanded plugin exceeds limits"},
      {"size claimed larger",
       {{.name = "data.bin", .data = "12345", .declared_size = 10}},
       "invalid plugin file"},
      {"size claimed smaller",
       {{.name = "data.bin", .data = "12345", .declared_size = 3}},
       "invalid plugin file"},
  };
  for (const Case& c : cases) {
    for (bool from_file : {false, true}) {
      SCOPED_TRACE(c.name + (from_file ? " from a file" : ""));
      std::vector<ZipEntry> entries = LocalEchoEntries();
      entries.insert(entries.end(), c.extra.begin(), c.extra.end());
      // Deflate shrinks the 100 MiB of zeros to a small archive, so the limit on the archive's own
      // size plays no part.
      Result<Installation> installed = Install(WriteZip(entries, /*deflate=*/true), from_file);
      EXPECT_EQ(installed.error().Message(), c.want);
      // The files extracted before the refusal went with the extraction directory.
      EXPECT_THAT(RootEntries(), ::testing::IsEmpty());
    }
  }
}

// One archive per refusal, from the first size check to the check of executables, which runs after
// the files were extracted.
TEST_F(InstallTest, PackagesThatCannotBeInstalledLeaveNothing) {
  generationengine::pluginrpc::Manifest builtin = testing::LocalEchoManifest();
  builtin.id = "quorvel.quorvel";
  generationengine::pluginrpc::Manifest foreign = testing::LocalEchoManifest();
  foreign.platform = "darwin";
  std::vector<ZipEntry> no_executable = LocalEchoEntries();
  // LocalEchoEntries puts manifest.json first and bin/echo last, so this drops the executable and
  // the erase below drops the manifest.
  no_executable.pop_back();
  std::vector<ZipEntry> no_manifest = LocalEchoEntries();
  no_manifest.erase(no_manifest.begin());
  std::vector<ZipEntry> many;
  // 129 entries, one more than 128. They contain no manifest either, but the count is checked
  // before extraction, so the ZIP error is the one returned.
  for (int i = 0; i < 129; ++i) many.push_back({.name = "f" + std::to_string(i), .data = "x"});
  struct Case {
    std::string name;
    std::string zip;
    std::string want;
  };
  // The last archive is 134,217,729 bytes of 'x' and no ZIP at all; it gets the size error because
  // the size is checked before the entries are counted.
  std::vector<Case> cases = {
      {"built-in identity", WriteZip(EntriesWithManifest(builtin)),
       "plugin package verification failed: 内置插件随应用更新，仅支持启用或停用 / Built-in "
       "plugins update with the app and can only be enabled or disabled"},
      {"foreign platform", WriteZip(EntriesWithManifest(foreign)),
       "plugin platform is incompatible"},
      {"executable missing", WriteZip(no_executable), "plugin executable missing"},
      {"manifest missing", WriteZip(no_manifest), "plugin manifest missing or too large"},
      {"not a ZIP", "PK not really", "invalid plugin ZIP"},
      {"too many entries", WriteZip(many), "invalid plugin ZIP"},
      {"too large", std::string(128 * (1 << 20) + 1, 'x'), "plugin package exceeds limits"},
  };
  for (const Case& c : cases) {
    for (bool from_file : {false, true}) {
      SCOPED_TRACE(c.name + (from_file ? " from a file" : ""));
      Result<Installation> installed = Install(c.zip, from_file);
      EXPECT_EQ(installed.error().Message(), c.want);
      EXPECT_THAT(RootEntries(), ::testing::IsEmpty());
    }
  }
  // The message alone does not show that the cause can be matched; Is has to find it behind
  // ErrVerificationFailed.
  EXPECT_TRUE(Is(service_->InstallLocal(WriteZip(EntriesWithManifest(builtin)), true).error(),
                 ErrBuiltinIdentity()));
  // The same archive installs when trust is acknowledged, so the flag alone causes this refusal.
  EXPECT_EQ(service_->InstallLocal(WriteZip(LocalEchoEntries()), false).error().Message(),
            "local plugin trust acknowledgement required");
  EXPECT_THAT(activated_, ::testing::IsEmpty());
}

// Installing an identical archive is a no-op: the stored record comes back with no second save,
// publication or activation.
TEST_F(InstallTest, TheSameLocalArchiveAgainReturnsTheRecordUnchanged) {
  const std::string zip = WriteZip(LocalEchoEntries());
  Result<Installation> first = service_->InstallLocal(zip, true);
  PLUVO_ASSERT_OK(first.error());
  const std::string state = ReadText(Root() + "/.state/local.echo.json");
  const std::string published = ReadText(Root() + "/local.echo/installation.json");

  Result<Installation> again = service_->InstallLocal(zip, true);
  PLUVO_ASSERT_OK(again.error());
  // A newly built record would carry its own installation time, so an equal time means the old
  // record was returned.
  EXPECT_EQ(again->installed_at, first->installed_at);
  EXPECT_EQ(again->sha256, first->sha256);
  EXPECT_EQ(again->state, "ready");
  EXPECT_EQ(ReadText(Root() + "/.state/local.echo.json"), state);
  EXPECT_FALSE(fs::exists(Root() + "/.state/local.echo.json.bak"));
  EXPECT_EQ(ReadText(Root() + "/local.echo/installation.json"), published);
  // One entry for two installs: the second did not call the callback.
  EXPECT_THAT(activated_, ::testing::ElementsAre("local.echo"));
  EXPECT_THAT(RootEntries(), ::testing::ElementsAre("local.echo"));

  // A different archive of the same plug-in is an update, which is refused for now.
  std::vector<ZipEntry> changed = LocalEchoEntries();
  // The extra file changes the archive's digest but not the manifest, so the same-package shortcut
  // does not apply.
  changed.push_back({.name = "README", .data = "changed"});
  EXPECT_TRUE(Is(service_->InstallLocal(WriteZip(changed), true).error(), ErrUpdateIncompatible()));
  EXPECT_THAT(RootEntries(), ::testing::ElementsAre("local.echo"));
}

// The package survives a refused activation in state failed, and a later Activate can bring it to
// ready.
TEST_F(InstallTest, FailedActivationKeepsThePackageAsFailed) {
  activation_error_ = Error("generation provider already belongs to another plugin");
  Result<Installation> installed = service_->InstallLocal(WriteZip(LocalEchoEntries()), true);
  EXPECT_TRUE(Is(installed.error(), ErrActivationFailed()));
  EXPECT_EQ(installed.error().Message(),
            "plugin saved but activation failed: generation provider already belongs to another "
            "plugin");
  std::optional<Installation> record = service_->Lookup("local.echo");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->state, "failed");
  // The error carries the record as a payload, so a caller that gets no Installation can still
  // read where the package is and its state.
  const Installation* carried = As<Installation>(installed.error());
  ASSERT_NE(carried, nullptr);
  EXPECT_EQ(carried->state, "failed");
  EXPECT_EQ(carried->directory, Root() + "/local.echo");
  EXPECT_TRUE(fs::exists(Root() + "/local.echo/bin/echo"));

  // Activate retries and, once the host accepts the plug-in, saves it as ready.
  EXPECT_TRUE(Is(service_->Activate("local.echo"), ErrActivationFailed()));
  activation_error_ = Error();
  PLUVO_ASSERT_OK(service_->Activate("local.echo"));
  EXPECT_EQ(service_->Lookup("local.echo")->state, "ready");
  EXPECT_THAT(ReadText(Root() + "/.state/local.echo.json"),
              ::testing::HasSubstr("\"state\": \"ready\""));
  PLUVO_EXPECT_OK(service_->Activate("local.echo"));
  // Three calls: the failed install, the failed Activate and the successful one. The fourth
  // attempt, on a ready plug-in, does not reach the callback.
  EXPECT_EQ(activated_.size(), 3u);
}

// An exception from the callback becomes an ordinary activation failure of that plug-in, and the
// built-in one stays ready.
TEST_F(InstallTest, ActivationThatThrowsFailsOnlyItsPlugin) {
  std::unique_ptr<Service> service = NewRegistry(dir_.path(), "", false, {});
  PLUVO_ASSERT_OK(service->Bind([](const Installation& record) -> Error {
    // The text serves as a marker: the expectations below show that it reaches neither the
    // returned message nor the logged error.
    if (record.manifest.id == "local.echo") throw std::runtime_error("secret detail");
    return Error();
  }));
  testing::CapturedLog log;
  Result<Installation> installed = service->InstallLocal(WriteZip(LocalEchoEntries()), true);
  EXPECT_EQ(installed.error().Message(),
            "plugin saved but activation failed: plugin local.echo failed during activation");
  EXPECT_EQ(service->Lookup("local.echo")->state, "failed");
  EXPECT_THAT(log.Plugins("plugin panic isolated"), ::testing::ElementsAre("local.echo"));
  // One log entry with an empty error text, so the exception is reported without its detail.
  EXPECT_EQ(log.Errors("plugin panic isolated"), std::vector<std::string>{""});
  EXPECT_EQ(service->Lookup("quorvel.quorvel")->state, "ready");
}

// Bind passes disabled plug-ins to the callback as well, but a successful activation must not turn
// them to ready.
TEST_F(InstallTest, BindActivatesDisabledPluginsAndLeavesThemDisabled) {
  PLUVO_ASSERT_OK(service_->InstallLocal(WriteZip(LocalEchoEntries()), true).error());
  // The record is edited and saved directly, which sets up the disabled state without going
  // through a lifecycle action.
  Installation disabled = *service_->Lookup("local.echo");
  disabled.mode = std::string(kModeDisabled);
  disabled.state = std::string(kModeDisabled);
  PLUVO_ASSERT_OK(service_->Save(disabled));

  // A second registry on the same directory stands for a restart: it knows the plug-in just from
  // what was saved.
  std::unique_ptr<Service> restarted = NewRegistry(dir_.path(), "", false, {});
  EXPECT_EQ(restarted->Lookup("local.echo")->state, "disabled");
  std::vector<std::string> bound;
  PLUVO_ASSERT_OK(restarted->Bind([&](const Installation& record) {
    bound.push_back(record.manifest.id);
    return Error();
  }));
  EXPECT_THAT(bound, ::testing::ElementsAre("local.echo", "quorvel.quorvel"));
  EXPECT_EQ(restarted->Lookup("local.echo")->state, "disabled");
  // Lookup still finds the record, while Installed is false for a disabled plug-in.
  EXPECT_FALSE(restarted->Installed("local.echo"));
  EXPECT_EQ(restarted->Lookup("quorvel.quorvel")->state, "ready");
}

// The same archive meets different saved records, and the source, mode, state and manifest of the
// record select the refusal.
TEST_F(InstallTest, ExistingRecordsDecideWhetherAnArchiveMayReplaceThem) {
  generationengine::pluginrpc::Manifest other = testing::LocalEchoManifest();
  other.version = "0.9.0";
  struct Case {
    std::string name;
    std::string source;
    std::string mode;
    std::string state;
    generationengine::pluginrpc::Manifest manifest;
    std::string want;
  };
  const generationengine::pluginrpc::Manifest echo = testing::LocalEchoManifest();
  // The rows reach different branches of InstallExtracted: a source other than local, a package
  // that differs from the saved one, an unsupported state, a mode that is neither enabled nor
  // disabled, and a reinstallation whose version 0.9.0 makes the manifests unequal.
  std::vector<Case> cases = {
      {"local over official", "official", "enabled", "ready", echo,
       "plugin update requires a compatible configuration and task state contract"},
      {"another local package", "local", "disabled", "disabled", echo,
       "plugin update requires a compatible configuration and task state contract"},
      {"unsupported package", "local", "enabled", "unsupported", echo,
       "plugin requires unsupported host capabilities"},
      {"being removed", "local", "removing", "removing", echo,
       "plugin lifecycle changed; refresh before retrying"},
      {"reinstall of another contract", "local", "uninstalled", "uninstalled", other,
       "reinstallation requires the original package identity and contract"},
  };
  const std::string zip = WriteZip(LocalEchoEntries());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation existing = testing::StateRecord(c.manifest, c.source, c.mode);
    existing.state = c.state;
    // Replaces the previous row's record for the same id. No package directory is made, so the
    // root must still be empty after the refusal.
    PLUVO_ASSERT_OK(service_->Save(existing));
    const std::string state = ReadText(Root() + "/.state/local.echo.json");
    EXPECT_EQ(service_->InstallLocal(zip, true).error().Message(), c.want);
    // A refused install must leave the saved record byte for byte as it was.
    EXPECT_EQ(ReadText(Root() + "/.state/local.echo.json"), state);
    EXPECT_THAT(RootEntries(), ::testing::IsEmpty());
  }
  EXPECT_THAT(activated_, ::testing::IsEmpty());
}

// Save fails after the package was renamed into place, so this covers the way back: the rename is
// undone and the extraction directory is then removed.
TEST_F(InstallTest, FailedSaveMovesThePublishedPackageBack) {
  // The lifecycle record cannot be written: .state is a file now.
  fs::remove_all(Root() + "/.state");
  // A regular file at this path makes writes below it fail even for root, which permission bits
  // would not; the package root stays writable, so the renames still work.
  testing::WriteText(Root() + "/.state", "in the way");
  Result<Installation> installed = service_->InstallLocal(WriteZip(LocalEchoEntries()), true);
  EXPECT_FALSE(installed.ok());
  EXPECT_FALSE(fs::exists(Root() + "/local.echo"));
  EXPECT_THAT(RootEntries(), ::testing::IsEmpty());
  EXPECT_FALSE(service_->Lookup("local.echo").has_value());
  // Activation comes after a successful Publish, so the callback must not have been called.
  EXPECT_THAT(activated_, ::testing::IsEmpty());
}

// Uses no fixture because InstallTest binds in SetUp. The archive is a valid one, so the missing
// callback is the reason for the refusal.
TEST(InstallHostTest, NothingInstallsBeforeTheHostIsBound) {
  testsupport::TempDir dir;
  std::unique_ptr<Service> service = NewRegistry(dir.path(), "", false, {});
  EXPECT_TRUE(
      Is(service->InstallLocal(WriteZip(LocalEchoEntries()), true).error(), ErrHostNotReady()));
  EXPECT_TRUE(Is(service->Activate("local.echo"), ErrHostNotReady()));
}

}  // namespace
}  // namespace pluvo::service::pluginstore
