/*
 * Tests saving and loading of lifecycle records against real files in temporary directories. Most
 * tests write files below .state first and then call NewRegistry, because the records are loaded
 * while it builds the service. They then compare Lookup, List, LoadIssues and the captured log
 * with what is left on disk. The table tests take a new directory for each case, so no record
 * carries over to the next. The last test compares parsed manifests without a service.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "packages/generationengine/pluginrpc/manifest_fixtures.h"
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

// NewRegistry gets the bare temporary directory and keeps its packages below this path, so files
// seeded elsewhere would not be found.
std::string PluginRoot(const testsupport::TempDir& dir) {
  return dir.Join(".quorvel-pluvo/model-plugins");
}

// The mask drops the file type bits, so a regular file can be compared with plain 0600. The zeroed
// struct makes a missing file give 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(RecordsTest, SaveKeepsThePreviousRecordAsBackup) {
  testsupport::TempDir dir;
  std::unique_ptr<Service> service = NewRegistry(dir.path(), "", false, {});
  PLUVO_ASSERT_OK(service->AvailabilityError());
  const std::string state = PluginRoot(dir) + "/.state/local.echo.json";

  Installation first = StateRecord(testing::LocalEchoManifest(), kSourceLocal, kModeEnabled);
  first.lifecycle_version = 0;  // save sets it
  PLUVO_ASSERT_OK(service->Save(first));
  // The first save finds no earlier record, so there is nothing to back up yet.
  EXPECT_FALSE(fs::exists(state + ".bak"));
  const std::string first_bytes = ReadText(state);
  // Shows that the 0 set above was written as 1, and fixes the layout: one field to a line,
  // indented by two spaces.
  EXPECT_THAT(first_bytes, ::testing::HasSubstr("\n  \"lifecycleVersion\": 1,\n"));
  EXPECT_EQ(ModeOf(state), 0600);
  EXPECT_EQ(ModeOf(PluginRoot(dir) + "/.state"), 0700);

  // Save worked on its own copy, so first, and with it second, still has lifecycle version 0.
  Installation second = first;
  second.mode = std::string(kModeDisabled);
  second.state = std::string(kModeDisabled);
  PLUVO_ASSERT_OK(service->Save(second));
  // The backup has to match the earlier file byte for byte, not merely decode to the same record.
  EXPECT_EQ(ReadText(state + ".bak"), first_bytes);
  EXPECT_EQ(ModeOf(state + ".bak"), 0600);
  EXPECT_THAT(ReadText(state), ::testing::HasSubstr("\"mode\": \"disabled\""));
  ASSERT_TRUE(service->Lookup("local.echo").has_value());
  // The record in memory carries the version set by Save as well, not just the file.
  EXPECT_EQ(service->Lookup("local.echo")->lifecycle_version, 1);
  EXPECT_EQ(service->Lookup("local.echo")->mode, "disabled");
  // No temporary file of the two atomic writes stays behind.
  for (const auto& entry : fs::directory_iterator(PluginRoot(dir) + "/.state")) {
    std::string name = entry.path().filename();
    EXPECT_TRUE(name.ends_with(".json") || name.ends_with(".json.bak")) << name;
  }
}

TEST(RecordsTest, UnusableLifecycleRecordsBlockOnlyTheirPluginAndStayUntouched) {
  generationengine::pluginrpc::Manifest echo = testing::LocalEchoManifest();
  // Each record departs from a loadable one in a single respect, so the expected error tells which
  // check refused it.
  Installation version0 = StateRecord(echo, kSourceLocal, kModeEnabled);
  version0.lifecycle_version = 0;
  Installation version2 = StateRecord(echo, kSourceLocal, kModeEnabled);
  version2.lifecycle_version = 2;
  // Nothing is wrong with this record itself; it fails because the cases store it under a file
  // name that gives another id.
  Installation other_id = StateRecord(echo, kSourceLocal, kModeEnabled);
  Installation bad_mode = StateRecord(echo, kSourceLocal, "paused");
  Installation bad_source = StateRecord(echo, "mirror", kModeEnabled);
  Installation bad_backup = StateRecord(echo, kSourceLocal, kModeUninstalled);
  // Starts with the expected directory but climbs out of it with "..", so a check of the prefix
  // alone would let it through.
  bad_backup.retained_directory = ".retained/../local.echo-1";
  // The mode says an update is under way, but the record holds none.
  Installation no_update = StateRecord(echo, kSourceLocal, kModeUpdating);
  struct Case {
    std::string name;
    std::string file;  // below .state/
    std::string bytes;
    std::string want_error;
    // Empty for ".json" and "Local.Echo.json", whose names do not give a valid plug-in id to
    // report.
    std::string want_issue_id;
  };
  const std::string invalid = "invalid plugin lifecycle record; original and backup retained";
  std::vector<Case> cases = {
      {"version 0", "local.echo.json", Encoded(version0), invalid, "local.echo"},
      {"version 2", "local.echo.json", Encoded(version2), invalid, "local.echo"},
      {"another id", "other.echo.json", Encoded(other_id), invalid, "other.echo"},
      {"not JSON", "local.echo.json", "{", invalid, "local.echo"},
      {"empty id", ".json", Encoded(version2), invalid, ""},
      {"capital id", "Local.Echo.json", Encoded(other_id), invalid, ""},
      {"unknown mode", "local.echo.json", Encoded(bad_mode),
       "unknown plugin lifecycle state; data retained", "local.echo"},
      {"unknown source", "local.echo.json", Encoded(bad_source),
       "unknown plugin source; data retained", "local.echo"},
      {"backup outside", "local.echo.json", Encoded(bad_backup),
       "invalid plugin backup path; data retained", "local.echo"},
      {"update missing", "local.echo.json", Encoded(no_update),
       "missing plugin update; data retained", "local.echo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const std::string state_dir = PluginRoot(dir) + "/.state/";
    WriteText(state_dir + c.file, c.bytes);
    // The backup is not a record at all. Finding the same text after loading shows that it was
    // neither used for a repair nor overwritten.
    WriteText(state_dir + c.file + ".bak", "backup");
    // Has to exist before NewRegistry, since the messages are logged during the load.
    CapturedLog log;
    std::unique_ptr<Service> service = NewRegistry(dir.path(), "", false, {});

    // A bad record blocks its own id only; the store as a whole stays available.
    PLUVO_EXPECT_OK(service->AvailabilityError());
    EXPECT_THAT(log.Errors("model plugin record unavailable; original files retained"),
                ::testing::ElementsAre(c.want_error));
    // Exactly one issue is expected, so the .bak file beside the record must not be reported as a
    // second one.
    EXPECT_THAT(service->LoadIssues(),
                ::testing::ElementsAre(LoadIssue{.plugin_id = c.want_issue_id,
                                                 .code = std::string(kIssueRecordUnavailable)}));
    EXPECT_EQ(ReadText(state_dir + c.file), c.bytes);
    EXPECT_EQ(ReadText(state_dir + c.file + ".bak"), "backup");
    // Also matters for other.echo.json, which holds a manifest for local.echo: the record must not
    // turn up under the id inside it.
    EXPECT_FALSE(service->Lookup("local.echo").has_value());
    // The other plug-ins load: the built-in is there.
    EXPECT_TRUE(service->Lookup(std::string(kBuiltinQuorvelID)).has_value());
    // In the remaining cases another id or none is blocked, so saving local.echo would not be
    // refused there.
    if (c.want_issue_id == "local.echo") {
      // A blocked id is never written until the next start.
      EXPECT_TRUE(
          Is(service->Save(StateRecord(echo, kSourceLocal, kModeEnabled)), ErrRecordUnavailable()));
      // The refusal comes before any file is touched, so the unusable record is still there
      // unchanged.
      EXPECT_EQ(ReadText(state_dir + c.file), c.bytes);
    }
  }
}

TEST(RecordsTest, StatesFollowModesAndForeignPlatformsAreKept) {
  generationengine::pluginrpc::Manifest echo = testing::LocalEchoManifest();
  generationengine::pluginrpc::Manifest foreign = echo;
  // Meant to differ from the platform the tests run on; on darwin/arm64 itself the record would
  // match the host and load as "disabled".
  foreign.platform = "darwin";
  foreign.arch = "arm64";
  struct Case {
    std::string name;
    Installation record;
    std::string want_state;
    std::string want_mode;
  };
  std::vector<Case> cases = {
      {"enabled", StateRecord(echo, kSourceLocal, kModeEnabled), "pending", "enabled"},
      {"disabled", StateRecord(echo, kSourceLocal, kModeDisabled), "disabled", "disabled"},
      {"foreign platform", StateRecord(foreign, kSourceLocal, kModeDisabled), "unsupported",
       "disabled"},
  };
  // Index 2 is the foreign platform case, so it has to follow when cases are added or reordered.
  // The list shows that an unsupported record keeps its files.
  cases[2].record.files = {"manifest.json", "bin/echo"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const std::string state_dir = PluginRoot(dir) + "/.state/";
    WriteText(state_dir + "local.echo.json", Encoded(c.record));
    // Backups and temporary files of atomic writes are never loaded.
    WriteText(state_dir + "broken.one.json.bak", "{");
    // Neither this name nor the one above ends in ".json". Both files hold broken JSON, so loading
    // either would show up as an issue below.
    WriteText(state_dir + ".state-1234", "{");
    std::unique_ptr<Service> service = NewRegistry(dir.path(), "", false, {});
    EXPECT_THAT(service->LoadIssues(), ::testing::IsEmpty());
    std::optional<Installation> loaded = service->Lookup("local.echo");
    ASSERT_TRUE(loaded.has_value());
    // State and mode are checked apart because they can differ: "enabled" loads as "pending", and
    // the foreign package is "unsupported" while its mode stays "disabled".
    EXPECT_EQ(loaded->state, c.want_state);
    EXPECT_EQ(loaded->mode, c.want_mode);
    EXPECT_EQ(loaded->files, c.record.files);
    // The directory is worked out from the package root and the id at load, for an unsupported
    // package too.
    EXPECT_EQ(loaded->directory, PluginRoot(dir) + "/local.echo");
  }
}

TEST(RecordsTest, PackagePublishedAfterItsUninstallationTakesTheRecordsPlace) {
  generationengine::pluginrpc::Manifest echo = testing::LocalEchoManifest();
  generationengine::pluginrpc::Manifest changed = echo;
  // Used with a later time, so that the differing manifest is the only reason for refusing the
  // package.
  changed.version = "1.0.1";
  Installation uninstalled = StateRecord(echo, kSourceLocal, kModeUninstalled);
  struct Case {
    std::string name;
    generationengine::pluginrpc::Manifest manifest;
    // Counted from the uninstalled record's installed_at: 60 makes the package a minute newer, -60
    // a minute older.
    int64_t installed_after_seconds;
    std::string want_state;  // empty: blocked
  };
  std::vector<Case> cases = {
      {"reinstalled", echo, 60, "pending"},
      {"older package", echo, -60, ""},
      {"another manifest", changed, 60, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const std::string state = PluginRoot(dir) + "/.state/local.echo.json";
    WriteText(state, Encoded(uninstalled));
    Installation published = StateRecord(c.manifest, kSourceLocal, kModeEnabled);
    // The version of the package's own record is not compared on this path; Save sets it to 1 when
    // the record is taken over.
    published.lifecycle_version = 0;
    published.installed_at =
        uninstalled.installed_at.Add(std::chrono::seconds(c.installed_after_seconds));
    const std::string published_path = PluginRoot(dir) + "/local.echo/installation.json";
    WriteText(published_path, Encoded(published));
    CapturedLog log;
    std::unique_ptr<Service> service = NewRegistry(dir.path(), "", false, {});

    std::optional<Installation> loaded = service->Lookup("local.echo");
    // The package's own record is only read, whether it is accepted or refused.
    EXPECT_EQ(ReadText(published_path), Encoded(published));
    if (c.want_state.empty()) {
      EXPECT_FALSE(loaded.has_value());
      EXPECT_THAT(log.Errors("model plugin record unavailable; original files retained"),
                  ::testing::ElementsAre("uninstalled plugin has unexpected package files; "
                                         "records and backup retained"));
      // After a refusal the lifecycle record still says uninstalled, byte for byte.
      EXPECT_EQ(ReadText(state), Encoded(uninstalled));
      continue;
    }
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->state, c.want_state);
    EXPECT_EQ(loaded->mode, "enabled");
    // The time comes from the published package, not from the moment of recovery.
    EXPECT_EQ(loaded->installed_at, published.installed_at);
    // Saved as the new lifecycle record, the uninstalled one kept as its backup.
    EXPECT_EQ(ReadText(state + ".bak"), Encoded(uninstalled));
    EXPECT_THAT(ReadText(state), ::testing::HasSubstr("\"mode\": \"enabled\""));
  }
}

TEST(RecordsTest, ListIsSortedByIdAndHoldsTheBuiltin) {
  testsupport::TempDir dir;
  // Written out of order, so that the sorted result below does not simply repeat the order of
  // creation.
  for (const char* id : {"b.a", "a.c", "a.b"}) {
    generationengine::pluginrpc::Manifest m = testing::LocalEchoManifest();
    m.id = id;  // its routes leave its namespace: kept as unsupported, still listed
    WriteText(PluginRoot(dir) + "/.state/" + id + ".json",
              Encoded(StateRecord(m, kSourceLocal, kModeEnabled)));
  }
  std::unique_ptr<Service> service = NewRegistry(dir.path(), "", false, {});
  std::vector<std::string> ids;
  for (const Installation& record : service->List()) ids.push_back(record.manifest.id);
  // The built-in is listed although no record file was written for it.
  EXPECT_THAT(ids, ::testing::ElementsAre("a.b", "a.c", "b.a", "quorvel.quorvel"));
  EXPECT_EQ(service->Lookup("a.b")->state, "unsupported");
}

TEST(RecordsTest, ManifestsEqualIgnoresKeyOrderAndWhiteSpaceOnly) {
  const std::string text = ReadText(testing::LocalEchoDir() + "/manifest.json");
  // The same document with its keys sorted and without white space.
  const std::string reordered = nlohmann::json::parse(text).dump();
  // Guards the test itself: if the file were already sorted and compact, both manifests would come
  // from the same text and equality would prove nothing.
  ASSERT_NE(text, reordered);
  Result<generationengine::pluginrpc::Manifest> a =
      generationengine::pluginrpc::ParseManifest(text);
  Result<generationengine::pluginrpc::Manifest> b =
      generationengine::pluginrpc::ParseManifest(reordered);
  PLUVO_ASSERT_OK(a.error());
  PLUVO_ASSERT_OK(b.error());
  EXPECT_TRUE(ManifestsEqual(*a, *b));

  // Each copy changes one thing, first an added list element and then one entry of a keyed field,
  // so a comparison that skipped either would be caught.
  generationengine::pluginrpc::Manifest more = *b;
  more.capabilities.push_back("video");
  EXPECT_FALSE(ManifestsEqual(*a, more));
  generationengine::pluginrpc::Manifest renamed = *b;
  renamed.name["en"] = "Echo";
  EXPECT_FALSE(ManifestsEqual(*a, renamed));
}

}  // namespace
}  // namespace pluvo::service::pluginstore
