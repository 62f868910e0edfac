// Start-up recovery of project directories found below <workspace>/projects, through the
// workspace state service over a real SQLite registry.
#include "services/server/internal/service/workspacestate/filesystem_recovery.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/time_text.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/repository/projects/models.h"
#include "services/server/internal/service/projects/manifest.h"
#include "services/server/internal/service/workspacestate/test_support.h"

namespace pluvo::service::workspacestate {
namespace {

using repository::projects::WorkspaceProjectModel;
using testing::Listing;

// Lays project directories, leftover files and registry rows in a temporary workspace, runs the
// start-up recovery over them, and compares the rows, log records and files that result.
// Everything must be on disk and in the registry before the service is built, because building it
// runs the recovery and leaves any failure in InitErr. Table cases cover what is registered and
// reported, and the later fixtures cover failures, clearing up and the split between the two
// parts. Age decides what counts as debris, so files and directories are given an old modification
// time whenever they should be removable.
enum class EntryKind { kDirectory, kFile, kLinkToProject };

// One entry to lay below the projects directory. Names in metadata_files get a one-letter content,
// so a project-create-pending listed there counts as an operation's marker, while
// creating_without_operation writes the same file empty. metadata_dir_is_file cannot be combined
// with either, because it puts a file where they need a directory.
struct EntrySetup {
  std::string name;
  EntryKind kind = EntryKind::kDirectory;
  std::optional<std::string> manifest;      // no manifest file when absent
  std::vector<std::string> metadata_files;  // created below <entry>/.quorvel-pluvo
  bool creating_without_operation = false;  // an empty create-pending marker
  bool metadata_dir_is_file = false;        // .quorvel-pluvo is a file: markers cannot be read
};

// The part of a row that differs between cases; status, category, storage mode and the archive and
// trash times are expected to be the same for all rows and are checked directly in the test.
struct WantRow {
  std::string id;
  std::string project_dir;  // below the workspace, or absolute
  std::string name;
  std::string description;
  std::string created_at;  // empty: set by the registry at insert, close to now
};

// One expected log record. An empty text field demands that the key is absent or empty, so a
// record with an unexpected error or count fails too.
struct WantLog {
  int level;
  std::string message;
  std::string path;        // the "path" key, below the workspace; empty: key absent
  std::string error_part;  // contained in the "error" key; empty: key absent
  std::string count;       // the "count" key; empty: key absent
};

// One start-up: what is there before it and everything that may be seen after it. rows and logs
// are complete lists, so a surplus row or record fails the case; rows may stand in any order, logs
// must stand in the order they are written.
struct RecoveryCase {
  std::string name;
  std::vector<EntrySetup> entries;
  std::vector<WorkspaceProjectModel> registered_before;
  std::vector<WantRow> rows;  // every row afterwards
  std::vector<WantLog> logs;  // every record logged while building
  bool remove_projects_dir = false;
  std::string init_error_prefix;  // empty: healthy
  std::vector<std::string> gone;  // below the projects directory, absent afterwards
  std::vector<std::string> kept;  // below the projects directory, present afterwards
};

// GoogleTest finds this by argument-dependent lookup and prints a failing parameter as its case
// name; without it the struct would be shown as raw bytes.
void PrintTo(const RecoveryCase& c, std::ostream* os) { *os << c.name; }

// A row present before the recovery. It sets no storage mode and so keeps the default one,
// read-only; tests that need a database project set storage_mode afterwards. 1700000000 is
// 2023-11-14T22:13:20Z, the creation time that cases with such a row expect to find unchanged.
WorkspaceProjectModel Registered(const std::string& id, const std::string& dir,
                                 const std::string& name) {
  WorkspaceProjectModel row;
  row.id = id;
  row.name = name;
  row.project_dir = dir;
  // Holds the same absolute text as project_dir, unlike rows made by the recovery, whose
  // relative_dir is a path such as projects/alpha.
  row.relative_dir = dir;
  row.created_at = Time::FromUnix(1700000000);
  row.updated_at = row.created_at;
  return row;
}

// Puts the description before the schema version, the reverse of testing::Manifest, because cases
// vary the description more freely. Version 2 is the one that the recovery accepts; the cases with
// 1 and 3 expect a warning and no row.
std::string M(const std::string& id, const std::string& name, const std::string& created_at,
              const std::string& description = "", int schema_version = 2) {
  return testing::Manifest(id, name, created_at, schema_version, description);
}

// The table is built on the first call, so the suite instantiation below can use it during static
// initialization without depending on the order in which globals are set up.
const std::vector<RecoveryCase>& Cases() {
  // Expected logs follow directory name order, not the order of entries: half is laid before
  // early, yet early is reported first. The count record comes last and is missing when nothing
  // was registered. In the marker failure case a is registered, b stops the recovery and c is not
  // reached, so one row remains and no count is logged. Where two directories claim the id same,
  // projects/one wins because it sorts before projects/two, and the loser leaves no record.
  static const std::vector<RecoveryCase> cases = {
      {.name = "NoProjectsDirectoryIsHealthyAndSilent", .remove_projects_dir = true},
      {.name = "EmptyProjectsDirectoryIsSilent"},
      {.name = "BlankIdAndNameFallBackToDirectoryName",
       .entries = {{.name = "alpha", .manifest = M("  ", " ", "2024-03-01T08:00:00Z")}},
       .rows = {{"alpha", "projects/alpha", "alpha", "", "2024-03-01T08:00:00Z"}},
       .logs = {{log::kInfo, "filesystem workspace projects recovered", "", "", "1"}}},
      {.name = "DirectoryNameIsCleanedIntoAnId",
       .entries = {{.name = "My Series!", .manifest = M("", "", "2024-03-01T08:00:00+08:00")}},
       .rows = {{"My-Series", "projects/My Series!", "My-Series", "", "2024-03-01T00:00:00Z"}},
       .logs = {{log::kInfo, "filesystem workspace projects recovered", "", "", "1"}}},
      {.name = "ManifestIdWinsOverDirectoryNameAndTextsAreTrimmed",
       .entries = {{.name = "beta",
                    .manifest = M(" gamma ", " 夜市 ", " 2024-05-06T07:08:09.5Z ", " 短剧 ")}},
       .rows = {{"gamma", "projects/beta", "夜市", "短剧", "2024-05-06T07:08:09.5Z"}},
       .logs = {{log::kInfo, "filesystem workspace projects recovered", "", "", "1"}}},
      {.name = "UnreadableCreatedAtGivesNoTimeOfItsOwn",
       .entries = {{.name = "late", .manifest = M("late", "Late", "yesterday")}},
       .rows = {{"late", "projects/late", "Late", "", ""}},
       .logs = {{log::kInfo, "filesystem workspace projects recovered", "", "", "1"}}},
      {.name = "EmptyCreatedAtIsNow",
       .entries = {{.name = "fresh", .manifest = M("fresh", "Fresh", "")}},
       .rows = {{"fresh", "projects/fresh", "Fresh", "", ""}},
       .logs = {{log::kInfo, "filesystem workspace projects recovered", "", "", "1"}}},
      {.name = "OldSchemaVersionIsReportedWithItsPath",
       .entries = {{.name = "old", .manifest = M("old", "Old", "2024-03-01T08:00:00Z", "", 1)}},
       .logs = {{log::kWarn, "workspace project manifest could not be recovered", "projects/old",
                 "unsupported project schema version 1", ""}}},
      {.name = "ManifestThatIsNoJSONIsReported",
       .entries = {{.name = "broken", .manifest = "{not json"}},
       .logs = {{log::kWarn, "workspace project manifest could not be recovered", "projects/broken",
                 "decoding", ""}}},
      {.name = "DirectoryWithoutManifestIsSkippedSilently",
       .entries = {{.name = "scratch", .metadata_files = {"notes.txt"}}}},
      {.name = "PendingCreationWaitsForItsRetry",
       .entries = {{.name = "making",
                    .manifest = M("making", "Making", "2024-03-01T08:00:00Z"),
                    .metadata_files = {"project-create-pending"}}},
       .logs = {{log::kWarn, "uncommitted project creation awaits retry", "projects/making", "",
                 ""}}},
      {.name = "PendingImportStaysIsolated",
       .entries = {{.name = "importing",
                    .manifest = M("importing", "Importing", "2024-03-01T08:00:00Z"),
                    .metadata_files = {"import-pending"}}},
       .logs = {{log::kWarn, "uncommitted project import remains isolated", "projects/importing",
                 "", ""}}},
      {.name = "CreationWithoutOperationIsRolledBack",
       .entries = {{.name = "half",
                    .manifest = M("half", "Half", "2024-03-01T08:00:00Z"),
                    .creating_without_operation = true},
                   {.name = "early", .creating_without_operation = true},
                   {.name = "kept", .manifest = M("kept", "Kept", "2024-03-01T08:00:00Z")}},
       .rows = {{"kept", "projects/kept", "Kept", "", "2024-03-01T08:00:00Z"}},
       .logs = {{log::kWarn, "uncommitted project creation rolled back", "projects/early", "", ""},
                {log::kWarn, "uncommitted project creation rolled back", "projects/half", "", ""},
                {log::kInfo, "filesystem workspace projects recovered", "", "", "1"}},
       .gone = {"early", "half"}},
      {.name = "CreationWithoutOperationOfAnIdRegisteredElsewhereIsKept",
       .entries = {{.name = "alpha",
                    .manifest = M("alpha", "New", "2024-03-01T08:00:00Z"),
                    .creating_without_operation = true}},
       .registered_before = {Registered("alpha", "/elsewhere/alpha", "Old")},
       .rows = {{"alpha", "/elsewhere/alpha", "Old", "", "2023-11-14T22:13:20Z"}},
       .kept = {"alpha/.quorvel-pluvo/project-create-pending"}},
      {.name = "ImportWithACreationMarkerStaysIsolated",
       .entries = {{.name = "importing",
                    .manifest = M("importing", "Importing", "2024-03-01T08:00:00Z"),
                    .metadata_files = {"import-pending"},
                    .creating_without_operation = true}},
       .logs = {{log::kWarn, "uncommitted project creation awaits retry", "projects/importing", "",
                 ""}},
       .kept = {"importing/project.media.json"}},
      {.name = "RegisteredIdIsLeftAloneEvenWhenItPointsElsewhere",
       .entries = {{.name = "alpha", .manifest = M("alpha", "New", "2024-03-01T08:00:00Z")}},
       .registered_before = {Registered("alpha", "/elsewhere/alpha", "Old")},
       .rows = {{"alpha", "/elsewhere/alpha", "Old", "", "2023-11-14T22:13:20Z"}}},
      {.name = "FilesAndLinksAreNoProjects",
       .entries = {{.name = "notes.md", .kind = EntryKind::kFile},
                   {.name = "linked",
                    .kind = EntryKind::kLinkToProject,
                    .manifest = M("linked", "Linked", "2024-03-01T08:00:00Z")}}},
      {.name = "SeveralProjectsAreCountedOnce",
       .entries = {{.name = "a", .manifest = M("a", "A", "2024-03-01T08:00:00Z")},
                   {.name = "b", .manifest = M("b", "B", "2024-03-02T08:00:00Z")},
                   {.name = "c", .manifest = M("c", "C", "2024-03-03T08:00:00Z", "", 3)}},
       .rows = {{"a", "projects/a", "A", "", "2024-03-01T08:00:00Z"},
                {"b", "projects/b", "B", "", "2024-03-02T08:00:00Z"}},
       .logs = {{log::kWarn, "workspace project manifest could not be recovered", "projects/c",
                 "unsupported project schema version 3", ""},
                {log::kInfo, "filesystem workspace projects recovered", "", "", "2"}}},
      {.name = "TwoDirectoriesClaimingOneIdRegisterTheFirst",
       .entries = {{.name = "one", .manifest = M("same", "One", "2024-03-01T08:00:00Z")},
                   {.name = "two", .manifest = M("same", "Two", "2024-03-01T08:00:00Z")}},
       .rows = {{"same", "projects/one", "One", "", "2024-03-01T08:00:00Z"}},
       .logs = {{log::kInfo, "filesystem workspace projects recovered", "", "", "1"}}},
      {.name = "MarkerLookupFailureStopsTheRecovery",
       .entries = {{.name = "a", .manifest = M("a", "A", "2024-03-01T08:00:00Z")},
                   {.name = "b",
                    .manifest = M("b", "B", "2024-03-01T08:00:00Z"),
                    .metadata_dir_is_file = true},
                   {.name = "c", .manifest = M("c", "C", "2024-03-01T08:00:00Z")}},
       .rows = {{"a", "projects/a", "A", "", "2024-03-01T08:00:00Z"}},
       .init_error_prefix = "recovering filesystem projects: "},
  };
  return cases;
}

// Every case is found alike whoever lists the projects directory.
class FilesystemRecoveryTest
    : public testing::WorkspaceStateTest,
      public ::testing::WithParamInterface<std::tuple<RecoveryCase, Listing>> {
 protected:
  // Builds the case on disk first and in the registry second. The ASSERT inside leaves only this
  // helper, so the caller has to check HasFatalFailure before it goes on.
  void Lay(const RecoveryCase& c) {
    // Done before the entries are laid, since removing the directory afterwards would take them
    // with it.
    if (c.remove_projects_dir) std::filesystem::remove_all(ProjectsDir());
    for (const EntrySetup& e : c.entries) {
      const std::string path = ProjectsDir() + "/" + e.name;
      switch (e.kind) {
        case EntryKind::kFile:
          WriteText(path, "not a project");
          break;
        case EntryKind::kLinkToProject: {
          // The target lies outside the workspace and is a complete project, so the link itself is
          // the only reason for the recovery to pass it over.
          const std::string target = dir_.path() + "/outside/" + e.name;
          // A link entry must carry a manifest: the optional is dereferenced without a check.
          WriteText(target + "/project.media.json", *e.manifest);
          std::filesystem::create_directory_symlink(target, path);
          break;
        }
        case EntryKind::kDirectory:
          // Created explicitly, because an entry with neither manifest nor markers would otherwise
          // leave no directory at all.
          std::filesystem::create_directories(path);
          if (e.manifest) WriteText(path + "/project.media.json", *e.manifest);
          for (const std::string& f : e.metadata_files) {
            // The content only has to be non-empty. For project-create-pending that is what
            // separates a creation awaiting its retry from one to roll back.
            WriteText(path + "/.quorvel-pluvo/" + f, "x");
          }
          if (e.creating_without_operation) {
            // The empty content is the point: it marks a creation without an operation id, which
            // is rolled back when no row claims it.
            WriteText(path + "/.quorvel-pluvo/project-create-pending", "");
          }
          // With a file in the place of the metadata directory, looking for a marker below it
          // gives an error other than "not found", and such an error stops the recovery.
          if (e.metadata_dir_is_file) WriteText(path + "/.quorvel-pluvo", "in the way");
          break;
      }
    }
    for (const WorkspaceProjectModel& row : c.registered_before) {
      Error err = repos_.workspace->UpsertProject(ctx_, row);
      PLUVO_ASSERT_OK(err);
    }
  }

  // Lets the table name paths without knowing the temporary workspace: projects/alpha becomes
  // <workspace>/projects/alpha, while /elsewhere/alpha stays as it is.
  std::string Below(const std::string& path) const {
    return strings::HasPrefix(path, "/") ? path : workspace_ + "/" + path;
  }
};

// Runs one case under one way of listing the projects directory. The expectations do not mention
// the listing, so a listing begun ahead, or one that belongs to another workspace and must not be
// used, has to end in the same rows, logs and files.
TEST_P(FilesystemRecoveryTest, RegistersWhatIsFoundOnDisk) {
  const auto& [c, listing] = GetParam();
  Lay(c);
  // A failed ASSERT in Lay returns from Lay alone; without this check the recovery would run over
  // a half-laid case and report misleading differences.
  ASSERT_FALSE(HasFatalFailure());
  // Taken before the build and moved back by 1000000000 nanoseconds, one second, so that a
  // creation time stored with less precision than the clock still does not appear to lie before
  // the start.
  const Time before = Time::FromUnixNano(Time::Now().UnixNano() - 1000000000);

  Service& state = Build(Error(), listing);

  // A recovery that fails does not keep the service from being built. The error stays readable in
  // InitErr, and the rows registered before it are still compared below.
  if (c.init_error_prefix.empty()) {
    PLUVO_EXPECT_OK(state.InitErr());
  } else {
    EXPECT_TRUE(strings::HasPrefix(state.InitErr().Message(), c.init_error_prefix))
        << state.InitErr().Message();
  }

  std::vector<WorkspaceProjectModel> rows = Rows();
  // Has to be an ASSERT: the loop below indexes expected by the position in rows and would run
  // past its end if there were more rows than expected.
  ASSERT_EQ(rows.size(), c.rows.size());
  std::vector<WantRow> expected = c.rows;
  // Rows are compared by position and come back in id order, so the expectations are brought into
  // that order. This lets a case list its rows as it likes.
  std::sort(expected.begin(), expected.end(),
            [](const WantRow& a, const WantRow& b) { return a.id < b.id; });
  for (size_t i = 0; i < rows.size(); ++i) {
    const WorkspaceProjectModel& row = rows[i];
    const WantRow& want = expected[i];
    SCOPED_TRACE(want.id);
    EXPECT_EQ(row.id, want.id);
    EXPECT_EQ(row.project_dir, Below(want.project_dir));
    EXPECT_EQ(row.name, want.name);
    EXPECT_EQ(row.description, want.description);
    EXPECT_EQ(row.status, "active");
    EXPECT_EQ(row.category, "agent");
    // Holds for recovered rows and for those from Registered alike, since neither sets a storage
    // mode other than the default.
    EXPECT_TRUE(row.ReadOnly()) << row.storage_mode;
    EXPECT_FALSE(row.archived_at.has_value());
    EXPECT_FALSE(row.trashed_at.has_value());
    // A recovered project has not been updated since its creation, so both times come from one
    // value, even when that value is the time of registration.
    EXPECT_EQ(row.created_at, row.updated_at);
    // Limited to cases in which the recovery made all the rows, because the form of relative_dir
    // is its own choice only there.
    if (c.registered_before.empty()) {
      EXPECT_EQ(row.relative_dir, want.project_dir);
    }
    // A missing or unreadable time in the manifest is replaced by the time of registration, which
    // can only be bounded: not before the second ahead of the build and not after now.
    if (want.created_at.empty()) {
      EXPECT_FALSE(row.created_at.Before(before)) << FormatRFC3339Nano(row.created_at);
      EXPECT_FALSE(row.created_at.After(Time::Now())) << FormatRFC3339Nano(row.created_at);
    } else {
      // Compared as points in time and not as text, so fractions and offsets matter only by their
      // value. The manifest time 08:00:00+08:00, for example, has to equal the expected 00:00:00Z.
      Result<Time> at = ParseRFC3339(want.created_at);
      PLUVO_ASSERT_OK(at);
      EXPECT_EQ(row.created_at, *at) << FormatRFC3339Nano(row.created_at);
    }
  }

  std::vector<log::Record> records = logs_->Records();
  // Covers all records of the build, so the silent cases prove their silence here: their expected
  // list is empty.
  ASSERT_EQ(records.size(), c.logs.size());
  for (size_t i = 0; i < records.size(); ++i) {
    const log::Record& got = records[i];
    const WantLog& want = c.logs[i];
    SCOPED_TRACE(want.message);
    EXPECT_EQ(got.level, want.level);
    EXPECT_EQ(got.message, want.message);
    // The empty path is kept apart because Below would turn it into "<workspace>/" and so demand a
    // path where the key should be absent.
    EXPECT_EQ(log::MemoryHandler::AttrText(got, "path"), want.path.empty() ? "" : Below(want.path));
    const std::string error = log::MemoryHandler::AttrText(got, "error");
    if (want.error_part.empty()) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_TRUE(strings::Contains(error, want.error_part)) << error;
    }
    EXPECT_EQ(log::MemoryHandler::AttrText(got, "count"), want.count);
  }
  // Rows and logs alone would not show whether a rolled-back directory really went or an isolated
  // one was left in place.
  for (const std::string& path : c.gone) EXPECT_FALSE(Exists(ProjectsDir() + "/" + path)) << path;
  for (const std::string& path : c.kept) EXPECT_TRUE(Exists(ProjectsDir() + "/" + path)) << path;
}

// GoogleTest needs distinct names made of letters, digits and underscores. The listing is part of
// the name because each case occurs once for each listing; a plain name means that the recovery
// lists the directory itself.
std::string RecoveryCaseName(
    const ::testing::TestParamInfo<std::tuple<RecoveryCase, Listing>>& info) {
  const auto& [c, listing] = info.param;
  switch (listing) {
    case Listing::kAhead:
      return c.name + "_ListedAhead";
    case Listing::kAheadOfAnotherWorkspace:
      return c.name + "_ListedAheadElsewhere";
    default:
      return c.name;
  }
}

// Combine pairs every case with every listing, so a case added to the table is run three times
// without further changes.
INSTANTIATE_TEST_SUITE_P(Cases, FilesystemRecoveryTest,
                         ::testing::Combine(::testing::ValuesIn(Cases()),
                                            ::testing::Values(Listing::kByTheRecovery,
                                                              Listing::kAhead,
                                                              Listing::kAheadOfAnotherWorkspace)),
                         RecoveryCaseName);

// Tests that stand alone use a fixture without a parameter; FilesystemRecoveryTest reads GetParam
// and can be run only through its instantiation.
class FilesystemRecoveryFailureTest : public testing::WorkspaceStateTest {};

// Makes the registry refuse the third of five projects and follows the error outwards, from the
// rows that remain to each service built on the workspace state.
TEST_F(FilesystemRecoveryFailureTest, RegistryFailureKeepsEarlierProjectsAndFailsTheService) {
  for (const std::string id : {"p1", "p2", "p3", "p4", "p5"}) {
    WriteText(ProjectsDir() + "/" + id + "/project.media.json",
              testing::Manifest(id, id, "2024-03-01T08:00:00Z"));
  }
  // A trigger lets the registry be read and p1 and p2 be inserted as usual. RAISE(ABORT) undoes
  // only the statement that fired it, so earlier rows survive and its text can be found in the
  // resulting error.
  Exec(
      "CREATE TRIGGER fail_p3 BEFORE INSERT ON projects WHEN NEW.id = 'p3' "
      "BEGIN SELECT RAISE(ABORT, 'injected failure'); END");

  Service& state = Build();

  const std::string err = state.InitErr().Message();
  EXPECT_TRUE(strings::HasPrefix(err, "recovering filesystem projects: ")) << err;
  EXPECT_TRUE(strings::Contains(err, "injected failure")) << err;
  std::vector<std::string> ids;
  for (const auto& row : Rows()) ids.push_back(row.id);
  // Directories are decided in name order: p1 and p2 are in, p3 fails, and p4 and p5 are not
  // tried. Exactly these two rows show both that earlier work is kept and that the recovery
  // stopped.
  EXPECT_EQ(ids, (std::vector<std::string>{"p1", "p2"}));
  // The count line belongs to a finished recovery only.
  EXPECT_FALSE(logs_->Find("filesystem workspace projects recovered").has_value());
  // Every composed service reports the failure.
  EXPECT_EQ(state.Projects()->InitErr().Message(), err);
  EXPECT_EQ(state.Documents()->InitErr().Message(), err);
  EXPECT_EQ(state.Chat()->InitErr().Message(), err);
  EXPECT_EQ(state.Approvals()->InitErr().Message(), err);
  EXPECT_EQ(state.Selections()->InitErr().Message(), err);
  // p1 is registered and read-only, yet the answer is the start-up error: a failed start is
  // reported before the project itself is looked at.
  EXPECT_EQ(state.Documents()->RequireProjectWritable(ctx_, "p1").Message(), err);
}

// A missing projects directory counts as an empty one, so the failure needs something that exists
// but cannot be listed. A plain file in its place does that, whatever rights the test runs with.
TEST_F(FilesystemRecoveryFailureTest, UnlistableProjectsDirectoryNamesIt) {
  std::filesystem::remove_all(ProjectsDir());
  WriteText(ProjectsDir(), "a file where the directory belongs");

  Service& state = Build();

  // Joins the prefix added by the service to the one added by the recovery, with the full path, so
  // neither layer may drop or repeat its part.
  const std::string want =
      "recovering filesystem projects: reading projects directory " + ProjectsDir() + ": ";
  EXPECT_TRUE(strings::HasPrefix(state.InitErr().Message(), want)) << state.InitErr().Message();
  EXPECT_TRUE(strings::Contains(state.InitErr().Message(), "not a directory"))
      << state.InitErr().Message();
}

TEST_F(FilesystemRecoveryFailureTest, RecoveryChangesNothingOnDisk) {
  const std::string project = ProjectsDir() + "/alpha";
  // With id, name and time all unusable, the recovery has to make up each of them for the row.
  // This gives it the most reason to write something back, which it must not do.
  const std::string manifest = testing::Manifest("", "", "not a time");
  WriteText(project + "/project.media.json", manifest);
  WriteText(project + "/work/episode-1.md", "# 第一集\n");
  // Read before the build and compared afterwards: a manifest rewritten with the same bytes would
  // pass the text comparison but not this one.
  const auto before = std::filesystem::last_write_time(project + "/project.media.json");

  Service& state = Build();

  PLUVO_ASSERT_OK(state.InitErr());
  std::ifstream in(project + "/project.media.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, manifest);
  EXPECT_EQ(std::filesystem::last_write_time(project + "/project.media.json"), before);
  std::vector<std::string> names;
  // The complete tree is listed to catch anything added, such as a metadata directory or a
  // leftover temporary file. Directory iteration has no defined order, hence the sort.
  for (const auto& e : std::filesystem::recursive_directory_iterator(project)) {
    names.push_back(std::filesystem::relative(e.path(), project).string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"project.media.json", "work", "work/episode-1.md"}));
}

// Follows the default storage mode through to its effect: writing is refused with the domain's own
// error, while the directory of the project can still be looked up.
TEST_F(FilesystemRecoveryFailureTest, RecoveredProjectIsReadOnlyToTheDocumentService) {
  WriteText(ProjectsDir() + "/alpha/project.media.json",
            testing::Manifest("alpha", "Alpha", "2024-03-01T08:00:00Z"));

  Service& state = Build();

  PLUVO_ASSERT_OK(state.InitErr());
  EXPECT_TRUE(Is(state.Documents()->RequireProjectWritable(ctx_, "alpha"),
                 domain::ErrLegacyProjectReadOnly));
  Result<std::string> dir = state.Projects()->ProjectDir(ctx_, "alpha");
  PLUVO_ASSERT_OK(dir);
  EXPECT_EQ(*dir, ProjectsDir() + "/alpha");
}

// What a killed process leaves besides whole projects: the temporary files of atomic
// writes, a marker of a creation that did finish, and a manifest the registry moved past.
class StartupCleanupTest : public testing::WorkspaceStateTest {
 protected:
  // A file last written well before this process started.
  void WriteOld(const std::string& path, const std::string& text = "partial") {
    // The text goes first, because writing sets the modification time to now and would undo the
    // ageing.
    WriteText(path, text);
    // Access and modification time, in that order, both at 1600000000, which is
    // 2020-09-13T12:26:40Z and well before any run of this process.
    const timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
    // NOFOLLOW sets the times of the path itself, so a link would be aged and its target left
    // alone. The ASSERT ends only this helper, not the test that calls it.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }

  // A database project as its creation leaves it, with its registry row.
  void CreateDatabaseProject(const std::string& id, const std::string& dir, const std::string& name,
                             const std::string& status = "active") {
    WorkspaceProjectModel row;
    row.id = id;
    row.name = name;
    row.description = "短剧";
    // This storage mode makes the row a database project: its directory is cleared up and its
    // manifest kept in line with the row, in contrast to the read-only default.
    row.storage_mode = "document-db-v1";
    row.status = status;
    row.category = "agent";
    row.project_dir = dir;
    row.relative_dir = dir;
    row.created_at = Time::FromUnix(1700000000);
    row.updated_at = row.created_at;
    Error err = repos_.workspace->UpsertProject(ctx_, row);
    PLUVO_ASSERT_OK(err);
    // Name and description equal those of the row, so no repair is due. Tests that want one
    // overwrite the manifest after this call, which also means that the overwriting has to come
    // second.
    WriteText(dir + "/project.media.json",
              testing::Manifest(id, name, "2023-11-14T22:13:20Z", 2, "短剧"));
  }

  // Gives an empty string for a file that cannot be opened, so a manifest that disappeared shows
  // up as a difference from its expected text.
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
};

// Sets removable files beside near misses that each fail one condition: the name, the place, the
// age or the kind of entry. The names that go end in six letters or digits, or in sixteen
// lower-case hex digits.
TEST_F(StartupCleanupTest, StrayWriteFilesOlderThanTheProcessGo) {
  const std::string project = ProjectsDir() + "/p1";
  CreateDatabaseProject("p1", project, "夜市");
  // Aged like the debris, so that it would not be spared for being new if the clean-up went
  // through the link made below.
  const std::string outside = dir_.path() + "/outside";
  WriteOld(outside);
  const std::vector<std::string> gone = {
      workspace_ + "/.quorvel-write-AbC123",
      workspace_ + "/.quorvel-pluvo/.quorvel-write-0123456789abcdef",
      workspace_ + "/.quorvel-pluvo/project-operations/.quorvel-write-Zz9Zz9",
      workspace_ + "/.quorvel-pluvo/db/.quorvel-write-Db0Db0",
      project + "/.quorvel-write-xYz789",
      // A directory left before its manifest was written keeps its marker's temporary file.
      ProjectsDir() + "/half/.quorvel-pluvo/.quorvel-write-fedcba9876543210",
  };
  for (const std::string& path : gone) WriteOld(path);
  const std::vector<std::string> kept_files = {
      project + "/.quorvel-write-short",             // five characters
      project + "/.quorvel-write-0123456789ABCDEF",  // the hex form is lower case
      project + "/.quorvel-write-AbC123.bak",
      project + "/x.quorvel-write-AbC123",
      project + "/.quorvel-pluvo/.quorvel-write-AbC123",  // a finished project's: never read
  };
  // These are old as well, so age cannot be what saves them; only their name or their place can.
  for (const std::string& path : kept_files) WriteOld(path);
  // Written after this process started: some other writer's, still in flight.
  const std::string fresh = project + "/.quorvel-write-FrEsH1";
  // Has a fitting name and lies in a directory that is cleaned, so only its recent modification
  // time protects it.
  WriteText(fresh, "in flight");
  const std::string link = project + "/.quorvel-write-LnK123";
  std::filesystem::create_symlink(outside, link);
  const std::string dir = project + "/.quorvel-write-Dir123";
  std::filesystem::create_directories(dir);

  Service& state = Build();

  PLUVO_ASSERT_OK(state.InitErr());
  for (const std::string& path : gone) EXPECT_FALSE(Exists(path)) << path;
  for (const std::string& path : kept_files) EXPECT_TRUE(Exists(path)) << path;
  for (const std::string& path : {fresh, link, dir, outside}) EXPECT_TRUE(Exists(path)) << path;
  // Existence alone could be satisfied by a regular file put in its place, so the entry is also
  // checked to be a link still.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  // Only the temporary file inside goes. The directory has no manifest and no marker, so it is
  // neither registered nor rolled back.
  EXPECT_TRUE(Exists(ProjectsDir() + "/half/.quorvel-pluvo"));
  std::optional<log::Record> removed = logs_->Find("stray temporary files removed");
  ASSERT_TRUE(removed.has_value());
  // One count covers all the places together, here six files, so a file removed beyond the listed
  // ones would show in the number.
  EXPECT_EQ(log::MemoryHandler::AttrText(*removed, "count"), std::to_string(gone.size()));
}

// Brings manifests and rows out of step in several ways and checks that the row wins where a
// repair is due, while the other manifests keep every byte.
TEST_F(StartupCleanupTest, ManifestsFollowTheRegistry) {
  // Renamed in the registry, killed before the manifest followed.
  CreateDatabaseProject("p1", ProjectsDir() + "/p1", "新名");
  WriteText(ProjectsDir() + "/p1/project.media.json",
            testing::Manifest("p1", "旧名", "2023-11-14T22:13:20Z", 2, "短剧"));
  // The same, for a project kept outside the projects directory.
  const std::string away = dir_.path() + "/away/p2";
  CreateDatabaseProject("p2", away, "新名二");
  WriteText(away + "/project.media.json",
            testing::Manifest("p2", "旧名二", "2023-11-14T22:13:20Z", 2, "短剧"));
  // Left alone: in agreement, read-only or trashed.
  CreateDatabaseProject("same", ProjectsDir() + "/same", "同名");
  // Kept as text, because a rewrite with equal fields could still change the formatting, which
  // comparing parsed manifests would miss.
  const std::string same = Read(ProjectsDir() + "/same/project.media.json");
  // Both differ from the name 新名 in their rows, so each would be rewritten if its storage mode or
  // its status did not exempt it.
  const std::vector<std::pair<std::string, std::string>> untouched = {
      {"legacy", testing::Manifest("legacy", " 手写 ")},
      {"trashed", testing::Manifest("trashed", "旧名")},
  };
  for (const auto& [id, manifest] : untouched) {
    CreateDatabaseProject(id, ProjectsDir() + "/" + id, "新名",
                          id == "trashed" ? "trashed" : "active");
    WriteText(ProjectsDir() + "/" + id + "/project.media.json", manifest);
  }
  // Turned into a read-only project only after its creation, since the helper writes database
  // projects only.
  Exec("UPDATE projects SET storage_mode = 'legacy-files' WHERE id = 'legacy'");

  Service& state = Build();

  PLUVO_ASSERT_OK(state.InitErr());
  for (const auto& [dir, name] :
       {std::pair<std::string, std::string>{ProjectsDir() + "/p1", "新名"}, {away, "新名二"}}) {
    SCOPED_TRACE(dir);
    auto manifest = projects::ReadProjectManifestFile(dir + "/project.media.json");
    PLUVO_ASSERT_OK(manifest);
    EXPECT_EQ(manifest->name, name);
    EXPECT_EQ(manifest->description, "短剧");
    // A repair replaces name and description and keeps the remaining fields, so the creation time
    // in the file has to come through unchanged.
    EXPECT_EQ(manifest->created_at, "2023-11-14T22:13:20Z");
  }
  EXPECT_EQ(Read(ProjectsDir() + "/same/project.media.json"), same);
  for (const auto& [id, manifest] : untouched) {
    EXPECT_EQ(Read(ProjectsDir() + "/" + id + "/project.media.json"), manifest) << id;
  }
  std::vector<std::string> repaired;
  for (const log::Record& r : logs_->Records()) {
    if (r.message == "project manifest repaired from the registry") {
      EXPECT_EQ(r.level, log::kWarn);
      repaired.push_back(log::MemoryHandler::AttrText(r, "project_id"));
    }
  }
  // Names the repaired projects and no others, in this order; p2 is among them although its
  // directory lies outside the projects directory.
  EXPECT_EQ(repaired, (std::vector<std::string>{"p1", "p2"}));
}

// Two registered projects each still have a creation marker, and the content of the marker
// decides: the empty one is a leftover and goes, the one with content stays. In neither case may
// the directory go, since a row claims it.
TEST_F(StartupCleanupTest, AFinishedCreationLosesOnlyItsLeftoverMarker) {
  CreateDatabaseProject("done", ProjectsDir() + "/done", "完成");
  WriteText(ProjectsDir() + "/done/.quorvel-pluvo/project-create-pending", "");
  // An operation's marker waits for that operation's retry, registered or not.
  CreateDatabaseProject("retry", ProjectsDir() + "/retry", "重试");
  // Any content makes this an operation's marker; 64 characters give it the length of a digest
  // written in hex.
  WriteText(ProjectsDir() + "/retry/.quorvel-pluvo/project-create-pending", std::string(64, 'a'));

  Service& state = Build();

  PLUVO_ASSERT_OK(state.InitErr());
  EXPECT_FALSE(Exists(ProjectsDir() + "/done/.quorvel-pluvo/project-create-pending"));
  EXPECT_TRUE(Exists(ProjectsDir() + "/done/project.media.json"));
  EXPECT_TRUE(Exists(ProjectsDir() + "/retry/.quorvel-pluvo/project-create-pending"));
  EXPECT_EQ(Rows().size(), 2u);
  EXPECT_FALSE(logs_->Find("uncommitted project creation rolled back").has_value());
}

// A directory the registry holds as a read-only project is not read again, whatever it
// holds by now, while a new directory beside it is found and a database project's
// directory is still cleaned.
TEST_F(StartupCleanupTest, DirectoriesTheRegistryHoldsAsReadOnlyAreNotReadAgain) {
  const std::vector<std::pair<std::string, std::string>> changed = {
      {"broken", "project.media.json"},    // would be reported as unrecoverable
      {"stranger", "project.media.json"},  // would register the id it names now
      {"stray", ".quorvel-write-AbC123"},  // would be removed
  };
  for (const auto& [id, file] : changed) {
    const std::string dir = ProjectsDir() + "/" + id;
    Error err = repos_.workspace->UpsertProject(ctx_, Registered(id, dir, id));
    PLUVO_ASSERT_OK(err);
    // Old enough to be removed, so the stray file cannot survive merely because of its age.
    WriteOld(dir + "/" + file,
             id == "stranger" ? testing::Manifest("other", "Other") : "{not json");
  }
  WriteText(ProjectsDir() + "/found/project.media.json",
            testing::Manifest("found", "Found", "2024-03-01T08:00:00Z"));
  CreateDatabaseProject("db", ProjectsDir() + "/db", "库");
  WriteOld(ProjectsDir() + "/db/.quorvel-write-xYz789");

  Service& state = Build();

  PLUVO_ASSERT_OK(state.InitErr());
  std::vector<std::string> ids;
  for (const WorkspaceProjectModel& row : Rows()) ids.push_back(row.id);
  // The absence of other is what shows that the manifest of stranger was not read; found and db
  // show that the recovery ran all the same.
  EXPECT_EQ(ids, (std::vector<std::string>{"broken", "db", "found", "stranger", "stray"}));
  for (const auto& [id, file] : changed) {
    EXPECT_TRUE(Exists(ProjectsDir() + "/" + id + "/" + file)) << id;
  }
  EXPECT_FALSE(Exists(ProjectsDir() + "/db/.quorvel-write-xYz789"));
  EXPECT_FALSE(logs_->Find("workspace project manifest could not be recovered").has_value());
  std::optional<log::Record> found = logs_->Find("filesystem workspace projects recovered");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(log::MemoryHandler::AttrText(*found, "count"), "1");
  std::optional<log::Record> removed = logs_->Find("stray temporary files removed");
  ASSERT_TRUE(removed.has_value());
  // Counts the file below db alone. A count of 2 would mean that the read-only project stray had
  // been cleaned as well.
  EXPECT_EQ(log::MemoryHandler::AttrText(*removed, "count"), "1");
}

// Start-up registers what the registry does not know and leaves the directories of its
// database projects, here and elsewhere, unopened for the upkeep, which decides over the
// registry as it is by then and logs what both parts changed.
TEST_F(StartupCleanupTest, DatabaseProjectDirectoriesAreLeftToTheUpkeep) {
  const std::string here = ProjectsDir() + "/db";
  const std::string away = dir_.path() + "/away/far";
  CreateDatabaseProject("db", here, "新名");
  CreateDatabaseProject("far", away, "远方");
  WriteText(here + "/project.media.json",
            testing::Manifest("db", "旧名", "2023-11-14T22:13:20Z", 2, "短剧"));
  const std::vector<std::string> debris = {here + "/.quorvel-write-xYz789",
                                           away + "/.quorvel-write-AbC123"};
  for (const std::string& path : debris) WriteOld(path);
  WriteText(here + "/.quorvel-pluvo/project-create-pending", "");
  WriteOld(workspace_ + "/.quorvel-write-Ws0Ws0");
  WriteText(ProjectsDir() + "/found/project.media.json",
            testing::Manifest("found", "Found", "2024-03-01T08:00:00Z"));

  Result<RegisteredProjectsUpkeep> rest =
      RecoverUnregisteredProjects(ctx_, workspace_, *repos_.workspace);

  PLUVO_ASSERT_OK(rest);
  // The rows are db, far and found: new directories are registered at once, before any request,
  // while all work on the two database projects is still open.
  EXPECT_EQ(Rows().size(), 3u);  // found is registered
  EXPECT_FALSE(Exists(workspace_ + "/.quorvel-write-Ws0Ws0"));
  for (const std::string& path : debris) EXPECT_TRUE(Exists(path)) << path;
  EXPECT_TRUE(Exists(here + "/.quorvel-pluvo/project-create-pending"));
  EXPECT_EQ(projects::ReadProjectManifestFile(here + "/project.media.json")->name, "旧名");
  // The first part has already removed a file and registered a project but logs neither. Its
  // numbers travel in the tally, so that one record can later cover both parts.
  EXPECT_TRUE(logs_->Records().empty());

  // Renamed while the server already answers.
  Exec("UPDATE projects SET name = '更新' WHERE id = 'db'");
  // The result of the first part is moved in, since the upkeep takes it by value and continues its
  // tally.
  Result<int> registered =
      UpkeepRegisteredProjects(ctx_, workspace_, *repos_.workspace, std::move(rest).value());

  PLUVO_ASSERT_OK(registered);
  // This is found, registered by the first part; the upkeep adds none of its own but answers for
  // both.
  EXPECT_EQ(*registered, 1);
  for (const std::string& path : debris) EXPECT_FALSE(Exists(path)) << path;
  EXPECT_FALSE(Exists(here + "/.quorvel-pluvo/project-create-pending"));
  EXPECT_EQ(projects::ReadProjectManifestFile(here + "/project.media.json")->name, "更新");
  std::optional<log::Record> removed = logs_->Find("stray temporary files removed");
  ASSERT_TRUE(removed.has_value());
  // One file from the workspace directory, removed by the first part, and the two below db and
  // far, removed by the upkeep.
  EXPECT_EQ(log::MemoryHandler::AttrText(*removed, "count"), "3");
  std::optional<log::Record> found = logs_->Find("filesystem workspace projects recovered");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(log::MemoryHandler::AttrText(*found, "count"), "1");
}

// Which part of a start clears a directory up follows the registry row that claims it,
// however that row stores the directory: none, the first part; a database project, the
// upkeep; a read-only project, neither. Where rows of both kinds claim one directory, the
// first in the registry's order (the most recently updated) decides.
TEST_F(StartupCleanupTest, TheRowsClaimingADirectoryDecideWhichPartCleansIt) {
  enum class Cleans { kFirstPart, kUpkeep, kNeither };
  // A row to store for the directory of a case. The suffixes "/", "/." and "//" spell the same
  // directory differently, so a plain comparison of the stored text with the listed path would
  // miss the claim.
  struct Claim {
    bool database;
    int updated;                 // seconds after the fixture's creation time
    std::string stored_suffix;   // appended to the directory as stored
  };
  const struct Case {
    const char* dir;
    std::vector<Claim> claims;
    Cleans cleans;
  } cases[] = {
      {"unclaimed", {}, Cleans::kFirstPart},
      {"database", {{true, 0, ""}}, Cleans::kUpkeep},
      {"database-unclean", {{true, 0, "/."}}, Cleans::kUpkeep},
      {"read-only", {{false, 0, ""}}, Cleans::kNeither},
      {"read-only-unclean", {{false, 0, "//"}}, Cleans::kNeither},
      {"database-after-read-only", {{false, 1, ""}, {true, 2, "/"}}, Cleans::kUpkeep},
      {"read-only-after-database", {{true, 1, "/"}, {false, 2, ""}}, Cleans::kNeither},
  };
  for (const Case& c : cases) {
    const std::string dir = ProjectsDir() + "/" + c.dir;
    WriteText(dir + "/project.media.json", testing::Manifest(c.dir, c.dir));
    WriteOld(dir + "/.quorvel-write-AbC123");
    for (size_t i = 0; i < c.claims.size(); ++i) {
      // Row ids such as database-0 differ from the id database in the manifest, so only the stored
      // directory can connect a row with its entry.
      WorkspaceProjectModel row =
          Registered(std::string(c.dir) + "-" + std::to_string(i), dir + c.claims[i].stored_suffix,
                     c.dir);
      if (c.claims[i].database) row.storage_mode = "document-db-v1";
      // Decides which of two rows comes first. In database-after-read-only the times end in 01 and
      // 02, the database row is the newer one, and so the upkeep cleans the directory;
      // read-only-after-database is the reverse and is left alone.
      row.updated_at = Time::FromUnix(1700000000 + c.claims[i].updated);
      PLUVO_ASSERT_OK(repos_.workspace->UpsertProject(ctx_, row));
    }
  }

  Result<RegisteredProjectsUpkeep> rest =
      RecoverUnregisteredProjects(ctx_, workspace_, *repos_.workspace);
  PLUVO_ASSERT_OK(rest);
  for (const Case& c : cases) {
    // After the first part only the unclaimed directory may have lost its debris. Checking here
    // keeps a directory cleaned too early from passing as the work of the upkeep.
    EXPECT_EQ(Exists(ProjectsDir() + "/" + c.dir + "/.quorvel-write-AbC123"),
              c.cleans != Cleans::kFirstPart)
        << c.dir;
  }
  PLUVO_ASSERT_OK(
      UpkeepRegisteredProjects(ctx_, workspace_, *repos_.workspace, std::move(rest).value()));
  for (const Case& c : cases) {
    // By now the debris of database projects is gone too, and what remains belongs to directories
    // whose deciding row is read-only.
    EXPECT_EQ(Exists(ProjectsDir() + "/" + c.dir + "/.quorvel-write-AbC123"),
              c.cleans == Cleans::kNeither)
        << c.dir;
  }
}

// Hundreds of claimed and unclaimed directories side by side, their names alike but for a
// few characters, each go to the part its row says, whatever the others around it are.
TEST_F(StartupCleanupTest, ManyClaimsEachDecideTheirOwnDirectory) {
  constexpr int kCount = 300;
  // The factor 7919 is odd and so shares no divisor with 65536, which keeps the first 300 names
  // distinct and scatters their order. Index 1 gives project-1eef01; index 9 gives 71271 % 65536 =
  // 5735 and so project-166700.
  auto name_of = [](int i) { return Sprintf("project-%04x%02d", i * 7919 % 65536, i % 3); };
  for (int i = 0; i < kCount; ++i) {
    const std::string dir = ProjectsDir() + "/" + name_of(i);
    WriteText(dir + "/project.media.json", testing::Manifest(name_of(i), name_of(i)));
    WriteOld(dir + "/.quorvel-write-AbC123");
    // The index modulo 3 picks the kind: 0 has no row, 1 is a database project and 2 is read-only,
    // a hundred of each.
    if (i % 3 == 0) continue;  // unclaimed: the first part's
    WorkspaceProjectModel row = Registered(name_of(i), dir, name_of(i));
    if (i % 3 == 1) row.storage_mode = "document-db-v1";
    PLUVO_ASSERT_OK(repos_.workspace->UpsertProject(ctx_, row));
  }
  // Rows elsewhere or below a directory claim no entry.
  PLUVO_ASSERT_OK(repos_.workspace->UpsertProject(
      ctx_, Registered("nested", ProjectsDir() + "/" + name_of(0) + "/inner", "nested")));
  PLUVO_ASSERT_OK(
      repos_.workspace->UpsertProject(ctx_, Registered("away", dir_.path() + "/away", "away")));

  Result<RegisteredProjectsUpkeep> rest =
      RecoverUnregisteredProjects(ctx_, workspace_, *repos_.workspace);
  PLUVO_ASSERT_OK(rest);
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(Exists(ProjectsDir() + "/" + name_of(i) + "/.quorvel-write-AbC123"), i % 3 != 0)
        << name_of(i);
  }
  // Only the hundred database projects are handed on. The read-only ones are dropped here, so the
  // upkeep has no entry of theirs to visit.
  EXPECT_EQ(rest->registered_dirs.size(), static_cast<size_t>(kCount / 3));
  PLUVO_ASSERT_OK(
      UpkeepRegisteredProjects(ctx_, workspace_, *repos_.workspace, std::move(rest).value()));
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(Exists(ProjectsDir() + "/" + name_of(i) + "/.quorvel-write-AbC123"), i % 3 == 2)
        << name_of(i);
  }
}

// A server's service cleans the database projects' directories only from BeginRecovery on;
// a closed one never begins, and awaiting begins it.
TEST_F(StartupCleanupTest, TheUpkeepOfAServerWaitsForItsBeginning) {
  const std::string here = ProjectsDir() + "/db";
  CreateDatabaseProject("db", here, "夜市");
  const std::string debris = here + "/.quorvel-write-xYz789";
  // then is what happens to the service after it was built, and cleaned whether the debris is gone
  // afterwards. closes tells that then has already closed the service, so that the loop does not
  // do it again.
  struct Case {
    const char* name;
    std::function<void(Service&)> then;
    bool cleaned;
    bool closes;
  } cases[] = {
      {"begun", [](Service& s) { s.BeginRecovery(); s.AwaitRecovery(); }, true, false},
      {"awaited", [](Service& s) { s.AwaitRecovery(); }, true, false},
      {"closed first",
       [](Service& s) {
         // Closing comes first, so both calls after it have to return without starting the upkeep,
         // and AwaitRecovery must not wait for one that will never run.
         PLUVO_EXPECT_OK(s.Close());
         s.BeginRecovery();
         s.AwaitRecovery();
       },
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for each case, because the case before may have removed it.
    WriteOld(debris);
    std::shared_ptr<Service> state =
        NewService(ctx_, workspace_, Error(), repos_, RecoveryStart::kOnBegin);
    PLUVO_ASSERT_OK(state->InitErr());
    // Gives an upkeep that started too early the time to remove the file and be noticed. A service
    // that waits as it should passes however long this takes.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(Exists(debris)) << "cleaned before it began";
    c.then(*state);
    EXPECT_EQ(!Exists(debris), c.cleaned);
    if (!c.closes) {
      // The service is closed before the next one is built over the same workspace and
      // repositories, so that two of them do not work there at once.
      PLUVO_EXPECT_OK(state->Close());
    }
    ::unlink(debris.c_str());
  }
}

// A directory left under the unfinished name of a creation or removal goes whole, even
// with a manifest inside; an empty directory of any other name is a user's and stays, as
// do a link of that name and one changed after this process started.
// The clean-ups that follow the projects directory's listing, whether the recovery lists it
// or takes a listing begun ahead.
class ListedStartupCleanupTest : public StartupCleanupTest,
                                 public ::testing::WithParamInterface<Listing> {};

// Contrasts directories that fit the unfinished name and are old with ones that miss one condition
// each, for both ways of listing.
TEST_P(ListedStartupCleanupTest, UnfinishedProjectDirectoriesGoAndOthersStay) {
  // Like WriteOld but for something that already exists, here directories, which have no text to
  // write.
  auto age = [](const std::string& path) {
    const timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  };
  const std::string removing = ProjectsDir() + "/.quorvel-project-0123456789abcdef";
  WriteOld(removing + "/project.media.json", testing::Manifest("gone", "半删"));
  // Has to follow the writing of the manifest: adding an entry to a directory sets its
  // modification time to now.
  age(removing);
  const std::string creating = ProjectsDir() + "/.quorvel-project-00000000000000ff";
  std::filesystem::create_directories(creating);
  age(creating);
  // Deliberately not aged: its name fits, so the recent modification time is all that keeps it.
  const std::string fresh = ProjectsDir() + "/.quorvel-project-1111111111111111";
  std::filesystem::create_directories(fresh);
  // All are old and empty, so only the name protects them: one is unrelated, one has four digits
  // instead of sixteen, and one uses upper-case hex.
  const std::vector<std::string> kept_dirs = {ProjectsDir() + "/mine",
                                              ProjectsDir() + "/.quorvel-project-0123",
                                              ProjectsDir() + "/.quorvel-project-0123456789ABCDEF"};
  for (const std::string& dir : kept_dirs) {
    std::filesystem::create_directories(dir);
    age(dir);
  }
  const std::string outside = dir_.path() + "/outside";
  WriteOld(outside + "/project.media.json", testing::Manifest("outside", "外面"));
  const std::string link = ProjectsDir() + "/.quorvel-project-2222222222222222";
  std::filesystem::create_directory_symlink(outside, link);

  Service& state = Build(Error(), GetParam());

  PLUVO_ASSERT_OK(state.InitErr());
  EXPECT_FALSE(Exists(removing));
  EXPECT_FALSE(Exists(creating));
  for (const std::string& path : kept_dirs) EXPECT_TRUE(Exists(path)) << path;
  // The file behind the link is checked as well, since a removal that followed the link would
  // empty the outside directory.
  for (const std::string& path : {fresh, link, outside + "/project.media.json"}) {
    EXPECT_TRUE(Exists(path)) << path;
  }
  // Neither the manifest in the removed directory nor the one behind the link may have been
  // registered on the way.
  EXPECT_TRUE(Rows().empty());
  int removed = 0;
  for (const log::Record& r : logs_->Records()) {
    if (r.message == "unfinished project directory removed") ++removed;
  }
  // One record for the directory with a manifest and one for the empty one.
  EXPECT_EQ(removed, 2);
}

// Enough directories for the examination to run side by side: the outcome is the same
// as one after the other, the first directory by name winning an id two of them claim.
TEST_P(ListedStartupCleanupTest, ManyDirectoriesRecoverAsIfOneByOne) {
  constexpr int kCount = 200;
  for (int i = 0; i < kCount; ++i) {
    const std::string name = Sprintf("d%03d", i);
    // Indexes 7, 57, 107 and 157 claim the same id. None of them ends in 3, so no directory is
    // both a claimant and rolled back, and the two effects can be counted separately.
    const std::string id = i % 50 == 7 ? "shared" : name;
    WriteText(ProjectsDir() + "/" + name + "/project.media.json",
              testing::Manifest(id, name, "2024-03-01T08:00:00Z"));
    if (i % 10 == 3)
      WriteText(ProjectsDir() + "/" + name + "/.quorvel-pluvo/project-create-pending", "");
  }

  Service& state = Build(Error(), GetParam());

  PLUVO_ASSERT_OK(state.InitErr());
  std::map<std::string, std::string> dirs;
  for (const WorkspaceProjectModel& row : Rows()) dirs[row.id] = row.project_dir;
  // 20 rolled back; of the four claiming "shared", d007 is first.
  EXPECT_EQ(dirs.size(), static_cast<size_t>(kCount - 20 - 3));
  EXPECT_EQ(dirs["shared"], ProjectsDir() + "/d007");
  EXPECT_FALSE(Exists(ProjectsDir() + "/d013"));
  // A directory that loses its id to an earlier one is not registered, but it is not removed
  // either.
  EXPECT_TRUE(Exists(ProjectsDir() + "/d057"));
  std::optional<log::Record> count = logs_->Find("filesystem workspace projects recovered");
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(log::MemoryHandler::AttrText(*count, "count"), std::to_string(kCount - 23));
}

// A listing of another workspace is left out here; the table cases above already run with one.
INSTANTIATE_TEST_SUITE_P(Listings, ListedStartupCleanupTest,
                         ::testing::Values(Listing::kByTheRecovery, Listing::kAhead),
                         [](const auto& info) {
                           return info.param == Listing::kAhead ? "ListedAhead" : "ByTheRecovery";
                         });

// The slots of this process's descriptor table, as the kernel reports them.
long DescriptorTableSize() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The prefix is seven characters long, and stol skips the blank space between it and the
    // number.
    if (strings::HasPrefix(line, "FDSize:")) return std::stol(line.substr(7));
  }
  return -1;
}

// Directories that need nothing more are closed as they are scanned: the descriptor table
// never grows to hold them all, and the ones that do need work still get it.
TEST_F(StartupCleanupTest, SettledDirectoriesAreNotHeldOpenWhileOthersAreCleaned) {
  // Must be above the limit of 1024 checked at the end: 1500 directories held open together would
  // need a larger table.
  constexpr int kCount = 1500;
  for (int i = 0; i < kCount; ++i) {
    const std::string name = Sprintf("d%04d", i);
    WriteText(ProjectsDir() + "/" + name + "/project.media.json",
              testing::Manifest(name, name, "2024-03-01T08:00:00Z"));
  }
  const std::string stray = ProjectsDir() + "/d0042/.quorvel-write-AbC123";
  WriteOld(stray);
  // Lies in a directory without a manifest, so work of a second kind has to be done among the many
  // settled directories.
  const std::string half_stray = ProjectsDir() + "/half/.quorvel-pluvo/.quorvel-write-AbC123";
  WriteOld(half_stray);
  const long before = DescriptorTableSize();
  // A table that has already reached 1024 slots would fail the last check whatever the recovery
  // does, and an unknown size proves nothing, so both skip the test.
  if (before < 0 || before >= 1024) GTEST_SKIP() << "descriptor table already " << before;

  Service& state = Build();

  PLUVO_ASSERT_OK(state.InitErr());
  // The directory half has no manifest and adds no row.
  EXPECT_EQ(Rows().size(), static_cast<size_t>(kCount));
  EXPECT_FALSE(Exists(stray));
  EXPECT_FALSE(Exists(half_stray));
  EXPECT_LT(DescriptorTableSize(), 1024);
}

}  // namespace
}  // namespace pluvo::service::workspacestate
