// The project registry on a real SQLite file and on the PostgreSQL test server: account
// scoping, status filters, keyset pages, the status moves and permanent deletion.
#include "services/server/internal/repository/projects/workspace_repository.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/sqldb/errors.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/repository/projects/project_status.h"
#include "services/server/internal/repository/projects/registry_test_support.h"

namespace pluvo::repository::projects {
namespace {

using testing::RegistryDatabaseTest;

// Whole seconds from a fixed instant, so both engines store them exactly.
Time At(int seconds) { return Time::FromUnix(1714550400 + seconds); }
// The repository's write methods take their time as text, while the models carry a Time. Both
// helpers name the same instant, so a write with AtText(1), which is 2024-05-01 08:00:01 UTC, is
// checked against At(1) after reading back.
std::string AtText(int seconds) { return FormatRFC3339Nano(At(seconds)); }

// Status, category and owner are left as the model has them, so a test that cares sets them before
// Put. Creation is fixed at At(0) and just the update time varies: Row("p-c", 20) was last changed
// twenty seconds after it was created, which is what the ordering tests rely on.
WorkspaceProjectModel Row(const std::string& id, int updated = 0,
                          std::string_view mode = kStorageModeDocumentDB) {
  WorkspaceProjectModel row;
  row.id = id;
  row.name = "Project " + id;
  row.storage_mode = std::string(mode);
  row.project_dir = "/work/projects/" + id;
  row.relative_dir = "projects/" + id;
  row.created_at = At(0);
  row.updated_at = At(updated);
  return row;
}

// Keeps the order of the rows, so comparing the result with a vector checks the sorting too. Tests
// that care just about membership copy it into a set first.
std::vector<std::string> Ids(const std::vector<WorkspaceProjectModel>& rows) {
  std::vector<std::string> ids;
  for (const WorkspaceProjectModel& row : rows) ids.push_back(row.id);
  return ids;
}

// The helpers write either through the repository or by raw SQL, the latter for states and tables
// that the tests set up directly. Several use fatal assertions, which leave just the helper and
// not the test, so a test that depends on one wraps the call in ASSERT_NO_FATAL_FAILURE.
class RegistryTest : public RegistryDatabaseTest {
 public:
  // A null repo means the unscoped repo_. Passing an account's repository is how a test gives the
  // row to that account.
  void Put(const WorkspaceProjectModel& row, const WorkspaceRepository* repo = nullptr) {
    Error err = (repo ? *repo : *repo_).UpsertProject(ctx_, row);
    PLUVO_ASSERT_OK(err);
  }

  // Goes round the repository so that the text reaches the column exactly as given. The tests use
  // it to store a blank status; the row has to exist already, because an UPDATE that matches
  // nothing reports no error.
  void SetStoredStatus(const std::string& id, const std::string& status) {
    PLUVO_ASSERT_OK(
        db_->Exec(ctx_, "UPDATE projects SET status = ? WHERE id = ?", status, id).error());
  }

  // Reads through the unscoped repo_, so it sees the row whichever account owns it and can show
  // what a scoped call really left behind. A failed read records a test failure and returns an
  // empty model, so the caller can go on comparing fields without touching an error result.
  WorkspaceProjectModel Stored(const std::string& id) {
    auto row = repo_->GetProject(ctx_, id);
    PLUVO_EXPECT_OK(row);
    return row.ok() ? *row : WorkspaceProjectModel{};
  }

  // The arguments are bound to the question marks in order. The statement is added to the failure
  // text because many helpers share this one assertion.
  template <typename... A>
  void Exec(std::string_view sql, A&&... args) {
    Error err = db_->Exec(ctx_, sql, std::forward<A>(args)...).error();
    PLUVO_ASSERT_OK(err) << sql << ": " << err.Message();
  }

  // Rows of the generation and agent tables, complete enough for the schema's checks.
  void AddTask(const std::string& id, const std::string& project, const std::string& status,
               const std::string& execution = "") {
    // The execution id is the link from a task to the execution added by AddExecution; the default
    // empty text is for tasks that have none. The task's own status is stored as given, so a
    // completed task can still point at a running execution.
    Exec(
        "INSERT INTO generation_tasks (id, project_id, kind, route_id, family_id, version_id, "
        "provider, model, prompt, params_json, status, message, execution_id, created_at, "
        "updated_at) VALUES (?, ?, 'image', 'route', 'family', 'v1', 'provider', 'model', "
        "'a cat', '{}', ?, '', ?, ?, ?)",
        id, project, status, execution, At(0), At(0));
  }
  // The one flag sets the status, both integer columns and the slot in the payload together, so
  // the columns and the JSON never disagree. Busy gives "running" with ones, not busy gives
  // "completed" with zeros.
  void AddExecution(const std::string& id, bool busy) {
    const std::string status = busy ? "running" : "completed";
    // The JSON repeats the id, revision, status and queue order of the columns. For ("e1", true)
    // it reads
    // {"version":3,"id":"e1","revision":1,"status":"running","queueOrder":1,"slotHeld":1}.
    const std::string payload = R"({"version":3,"id":")" + id + R"(","revision":1,"status":")" +
                                status + R"(","queueOrder":1,"slotHeld":)" + (busy ? "1" : "0") +
                                "}";
    Exec(
        "INSERT INTO generation_plugin_executions (id, revision, status, queue_order, provider, "
        "plugin_id, target_id, needs_recovery, busy, payload) VALUES (?, 1, ?, 1, '', '', '', ?, "
        "?, ?)",
        id, status, busy ? 1 : 0, busy ? 1 : 0, payload);
  }
  // A session and its control row (which the schema's trigger adds where it has one).
  void AddSession(const std::string& session, const std::string& project) {
    Exec("INSERT INTO agent_sessions (session_id, project_id, updated_at) VALUES (?, ?, ?)",
         session, project, At(0));
    // Selecting the values under NOT EXISTS turns this into a no-op when the trigger has already
    // added the control row, so one statement serves both cases. The session id is bound twice:
    // once as the value to insert and once for the lookup.
    Exec(
        "INSERT INTO agent_session_control (session_id, project_id) SELECT ?, ? WHERE NOT EXISTS "
        "(SELECT 1 FROM agent_session_control WHERE session_id = ?)",
        session, project, session);
  }
  void AddRun(const std::string& run, const std::string& session, const std::string& project,
              const std::string& status) {
    Exec(
        "INSERT INTO agent_runs (run_id, session_id, project_id, status, prompt_digest, revision, "
        "created_at) VALUES (?, ?, ?, ?, 'digest', 1, ?)",
        run, session, project, status, At(0));
  }
  // This changes an existing control row and inserts none, so AddSession has to run first. Without
  // it the statement would match nothing, succeed, and leave the session without a lease.
  void SetLease(const std::string& session, const Time& until) {
    Exec("UPDATE agent_session_control SET root_run_lease_until = ? WHERE session_id = ?", until,
         session);
  }
  // The id needs to differ just within a project: the deletion test adds "sel1" to both p1 and p2.
  void AddSelection(const std::string& project, const std::string& id) {
    Exec(
        "INSERT INTO agent_selections (project_id, id, status, created_at) VALUES (?, ?, "
        "'pending', ?)",
        project, id, At(0));
  }

  // A failed read yields "<error>" rather than an empty list, so it can't be mistaken for the
  // empty result that the scoping tests expect.
  std::vector<std::string> List(const WorkspaceRepository& repo, std::string_view status) {
    auto rows = repo.ListProjectsByStatus(ctx_, status);
    PLUVO_EXPECT_OK(rows);
    return rows.ok() ? Ids(*rows) : std::vector<std::string>{"<error>"};
  }
};

TEST_P(RegistryTest, AccountScopeHidesOtherAccountsProjects) {
  // The spaces around the account are trimmed, so this scope and one made from "acct-a" are the
  // same; the account_id check below pins that down.
  WorkspaceRepository a = repo_->ForAccount("  acct-a ");
  WorkspaceRepository b = repo_->ForAccount("acct-b");
  ASSERT_NO_FATAL_FAILURE(Put(Row("shared-id"), &a));
  EXPECT_EQ(a.account_id(), "acct-a");

  // A row of another account gives the same "not found" as an id that doesn't exist, so the answer
  // doesn't reveal that the id is in use.
  EXPECT_TRUE(IsRecordNotFound(b.GetProject(ctx_, "shared-id").error()));
  EXPECT_TRUE(IsRecordNotFound(b.RequireProjectWritable(ctx_, "shared-id")));
  EXPECT_FALSE(*b.ProjectExists(ctx_, "shared-id"));
  EXPECT_TRUE(List(b, "all").empty());
  EXPECT_TRUE(b.ProjectMetadataPage(ctx_, {.status = "all", .limit = 10})->empty());
  // From here on the writes report false, meaning no row changed, and not an error. Each is given
  // a time of At(5) or none, so a write that slipped through would also show in the update time
  // checked at the end.
  EXPECT_FALSE(*b.UpdateProjectName(ctx_, "shared-id", "stolen", ""));
  EXPECT_FALSE(*b.ArchiveProject(ctx_, "shared-id", AtText(5)));
  EXPECT_FALSE(*b.TrashProject(ctx_, "shared-id", "/o", "/t", "t", AtText(5)));
  EXPECT_FALSE(*b.TrashMissingProject(ctx_, "shared-id", "/o", AtText(5)));
  EXPECT_FALSE(*b.RestoreProject(ctx_, "shared-id", "/x", "x", AtText(5)));
  EXPECT_FALSE(*b.UpdateProjectStorageLocation(ctx_, "shared-id", "/x", "x", AtText(5)));
  EXPECT_FALSE(*b.PermanentlyDeleteProject(ctx_, "shared-id"));
  // The expected row is read without a scope and matches the stored one exactly. The
  // compare-and-set therefore has no reason to refuse other than the account.
  EXPECT_FALSE(*b.PatchProjectMetadata(ctx_, "stolen", "", AtText(5), Stored("shared-id")));
  // This method returns just an error and no changed flag, so success here says nothing about the
  // row. That the brief stayed unset is checked below.
  PLUVO_ASSERT_OK(b.UpdateProjectBrief(ctx_, "shared-id", "{\"tone\":\"x\"}", AtText(5)));
  // Another account's id is taken, so a plain insert under the same id fails.
  EXPECT_TRUE(b.UpsertProject(ctx_, Row("shared-id")));

  // Read back through the unscoped repository: the owner, name, status, brief and time must be
  // those of the first Put, with At(0) showing that none of the At(5) writes landed.
  WorkspaceProjectModel row = Stored("shared-id");
  EXPECT_EQ(row.owner_account_id, "acct-a");
  EXPECT_EQ(row.name, "Project shared-id");
  EXPECT_EQ(row.status, "active");
  EXPECT_FALSE(row.brief_json.has_value());
  EXPECT_EQ(row.updated_at, At(0));
  EXPECT_EQ(List(a, "active"), std::vector<std::string>{"shared-id"});
  EXPECT_TRUE(*a.ProjectExists(ctx_, "shared-id"));
}

TEST_P(RegistryTest, ScopeWithoutAccountSeesAndChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(Put(Row("p1")));  // owned by nobody, as in the desktop target
  // An account of blanks trims to nothing, yet it must not turn into the unscoped repository. That
  // one still sees p1 further down, while this one matches no row at all.
  WorkspaceRepository none = repo_->ForAccount("   ");
  EXPECT_TRUE(List(none, "all").empty());
  EXPECT_TRUE(IsRecordNotFound(none.GetProject(ctx_, "p1").error()));
  EXPECT_FALSE(*none.ArchiveProject(ctx_, "p1", AtText(1)));
  EXPECT_FALSE(*none.PermanentlyDeleteProject(ctx_, "p1"));
  // The two ways of adding a row fail differently: the upsert reports that no record was found,
  // the registration that its data is invalid. Neither may leave a row behind, which the listing
  // below confirms by holding p1 alone.
  EXPECT_TRUE(Is(none.UpsertProject(ctx_, Row("p2")), sqldb::ErrRecordNotFound()));
  EXPECT_TRUE(
      Is(none.RegisterExistingProject(ctx_, Row("p3")).error(), domain::ErrInvalidCatalogData));
  EXPECT_EQ(List(*repo_, "all"), std::vector<std::string>{"p1"});
  EXPECT_EQ(Stored("p1").status, "active");
}

TEST_P(RegistryTest, StatusFiltersAndOrder) {
  ASSERT_NO_FATAL_FAILURE(Put(Row("blank", 1)));
  ASSERT_NO_FATAL_FAILURE(Put(Row("active", 2)));
  WorkspaceProjectModel archived = Row("archived", 3);
  archived.status = "archived";
  ASSERT_NO_FATAL_FAILURE(Put(archived));
  WorkspaceProjectModel trashed = Row("trashed", 4);
  trashed.status = "trashed";
  ASSERT_NO_FATAL_FAILURE(Put(trashed));
  // The blank status is written after Put and by SQL, because the test needs the column itself to
  // be empty.
  ASSERT_NO_FATAL_FAILURE(SetStoredStatus("blank", ""));

  // Newest first: "active" was updated at At(2) and "blank" at At(1). The blank one belongs here
  // because an empty stored status counts as active.
  const std::vector<std::string> active = {"active", "blank"};
  // Surrounding spaces are trimmed, but an unknown word, an empty one or one in other letter case
  // falls back to active and not to an error or an empty list. "all" lists the four rows by update
  // time, from At(4) down to At(1).
  const struct {
    std::string word;
    std::vector<std::string> want;
  } cases[] = {
      {"active", active},
      {"", active},
      {"Archived", active},  // letter case counts
      {"no-such-status", active},
      {"archived", {"archived"}},
      {"  archived ", {"archived"}},
      {"trashed", {"trashed"}},
      {"all", {"trashed", "archived", "active", "blank"}},
  };
  // The brief is written with the row's own time, At(4), so "trashed" keeps its place at the top
  // of the "all" listing. With a brief stored, the checks that the lighter reads leave it out have
  // something to prove.
  PLUVO_ASSERT_OK(repo_->UpdateProjectBrief(ctx_, "trashed", R"({"logline":"夜市"})",
                                            FormatRFC3339Nano(At(4))));
  for (const auto& c : cases) {
    EXPECT_EQ(List(*repo_, c.word), c.want) << "status " << c.word;
    // The listing's rows are the same rows, in the same order, without the brief.
    Result<std::vector<WorkspaceProjectModel>> full = repo_->ListProjectsByStatus(ctx_, c.word);
    Result<std::vector<WorkspaceProjectModel>> brief_less =
        repo_->ListProjectsWithoutBriefByStatus(ctx_, c.word);
    PLUVO_ASSERT_OK(full);
    PLUVO_ASSERT_OK(brief_less);
    // The sizes are asserted before the loop because it indexes both lists with one counter.
    ASSERT_EQ(brief_less->size(), full->size()) << "status " << c.word;
    // Puts every compared column into one tuple so that a single == covers them. The brief is left
    // out because the reads are meant to differ there; it is checked separately.
    auto fields = [](const WorkspaceProjectModel& r) {
      return std::make_tuple(r.owner_account_id, r.id, r.name, r.category, r.status, r.description,
                             r.storage_mode, r.project_dir, r.relative_dir, r.original_project_dir,
                             r.trash_project_dir, r.archived_at, r.trashed_at, r.created_at,
                             r.updated_at);
    };
    for (size_t i = 0; i < full->size(); ++i) {
      EXPECT_TRUE(fields((*brief_less)[i]) == fields((*full)[i])) << (*full)[i].id;
      EXPECT_FALSE((*brief_less)[i].brief_json.has_value()) << (*full)[i].id;
    }
    // The listing's own read: the same rows in the same order with the shown columns.
    Result<std::vector<WorkspaceProjectModel>> listed =
        repo_->ListProjectsForListingByStatus(ctx_, c.word);
    PLUVO_ASSERT_OK(listed);
    ASSERT_EQ(listed->size(), full->size()) << "status " << c.word;
    for (size_t i = 0; i < full->size(); ++i) {
      // The listing read leaves the owner and category empty, so the expected row is a copy with
      // those cleared. Every other field in the tuple has to match the full read.
      WorkspaceProjectModel want = (*full)[i];
      want.owner_account_id.clear();
      want.category.clear();
      want.brief_json.reset();
      EXPECT_TRUE(fields((*listed)[i]) == fields(want)) << want.id;
      EXPECT_FALSE((*listed)[i].brief_json.has_value()) << want.id;
    }
  }
  // The stored brief is still there, so its absence above comes from the reads and not from a lost
  // write. The Chinese text also has to come back byte for byte.
  EXPECT_EQ(Stored("trashed").brief_json.value_or(""), R"({"logline":"夜市"})");
  EXPECT_EQ(Ids(*repo_->ListProjects(ctx_)), active);

  // A blank stored status reads back as active, from every read.
  EXPECT_EQ(Stored("blank").status, "active");
  for (const WorkspaceProjectModel& row : *repo_->ListProjectsByStatus(ctx_, "active")) {
    EXPECT_EQ(row.status, "active") << row.id;
  }
  for (const WorkspaceProjectModel& row :
       *repo_->ProjectMetadataPage(ctx_, {.status = "active", .limit = 10})) {
    EXPECT_EQ(row.status, "active") << row.id;
  }
}

// The listing's own read gives the database's order: many rows with equal times, times
// stored as texts of different widths (text order, not time order, on SQLite), statuses
// mixed, then a time stored as a number, which SQLite sorts before every text.
TEST_P(RegistryTest, ListingOrderIsTheDatabasesOrder) {
  // Two of each five rows are stored as active and one as blank, so the active filter has to merge
  // two stored values into one ordered list.
  const char* const statuses[] = {"active", "", "archived", "trashed", "active"};
  // 37 and 60 share no factor, so the sixty ids are all different while arriving shuffled: p00,
  // p37, p14, p51 and so on. The update time takes just three values, twenty rows each, which
  // leaves most of the order to the tie-break.
  for (int i = 0; i < 60; ++i) {
    // Ids out of insertion order, so that neither the index nor the table order them.
    WorkspaceProjectModel row = Row(Sprintf("p%02d", (i * 37) % 60), i % 3);
    row.created_at = At(i % 2);
    // A blank entry is put as active first and blanked by SQL just below, so the column ends up
    // holding the empty text.
    row.status = statuses[i % 5][0] == '\0' ? "active" : statuses[i % 5];
    ASSERT_NO_FATAL_FAILURE(Put(row));
    if (statuses[i % 5][0] == '\0') {
      ASSERT_NO_FATAL_FAILURE(SetStoredStatus(row.id, ""));
    }
  }
  const bool sqlite = db_->dialect().engine() == sqldb::Engine::kSQLite;
  if (sqlite) {
    // The widths older writers left: "…:01.5" sorts after "…:01.25" and "…:01".
    const char* const texts[] = {"2024-05-01 08:00:01.5+00:00", "2024-05-01 08:00:01.25+00:00",
                                 "2024-05-01 08:00:01+00:00"};
    // Rewrites the twelve rows p00, p05 up to p55, four for each text. In text order "+" comes
    // before "." and "2" before "5", so the plain second sorts first, then .25, then .5.
    for (int i = 0; i < 12; ++i) {
      Exec("UPDATE projects SET updated_at = ? WHERE id = ?", std::string(texts[i % 3]),
           Sprintf("p%02d", i * 5));
    }
  }
  // Takes ListProjectsByStatus as the reference and requires the listing read to agree with it for
  // each status word. A fatal assertion in here ends just this lambda, so the test goes on to its
  // next step.
  auto expect_same_order = [&](std::string_view when) {
    for (const char* word : {"active", "archived", "trashed", "all"}) {
      SCOPED_TRACE(::testing::Message() << when << ", status " << word);
      Result<std::vector<WorkspaceProjectModel>> want = repo_->ListProjectsByStatus(ctx_, word);
      Result<std::vector<WorkspaceProjectModel>> got =
          repo_->ListProjectsForListingByStatus(ctx_, word);
      PLUVO_ASSERT_OK(want);
      PLUVO_ASSERT_OK(got);
      // Comparing the ids first settles both order and length, so the loop below can index the two
      // lists together.
      ASSERT_EQ(Ids(*got), Ids(*want));
      for (size_t i = 0; i < want->size(); ++i) {
        EXPECT_EQ((*got)[i].status, (*want)[i].status) << (*want)[i].id;
        EXPECT_EQ((*got)[i].created_at, (*want)[i].created_at) << (*want)[i].id;
        EXPECT_EQ((*got)[i].updated_at, (*want)[i].updated_at) << (*want)[i].id;
      }
    }
  };
  expect_same_order("texts");
  if (sqlite) {
    // 1714550460 is At(60), later than every text time in the table. Sorting by the instant would
    // make p07 the newest row, whereas SQLite's ordering of numbers before texts puts it at the
    // oldest end; the two reads have to agree on the latter.
    Exec("UPDATE projects SET updated_at = 1714550460 WHERE id = ?", std::string("p07"));
    expect_same_order("a number among the texts");
  }
}

// Where each project lives, as start-up recovery reads it: rows of every status with the
// directory as stored, read-only unless stored as a database project, and only the scope's.
TEST_P(RegistryTest, ProjectPlacesAreEveryRowsDirectoryAndWhetherItIsReadOnly) {
  ASSERT_NO_FATAL_FAILURE(Put(Row("db", 2)));
  ASSERT_NO_FATAL_FAILURE(Put(Row("legacy", 1, kStorageModeLegacyFiles)));
  WorkspaceProjectModel trashed = Row("trashed", 3);
  trashed.status = "trashed";
  // The spaces and the closing slash are deliberate test data: this read has to hand the directory
  // back untouched, where a trimming read would return a different text.
  trashed.project_dir = " /work/trash/trashed/ ";
  ASSERT_NO_FATAL_FAILURE(Put(trashed));
  WorkspaceRepository mine = repo_->ForAccount("acct-a");
  ASSERT_NO_FATAL_FAILURE(Put(Row("mine", 0, kStorageModeLegacyFiles), &mine));
  // SQLite may read the database file through a map, which holds only what the log has
  // given back to the file.
  if (db_->dialect().engine() == sqldb::Engine::kSQLite) {
    ExecAll({"PRAGMA wal_checkpoint(TRUNCATE)"});
  }

  using Place = std::pair<std::string, bool>;
  // Returns pairs of directory and read-only flag, sorted here because the test makes no claim
  // about the order of this read.
  auto places = [&](const WorkspaceRepository& repo) {
    Result<std::vector<ProjectPlaceModel>> read = repo.ListProjectPlaces(ctx_);
    PLUVO_EXPECT_OK(read);
    std::vector<Place> out;
    for (const ProjectPlaceModel& p : read.value_or(std::vector<ProjectPlaceModel>{})) {
      out.emplace_back(p.project_dir, p.read_only);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  // The trashed row comes first because a space sorts before a slash. The flag follows the storage
  // mode and not the status, so the trashed database project is not read-only, and the unscoped
  // read includes the row owned by acct-a.
  EXPECT_EQ(places(*repo_), (std::vector<Place>{{" /work/trash/trashed/ ", false},
                                                {"/work/projects/db", false},
                                                {"/work/projects/legacy", true},
                                                {"/work/projects/mine", true}}));
  EXPECT_EQ(places(mine), (std::vector<Place>{{"/work/projects/mine", true}}));
  EXPECT_TRUE(places(repo_->ForAccount("")).empty());

  // No map outlives the read: later reads on the pooled connections go page by page.
  auto mapped = [&] {
    // Linux lists the process's memory mappings here, one per line with the file's path at the
    // end. Where the file can't be opened the loop reads no line and the answer is false.
    std::ifstream maps("/proc/self/maps");
    // The leading space anchors the match to the start of the path column, so a longer path that
    // merely ends in the same text doesn't count.
    const std::string file = " " + dir_.path() + "/app.db";
    std::string line;
    while (std::getline(maps, line)) {
      if (strings::HasSuffix(line, file)) return true;
    }
    return false;
  };
  EXPECT_FALSE(mapped());
  // An ordinary read runs between the two checks, so the second one shows that a connection used
  // after the places read doesn't map the file either.
  PLUVO_EXPECT_OK(repo_->ListProjectsByStatus(ctx_, "all"));
  EXPECT_FALSE(mapped());
}

// A workspace's own registry read after the workspace moved from /old/ws to /new/ws: each
// project that lay inside the workspace that stored it reads at the same place below the new
// root, from every read that shows where projects live; the rest read as stored, and the
// stored rows stay as they were.
TEST_P(RegistryTest, AWorkspacesOwnRegistryPlacesItsProjectsBelowWhereTheWorkspaceIsNow) {
  // The plain fields are what is stored; the want_ fields are what the repository bound to /new/ws
  // must return for them. relocated is expected to be true just where the returned place differs
  // from the stored one.
  struct Case {
    const char* id;
    std::string_view storage_mode;
    std::string status, project_dir, relative_dir, original_dir, trash_dir;
    std::string want_project_dir, want_original_dir, want_trash_dir;
    bool relocated;
  };
  const std::string_view db = kStorageModeDocumentDB, legacy = kStorageModeLegacyFiles;
  // In the first case "/old/ws/projects/active" ends in its relative directory "projects/active",
  // which leaves /old/ws as the old root and gives /new/ws/projects/active. "mismatched" stays put
  // because "/old/ws/other/x" doesn't end in "projects/x". "found" moves although it is a legacy
  // project, so the storage mode alone doesn't decide.
  const std::vector<Case> cases = {
      {"active", db, "active", "/old/ws/projects/active", "projects/active", "", "",
       "/new/ws/projects/active", "", "", true},
      {"trashed", db, "trashed", "/old/ws/.quorvel-pluvo/trash/projects/t-1",
       ".quorvel-pluvo/trash/projects/t-1", "/old/ws/projects/trashed",
       "/old/ws/.quorvel-pluvo/trash/projects/t-1", "/new/ws/.quorvel-pluvo/trash/projects/t-1",
       "/new/ws/projects/trashed", "/new/ws/.quorvel-pluvo/trash/projects/t-1", true},
      // Rows of older versions may hold no relative directory; the managed shape tells.
      {"unplaced", db, "active", "/old/ws/projects/unplaced", "", "", "",
       "/new/ws/projects/unplaced", "", "", true},
      {"here", db, "active", "/new/ws/projects/here", "projects/here", "", "",
       "/new/ws/projects/here", "", "", false},
      {"found", legacy, "active", "/old/ws/projects/found", "projects/found", "", "",
       "/new/ws/projects/found", "", "", true},
      // A read-only project reopened from outside its workspace stays where it was, whatever
      // the shape of its directory.
      {"reopened", legacy, "active", "/home/u/projects/old", "/home/u/projects/old", "", "",
       "/home/u/projects/old", "", "", false},
      {"mismatched", legacy, "active", "/old/ws/other/x", "projects/x", "", "", "/old/ws/other/x",
       "", "", false},
  };
  for (const Case& c : cases) {
    // The rows go in through the plain repository with their old paths. No times are set, since
    // the checks below look rows up by id or directory and not by position.
    ASSERT_NO_FATAL_FAILURE(Put(WorkspaceProjectModel{.id = c.id,
                                                      .name = c.id,
                                                      .status = c.status,
                                                      .storage_mode = std::string(c.storage_mode),
                                                      .project_dir = c.project_dir,
                                                      .relative_dir = c.relative_dir,
                                                      .original_project_dir = c.original_dir,
                                                      .trash_project_dir = c.trash_dir}));
  }
  // The root is given with a closing slash, yet the expected paths have a single one at the join.
  // Deriving this repository leaves repo_ itself as it was, so both views of the same rows can be
  // compared.
  const WorkspaceRepository owned = repo_->OwnedByWorkspace("/new/ws/");
  Result<std::vector<WorkspaceProjectModel>> listing =
      owned.ListProjectsForListingByStatus(ctx_, "all");
  Result<std::vector<WorkspaceProjectModel>> locations = owned.ListProjectLocations(ctx_);
  Result<std::vector<ProjectPlaceModel>> places = owned.ListProjectPlaces(ctx_);
  PLUVO_ASSERT_OK(listing);
  PLUVO_ASSERT_OK(locations);
  PLUVO_ASSERT_OK(places);
  // Keyed by id so that each case finds its row whatever order the reads return.
  std::map<std::string, WorkspaceProjectModel> listed, located;
  for (const WorkspaceProjectModel& row : *listing) listed[row.id] = row;
  for (const WorkspaceProjectModel& row : *locations) located[row.id] = row;
  // The place rows are looked up by directory, which works because the expected directories of the
  // cases are all different.
  std::set<std::string> placed;
  for (const ProjectPlaceModel& place : *places) placed.insert(place.project_dir);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    Result<WorkspaceProjectModel> got = owned.GetProject(ctx_, c.id);
    PLUVO_ASSERT_OK(got);
    EXPECT_EQ(got->project_dir, c.want_project_dir);
    EXPECT_EQ(got->original_project_dir, c.want_original_dir);
    EXPECT_EQ(got->trash_project_dir, c.want_trash_dir);
    EXPECT_EQ(got->relocated, c.relocated);
    EXPECT_EQ(listed[c.id].project_dir, c.want_project_dir);
    EXPECT_EQ(listed[c.id].relocated, c.relocated);
    EXPECT_EQ(located[c.id].project_dir, c.want_project_dir);
    EXPECT_EQ(placed.count(c.want_project_dir), 1u);
    // Read through repo_, the old path is still there: the move is worked out while reading and
    // not written back.
    EXPECT_EQ(Stored(c.id).project_dir, c.project_dir);
  }

  // A deletion left pending by the old workspace removes the trash of the new one.
  ASSERT_EQ(repo_->PermanentlyDeleteProject(ctx_, "trashed").value_or(false), true);
  // One pending row is read through both repositories: the workspace's own gives the trash below
  // /new/ws, the plain one the path as stored. The cast gives both pairs the same type, which the
  // braced list needs to be deduced.
  for (const auto& [repo, want] : {std::pair{&owned, "/new/ws/.quorvel-pluvo/trash/projects/t-1"},
                                   std::pair{static_cast<const WorkspaceRepository*>(repo_.get()),
                                             "/old/ws/.quorvel-pluvo/trash/projects/t-1"}}) {
    Result<std::vector<ProjectDeletionModel>> pending = repo->PendingProjectDeletions(ctx_);
    PLUVO_ASSERT_OK(pending);
    ASSERT_EQ(pending->size(), 1u);
    EXPECT_EQ(pending->front().trash_project_dir, want);
  }
}

// The listing's document counts: one aggregate over the stored snapshots, limited like
// the listing to the status word and the account, the overview page left out.
TEST_P(RegistryTest, RegularDocumentCountsFollowTheListingsStatusAndScope) {
  WorkspaceRepository a = repo_->ForAccount("acct-a");
  WorkspaceRepository b = repo_->ForAccount("acct-b");
  ASSERT_NO_FATAL_FAILURE(Put(Row("a-active"), &a));
  WorkspaceProjectModel archived = Row("a-archived");
  archived.status = "archived";
  ASSERT_NO_FATAL_FAILURE(Put(archived, &a));
  ASSERT_NO_FATAL_FAILURE(Put(Row("b-active"), &b));
  ASSERT_NO_FATAL_FAILURE(Put(Row("a-empty"), &a));
  // a-active has three documents, one of them the overview, so it counts 2. a-empty is put but
  // gets no documents, and the expected maps leave it out altogether instead of giving it a zero.
  const std::vector<std::pair<std::string, std::vector<std::string>>> stored = {
      {"a-active", {"overview", "d1", "d2"}},
      {"a-archived", {"d1"}},
      {"b-active", {"d1", "d2", "d3"}},
  };
  for (const auto& [project, ids] : stored) {
    for (const std::string& id : ids) {
      // Document ids such as "d1" repeat across the projects, so a count that grouped without the
      // project id would mix them up.
      Exec(
          "INSERT INTO documents (project_id, id, relative_path, content_hash, "
          "observation_status, observed_at) VALUES (?, ?, 'x.md', 'h', 'present', ?)",
          project, id, At(0));
      // The count works on stored snapshots, so each document also needs a contents row. The JSON
      // carries the id and version matching the row's own columns.
      Exec(
          "INSERT INTO document_contents (project_id, document_id, version, snapshot_json, "
          "created_at, updated_at) VALUES (?, ?, 1, ?, ?, ?)",
          project, id,
          "{\"format\":\"quorvel-document\",\"schemaVersion\":3,\"document\":{\"id\":\"" + id +
              "\",\"version\":1}}",
          At(0), At(0));
    }
  }
  using Counts = std::map<std::string, int64_t>;
  // The unscoped repository counts across both accounts; a scoped one keeps to its own projects,
  // and a status with no projects gives an empty map and not an error.
  const struct {
    const WorkspaceRepository* repo;
    std::string status;
    Counts want;
  } cases[] = {
      {repo_.get(), "all", {{"a-active", 2}, {"a-archived", 1}, {"b-active", 3}}},
      {repo_.get(), "active", {{"a-active", 2}, {"b-active", 3}}},
      {&a, "all", {{"a-active", 2}, {"a-archived", 1}}},
      {&a, "archived", {{"a-archived", 1}}},
      {&b, "trashed", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_THAT(c.repo->CountRegularDocumentsByStatus(ctx_, c.status),
                testsupport::IsOkAndHolds(c.want));
  }
}

TEST_P(RegistryTest, MetadataPagesWalkEveryRowOnceInOrder) {
  // Two pairs share an updated time, so the id decides between them.
  const struct {
    std::string id;
    int updated;
  } rows[] = {{"p-a", 10}, {"p-b", 10}, {"p-c", 20}, {"p-d", 5}, {"p-e", 20}, {"p-f", 1}};
  for (const auto& r : rows) ASSERT_NO_FATAL_FAILURE(Put(Row(r.id, r.updated)));
  WorkspaceProjectModel archived = Row("p-g", 30);
  archived.status = "archived";
  ASSERT_NO_FATAL_FAILURE(Put(archived));

  // Ordered by time and then by id, both descending: p-e and p-c share At(20), p-b and p-a share
  // At(10). The archived p-g is newer than all of them and must not show up in the active pages.
  const std::vector<std::string> want = {"p-e", "p-c", "p-b", "p-a", "p-d", "p-f"};
  for (int page_size : {1, 2, 4, 6}) {
    std::vector<std::string> seen;
    // Asks for one row more than the page shows; that extra row tells whether another page
    // follows, without a separate count.
    ProjectMetadataPageQuery query{.status = "active", .limit = page_size + 1};
    // The bound keeps a cursor that fails to advance from looping for ever. The longest walk, six
    // rows at one per page, needs six rounds.
    for (int pages = 0; pages < 10; ++pages) {
      auto page = repo_->ProjectMetadataPage(ctx_, query);
      PLUVO_ASSERT_OK(page);
      bool more = static_cast<int>(page->size()) > page_size;
      // The extra row is dropped, so it comes back as the first row of the next page and the
      // cursor points at the last row actually shown.
      if (more) page->pop_back();
      for (const WorkspaceProjectModel& row : *page) seen.push_back(row.id);
      if (!more) break;
      // The cursor needs both parts. With one row per page it stops at p-b, time At(10): the time
      // alone would either skip p-a, which shares it, or return p-b again.
      query.cursor_id = page->back().id;
      query.cursor_time = FormatRFC3339Nano(page->back().updated_at);
    }
    EXPECT_EQ(seen, want) << "page size " << page_size;
  }
  EXPECT_EQ(Ids(*repo_->ProjectMetadataPage(ctx_, {.status = "archived", .limit = 5})),
            std::vector<std::string>{"p-g"});
  // The six active rows and the archived one.
  EXPECT_EQ(repo_->ProjectMetadataPage(ctx_, {.status = "all", .limit = 50})->size(), 7u);
  // A limit of zero means no rows, not "no limit".
  EXPECT_TRUE(repo_->ProjectMetadataPage(ctx_, {.status = "all", .limit = 0})->empty());
}

TEST_P(RegistryTest, MetadataSearchTakesWildcardsLiterally) {
  // The rows come in near pairs: one holds the special character, the other would match too if
  // that character acted as a wildcard or an escape. "Sale 50 Off" stands against "Sale 50% Off",
  // and "ab" against the text with a backslash.
  const struct {
    std::string id, name, description;
  } rows[] = {
      {"percent", "Sale 50% Off", ""},
      {"fifty", "Sale 50 Off", ""},
      {"under", "night_market", ""},
      {"plain", "nightXmarket", ""},
      {"slash", "a\\b", ""},
      {"ab", "ab", ""},
      {"described", "x", "Neon City Nights"},
  };
  for (const auto& r : rows) {
    WorkspaceProjectModel row = Row(r.id);
    row.name = r.name;
    row.description = r.description;
    ASSERT_NO_FATAL_FAILURE(Put(row));
  }
  // "50%" as a raw LIKE pattern would also find "Sale 50 Off", and "T_M" would find
  // "nightXmarket". The search ignores letter case and covers the description as well as the name:
  // "city" matches through "Neon City Nights" alone.
  const struct {
    std::string search;
    std::set<std::string> want;
  } cases[] = {
      {"50%", {"percent"}},
      {"T_M", {"under"}},
      {"\\", {"slash"}},
      {"a\\b", {"slash"}},
      {"NIGHT", {"under", "plain", "described"}},
      {"city", {"described"}},
      {"%", {"percent"}},
      {"_", {"under"}},
  };
  for (const auto& c : cases) {
    auto page =
        repo_->ProjectMetadataPage(ctx_, {.status = "all", .search = c.search, .limit = 20});
    PLUVO_ASSERT_OK(page);
    std::vector<std::string> ids = Ids(*page);
    // Compared as sets, since all rows share one update time and the order is not what this test
    // is about.
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), c.want) << "search " << c.search;
  }
}

TEST_P(RegistryTest, PatchMetadataIsCompareAndSet) {
  ASSERT_NO_FATAL_FAILURE(Put(Row("p1", 1)));
  // This snapshot is the expectation that later patches are measured against, so it has to be
  // taken before the first change.
  WorkspaceProjectModel read = Stored("p1");

  EXPECT_TRUE(*repo_->PatchProjectMetadata(ctx_, "New", "Desc", AtText(2), read));
  WorkspaceProjectModel after = Stored("p1");
  EXPECT_EQ(after.name, "New");
  EXPECT_EQ(after.description, "Desc");
  EXPECT_EQ(after.updated_at, At(2));
  // The row moved on: the same expectation no longer matches.
  EXPECT_FALSE(*repo_->PatchProjectMetadata(ctx_, "Again", "", AtText(3), read));

  // Another writer renames it; a patch based on the earlier read changes nothing.
  ASSERT_TRUE(*repo_->UpdateProjectName(ctx_, "p1", "Theirs", AtText(2)));
  // The rename was given At(2), the very time that "after" holds. The update times therefore agree
  // and the changed name is what makes the patch fail, so comparing the time alone would not be
  // enough.
  EXPECT_FALSE(*repo_->PatchProjectMetadata(ctx_, "Mine", "Desc", AtText(4), after));
  EXPECT_EQ(Stored("p1").name, "Theirs");

  // A blank stored status still counts as active; another status does not.
  ASSERT_NO_FATAL_FAILURE(SetStoredStatus("p1", ""));
  // The blank status reads as "active", so the caller's expectation differs from the column. The
  // compare has to treat the two as equal, or such a row could not be patched at all.
  WorkspaceProjectModel blank = Stored("p1");
  EXPECT_EQ(blank.status, "active");
  EXPECT_TRUE(*repo_->PatchProjectMetadata(ctx_, "Blank ok", "", AtText(5), blank));
  ASSERT_TRUE(*repo_->ArchiveProject(ctx_, "p1", AtText(6)));
  WorkspaceProjectModel archived = Stored("p1");
  // Everything else in this expectation was read after the archiving and is up to date. Claiming
  // "active" for a row stored as archived is then the one difference, and it has to be enough to
  // refuse.
  archived.status = "active";
  EXPECT_FALSE(*repo_->PatchProjectMetadata(ctx_, "No", "", AtText(7), archived));
}

TEST_P(RegistryTest, RegisterExistingProject) {
  WorkspaceProjectModel found = Row("found");
  auto first = repo_->RegisterExistingProject(ctx_, found);
  PLUVO_ASSERT_OK(first);
  EXPECT_EQ(first->project_dir, "/work/projects/found");
  EXPECT_EQ(first->status, "active");
  // The row passed in set no category, so this value comes from the registration.
  EXPECT_EQ(first->category, "agent");

  // Again at the same directory (spelled differently) changes nothing and succeeds.
  WorkspaceProjectModel again = found;
  again.name = "Renamed meanwhile";
  // The doubled and the closing slash disappear when the path is normalised, so it counts as the
  // directory already registered, /work/projects/found.
  again.project_dir = "/work/projects//found/";
  auto second = repo_->RegisterExistingProject(ctx_, again);
  PLUVO_ASSERT_OK(second);
  // The result is the stored row and not the one passed in, so the new name is ignored.
  EXPECT_EQ(second->name, "Project found");

  // These rows each break one rule: a second id for a directory in use, a known id at another
  // directory, an id that sits in the trash, a relative path, an id with a space, and an empty
  // directory. "binned" is put into the registry first, since its case needs the id to exist.
  WorkspaceProjectModel other_id = Row("other");
  other_id.project_dir = found.project_dir;
  WorkspaceProjectModel moved = found;
  moved.project_dir = "/elsewhere/found";
  WorkspaceProjectModel trashed = Row("binned");
  trashed.status = "trashed";
  ASSERT_NO_FATAL_FAILURE(Put(trashed));
  WorkspaceProjectModel relative = Row("relative");
  relative.project_dir = "projects/relative";
  WorkspaceProjectModel bad_id = Row("bad id");
  WorkspaceProjectModel no_dir = Row("nodir");
  no_dir.project_dir = "";

  // The first three are conflicts with rows already in the registry; the other three are refused
  // for their own content and would fail on an empty registry as well.
  const struct {
    std::string name;
    WorkspaceProjectModel row;
    Error want;
  } cases[] = {
      {"second id at the directory", other_id, domain::ErrCatalogConflict},
      {"id registered elsewhere", moved, domain::ErrCatalogConflict},
      {"id in the trash", trashed, domain::ErrCatalogConflict},
      {"relative directory", relative, domain::ErrInvalidCatalogData},
      {"no directory", no_dir, domain::ErrInvalidCatalogData},
      {"invalid id", bad_id, domain::ErrInvalidCatalogData},
  };
  for (const auto& c : cases) {
    auto result = repo_->RegisterExistingProject(ctx_, c.row);
    EXPECT_TRUE(Is(result.error(), c.want)) << c.name << ": " << result.error().Message();
  }
  std::vector<std::string> all = List(*repo_, "all");
  // No refused registration may leave a row. "binned" is there because Put stored it, and "found"
  // from the first registration.
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()),
            (std::set<std::string>{"binned", "found"}));

  // A scoped registration is owned by its account and invisible to others.
  WorkspaceRepository a = repo_->ForAccount("acct-a");
  auto owned = a.RegisterExistingProject(ctx_, Row("owned"));
  PLUVO_ASSERT_OK(owned);
  EXPECT_EQ(owned->owner_account_id, "acct-a");
  // An id held by another account gives "not found" and not the catalog conflict seen above, in
  // keeping with the scoped reads.
  EXPECT_TRUE(Is(repo_->ForAccount("acct-b").RegisterExistingProject(ctx_, Row("owned")).error(),
                 sqldb::ErrRecordNotFound()));
}

TEST_P(RegistryTest, StatusMoves) {
  ASSERT_NO_FATAL_FAILURE(Put(Row("p1")));

  // The steps below form one chain on p1, each starting from the state the one before it left, so
  // they can't be reordered. The id is trimmed before the lookup.
  ASSERT_TRUE(*repo_->ArchiveProject(ctx_, " p1 ", AtText(1)));
  WorkspaceProjectModel archived = Stored("p1");
  EXPECT_EQ(archived.status, "archived");
  EXPECT_EQ(archived.archived_at, At(1));
  EXPECT_EQ(archived.updated_at, At(1));

  // Trashing moves the recorded place: project_dir and trash_project_dir both become the trash
  // path, and the old place is kept in original_project_dir for a later restore. The archive time
  // is cleared, so the row no longer shows that it had been archived.
  ASSERT_TRUE(*repo_->TrashProject(ctx_, "p1", "/work/projects/p1", "/work/trash/p1",
                                   ".quorvel-pluvo/trash/p1", AtText(2)));
  WorkspaceProjectModel trashed = Stored("p1");
  EXPECT_EQ(trashed.status, "trashed");
  EXPECT_EQ(trashed.project_dir, "/work/trash/p1");
  EXPECT_EQ(trashed.trash_project_dir, "/work/trash/p1");
  EXPECT_EQ(trashed.original_project_dir, "/work/projects/p1");
  EXPECT_EQ(trashed.relative_dir, ".quorvel-pluvo/trash/p1");
  EXPECT_EQ(trashed.trashed_at, At(2));
  EXPECT_FALSE(trashed.archived_at.has_value());

  // A trashed project is neither archived nor trashed again.
  EXPECT_FALSE(*repo_->ArchiveProject(ctx_, "p1", AtText(3)));
  EXPECT_FALSE(*repo_->TrashProject(ctx_, "p1", "/a", "/b", "c", AtText(3)));
  EXPECT_FALSE(*repo_->TrashMissingProject(ctx_, "p1", "/a", AtText(3)));
  // The refused calls carried At(3); the time still being At(2) shows that they wrote nothing.
  EXPECT_EQ(Stored("p1").updated_at, At(2));

  // Restoring leads to active even though the project was archived before it was trashed, and it
  // clears the trash fields.
  ASSERT_TRUE(*repo_->RestoreProject(ctx_, "p1", "/work/projects/p1", "projects/p1", AtText(4)));
  WorkspaceProjectModel restored = Stored("p1");
  EXPECT_EQ(restored.status, "active");
  EXPECT_EQ(restored.project_dir, "/work/projects/p1");
  EXPECT_EQ(restored.relative_dir, "projects/p1");
  EXPECT_EQ(restored.original_project_dir, "");
  EXPECT_EQ(restored.trash_project_dir, "");
  EXPECT_FALSE(restored.trashed_at.has_value());

  // Restoring an active project succeeds too; a missing one is no error.
  EXPECT_TRUE(*repo_->RestoreProject(ctx_, "p1", "/work/projects/p1", "projects/p1", AtText(5)));
  // A missing id comes back as a successful result holding false, so callers have to look at the
  // value and not just at the error.
  auto missing = repo_->RestoreProject(ctx_, "nope", "/x", "x", AtText(5));
  PLUVO_ASSERT_OK(missing);
  EXPECT_FALSE(*missing);

  // A project whose files are gone keeps its recorded location.
  ASSERT_TRUE(*repo_->TrashMissingProject(ctx_, "p1", "", AtText(6)));
  WorkspaceProjectModel gone = Stored("p1");
  EXPECT_EQ(gone.status, "trashed");
  // With no files to move, the project directory is unchanged and the trash directory stays empty,
  // unlike after TrashProject.
  EXPECT_EQ(gone.project_dir, "/work/projects/p1");
  EXPECT_EQ(gone.trash_project_dir, "");

  // The move works on a trashed row too, p1 being one at this point, and trims the directory
  // before storing it.
  ASSERT_TRUE(*repo_->UpdateProjectStorageLocation(ctx_, "p1", " /moved ", "moved", AtText(7)));
  EXPECT_EQ(Stored("p1").project_dir, "/moved");
  EXPECT_FALSE(*repo_->UpdateProjectStorageLocation(ctx_, "nope", "/moved", "moved", ""));
}

TEST_P(RegistryTest, WritesRefuseMissingArguments) {
  // The calls run while the table is being built, on an empty registry. A missing row would give
  // false without an error, as StatusMoves shows, so getting these errors means that the arguments
  // are checked first.
  const struct {
    std::string name;
    Error got;
    Error want;
  } cases[] = {
      {"rename without id", repo_->UpdateProjectName(ctx_, " ", "n", "").error(),
       ErrProjectIDRequired},
      {"rename without name", repo_->UpdateProjectName(ctx_, "p1", " \t", "").error(),
       ErrProjectNameRequired},
      {"archive without id", repo_->ArchiveProject(ctx_, "", AtText(1)).error(),
       ErrProjectIDRequired},
      {"trash without id", repo_->TrashProject(ctx_, "", "/a", "/b", "c", "").error(),
       ErrProjectIDRequired},
      {"trash without trash dir", repo_->TrashProject(ctx_, "p1", "/a", " ", "c", "").error(),
       ErrProjectTrashPathsRequired},
      {"trash without relative dir", repo_->TrashProject(ctx_, "p1", "/a", "/b", "", "").error(),
       ErrProjectTrashPathsRequired},
      {"trash missing without id", repo_->TrashMissingProject(ctx_, "", "/a", "").error(),
       ErrProjectIDRequired},
      {"restore without dir", repo_->RestoreProject(ctx_, "p1", "", "x", "").error(),
       ErrProjectStorageLocationRequired},
      {"move without relative dir",
       repo_->UpdateProjectStorageLocation(ctx_, "p1", "/x", " ", "").error(),
       ErrProjectStorageLocationRequired},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(Is(c.got, c.want)) << c.name << ": " << c.got.Message();
  }
}

TEST_P(RegistryTest, RenameBriefAndUpsertKeepWhatTheyDoNotOwn) {
  WorkspaceProjectModel row = Row("p1", 1);
  // The repository is unscoped, so the owner given in the row is the one stored on insert. The
  // upsert further down has to leave it alone.
  row.owner_account_id = "acct-a";
  ASSERT_NO_FATAL_FAILURE(Put(row));
  // An Error converts to true when it holds a failure, so this asserts success.
  ASSERT_FALSE(repo_->UpdateProjectBrief(ctx_, " p1 ", R"({"tone":"warm"})", AtText(2)));
  EXPECT_EQ(Stored("p1").brief_json, std::optional<std::string>(R"({"tone":"warm"})"));
  EXPECT_EQ(Stored("p1").updated_at, At(2));
  // Writing a brief for an unknown project is not an error, and the return value doesn't tell it
  // apart from a real write.
  PLUVO_EXPECT_OK(repo_->UpdateProjectBrief(ctx_, "missing", "{}", AtText(2)));

  ASSERT_TRUE(*repo_->UpdateProjectName(ctx_, " p1 ", "  Night Market ", AtText(3)));
  EXPECT_EQ(Stored("p1").name, "Night Market");
  EXPECT_FALSE(*repo_->UpdateProjectName(ctx_, "missing", "x", ""));
  // Without a time the rename takes the current one.
  const Time before = Time::Now().Add(-std::chrono::seconds(1));
  ASSERT_TRUE(*repo_->UpdateProjectName(ctx_, "p1", "Later", ""));
  EXPECT_TRUE(Stored("p1").updated_at.After(before));

  // An unscoped upsert replaces the row's state but not its owner, mode, brief or birth.
  WorkspaceProjectModel replacement = Row("p1", 9, kStorageModeLegacyFiles);
  // Owner, mode and creation time are deliberately different from the stored ones, and no brief is
  // set, so a column that the upsert wrongly overwrote would show in the checks below.
  replacement.owner_account_id = "acct-b";
  replacement.name = "Replaced";
  replacement.status = "archived";
  replacement.created_at = At(8);
  replacement.archived_at = At(9);
  ASSERT_NO_FATAL_FAILURE(Put(replacement));
  WorkspaceProjectModel stored = Stored("p1");
  // The first four checks cover what an upsert replaces, the other four what it keeps from the
  // first insert and the brief write.
  EXPECT_EQ(stored.name, "Replaced");
  EXPECT_EQ(stored.status, "archived");
  EXPECT_EQ(stored.archived_at, std::optional<Time>(At(9)));
  EXPECT_EQ(stored.updated_at, At(9));
  EXPECT_EQ(stored.owner_account_id, "acct-a");
  EXPECT_EQ(stored.storage_mode, kStorageModeDocumentDB);
  EXPECT_EQ(stored.brief_json, std::optional<std::string>(R"({"tone":"warm"})"));
  EXPECT_EQ(stored.created_at, At(0));
}

TEST_P(RegistryTest, RequireProjectWritable) {
  ASSERT_NO_FATAL_FAILURE(Put(Row("db", 0, kStorageModeDocumentDB)));
  ASSERT_NO_FATAL_FAILURE(Put(Row("legacy", 0, kStorageModeLegacyFiles)));
  PLUVO_EXPECT_OK(repo_->RequireProjectWritable(ctx_, " db "));
  // A blank id names no project, so there is nothing to refuse and the call succeeds, unlike an id
  // that is given but unknown.
  PLUVO_EXPECT_OK(repo_->RequireProjectWritable(ctx_, "  "));
  EXPECT_TRUE(Is(repo_->RequireProjectWritable(ctx_, "legacy"), domain::ErrLegacyProjectReadOnly));
  Error missing = repo_->RequireProjectWritable(ctx_, "missing");
  EXPECT_TRUE(missing.SameAs(sqldb::ErrRecordNotFound())) << missing.Message();
  EXPECT_TRUE(Stored("legacy").ReadOnly());
}

TEST_P(RegistryTest, PermanentDeletionWaitsForLiveWork) {
  // An hour on either side of now keeps the lease clearly live or clearly expired, however slowly
  // the test runs.
  const Time future = Time::Now().Add(std::chrono::hours(1));
  const Time past = Time::Now().Add(-std::chrono::hours(1));
  // Each case adds its rows through the fixture and says whether they must hold the deletion back.
  // The blocking ones come in pairs with a near twin that must not block, such as a live and an
  // expired lease.
  const struct {
    std::string name;
    std::function<void(RegistryTest*)> add;
    bool blocks;
  } cases[] = {
      {"queued task", [](RegistryTest* t) { t->AddTask("t1", "p1", "queued"); }, true},
      {"processing task", [](RegistryTest* t) { t->AddTask("t1", "p1", "processing"); }, true},
      {"finished task with a busy execution",
       [](RegistryTest* t) {
         // The task itself is completed; what blocks is the busy execution it names, so the check
         // has to follow the execution id. The next case has the same link with an execution that
         // is not busy.
         t->AddExecution("e1", true);
         t->AddTask("t1", "p1", "completed", "e1");
       },
       true},
      {"finished task",
       [](RegistryTest* t) {
         t->AddExecution("e1", false);
         t->AddTask("t1", "p1", "completed", "e1");
       },
       false},
      {"another project's task", [](RegistryTest* t) { t->AddTask("t1", "p2", "running"); }, false},
      {"running agent run",
       [](RegistryTest* t) {
         t->AddSession("s1", "p1");
         t->AddRun("r1", "s1", "p1", "running");
       },
       true},
      {"failed agent run",
       [](RegistryTest* t) {
         t->AddSession("s1", "p1");
         t->AddRun("r1", "s1", "p1", "failed");
       },
       false},
      {"live run lease",
       [future](RegistryTest* t) {
         // No run is added here: the lease on the session's control row is enough to block by
         // itself.
         t->AddSession("s1", "p1");
         t->SetLease("s1", future);
       },
       true},
      {"expired run lease",
       [past](RegistryTest* t) {
         t->AddSession("s1", "p1");
         t->SetLease("s1", past);
       },
       false},
  };
  // p2 is put once, outside the loop, because no case deletes it. It owns the task in the case
  // where another project is at work.
  ASSERT_NO_FATAL_FAILURE(Put(Row("p2")));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(
        ExecAll({"DELETE FROM generation_tasks", "DELETE FROM generation_plugin_executions",
                 "DELETE FROM agent_runs", "DELETE FROM agent_sessions",
                 "DELETE FROM agent_session_control"}));
    // After a blocked case p1 still exists, after the others it is gone; Put covers both, since it
    // inserts or updates. The work rows had to be cleared above because the cases reuse ids such
    // as t1, e1 and s1.
    ASSERT_NO_FATAL_FAILURE(Put(Row("p1")));
    ASSERT_NO_FATAL_FAILURE(c.add(this));
    auto deleted = repo_->PermanentlyDeleteProject(ctx_, "p1");
    if (c.blocks) {
      EXPECT_TRUE(Is(deleted.error(), ErrProjectHasActiveExecutions));
      // The message names the project in front of the cause, while Is still finds the cause inside
      // it.
      EXPECT_EQ(deleted.error().Message(), "deleting project p1: project has active executions");
      EXPECT_TRUE(*repo_->ProjectExists(ctx_, "p1"));
    } else {
      PLUVO_ASSERT_OK(deleted);
      EXPECT_TRUE(*deleted);
      EXPECT_FALSE(*repo_->ProjectExists(ctx_, "p1"));
    }
  }
}

TEST_P(RegistryTest, PermanentDeletionRecordsPendingRemovalOfTrashedFiles) {
  ASSERT_NO_FATAL_FAILURE(Put(Row("archived")));
  // This project is archived and never trashed, so it has no trash directory and its deletion
  // records no files to remove.
  ASSERT_TRUE(*repo_->ArchiveProject(ctx_, "archived", AtText(1)));
  ASSERT_NO_FATAL_FAILURE(Put(Row("binned")));
  ASSERT_TRUE(*repo_->TrashProject(ctx_, "binned", "/work/projects/binned", "/work/trash/binned",
                                   "trash/binned", AtText(1)));
  ASSERT_NO_FATAL_FAILURE(Put(Row("legacy", 0, kStorageModeLegacyFiles)));
  ASSERT_TRUE(*repo_->TrashProject(ctx_, "legacy", "/work/legacy", "/work/trash/legacy",
                                   "trash/legacy", AtText(1)));

  for (const std::string id : {"archived", "binned", "legacy"}) {
    auto deleted = repo_->DeleteProject(ctx_, id);
    PLUVO_ASSERT_OK(deleted) << id << ": " << deleted.error().Message();
    EXPECT_TRUE(*deleted) << id;
  }
  // Deleting a project that is already gone reports false and no error, so repeating the call does
  // no harm.
  auto again = repo_->PermanentlyDeleteProject(ctx_, "binned");
  PLUVO_ASSERT_OK(again);
  EXPECT_FALSE(*again);
  EXPECT_TRUE(List(*repo_, "all").empty());

  // Both trashed projects leave a row; only the database-backed one is listed.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM project_deletions"), 2);
  auto pending = repo_->PendingProjectDeletions(ctx_);
  PLUVO_ASSERT_OK(pending);
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].project_id, "binned");
  EXPECT_EQ((*pending)[0].trash_project_dir, "/work/trash/binned");
  EXPECT_EQ((*pending)[0].storage_mode, kStorageModeDocumentDB);

  // Marks the removal as done, after which the project is no longer pending.
  PLUVO_ASSERT_OK(repo_->CompleteProjectDeletion(ctx_, "binned"));
  EXPECT_TRUE(repo_->PendingProjectDeletions(ctx_)->empty());
}

TEST_P(RegistryTest, PermanentDeletionRemovesTheProjectsRowsOnly) {
  // Both projects get child rows with the same ids, log1 and sel1, so a deletion that matched by
  // id without the project would take rows of p2 as well.
  for (const std::string id : {"p1", "p2"}) {
    ASSERT_NO_FATAL_FAILURE(Put(Row(id)));
    ASSERT_NO_FATAL_FAILURE(
        Exec("INSERT INTO document_operation_logs (project_id, id, document_id, record_json, "
             "created_at) VALUES (?, 'log1', 'd1', '{}', ?)",
             id, At(1)));
    ASSERT_NO_FATAL_FAILURE(AddSession("s-" + id, id));
    ASSERT_NO_FATAL_FAILURE(AddSelection(id, "sel1"));
  }
  ASSERT_TRUE(*repo_->PermanentlyDeleteProject(ctx_, "p1"));
  for (const std::string table :
       {"document_operation_logs", "agent_sessions", "agent_selections"}) {
    EXPECT_EQ(Count("SELECT COUNT(*) FROM " + table + " WHERE project_id = 'p1'"), 0) << table;
    EXPECT_EQ(Count("SELECT COUNT(*) FROM " + table + " WHERE project_id = 'p2'"), 1) << table;
  }
}

TEST_P(RegistryTest, FailedDeletionLeavesEverythingInPlace) {
  ASSERT_NO_FATAL_FAILURE(Put(Row("p1")));
  // The project is trashed first so that its deletion has a pending removal to record; without
  // that the count of zero below would prove nothing.
  ASSERT_TRUE(*repo_->TrashProject(ctx_, "p1", "/a/p1", "/t/p1", "t/p1", AtText(1)));
  ASSERT_NO_FATAL_FAILURE(AddSession("s1", "p1"));
  // The last step fails: the pending deletion, the project row and the sessions removed
  // before it come back.
  ASSERT_NO_FATAL_FAILURE(
      ExecAll({"ALTER TABLE agent_selections RENAME TO agent_selections_gone"}));
  auto deleted = repo_->PermanentlyDeleteProject(ctx_, "p1");
  ASSERT_FALSE(deleted.ok());
  // Just the start is compared, up to the name of the failing step, because the rest is the
  // database's own text and differs between the engines.
  EXPECT_TRUE(strings::HasPrefix(deleted.error().Message(),
                                 "deleting project p1: deleting agent selections: "))
      << deleted.error().Message();
  EXPECT_TRUE(*repo_->ProjectExists(ctx_, "p1"));
  // The deletion is all or nothing: a pending record left here would announce the removal of files
  // whose project still exists.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM project_deletions"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_sessions"), 1);
}

// Runs each TEST_P above once for every engine in kEngines, with EngineName supplying the name
// shown for each run.
INSTANTIATE_TEST_SUITE_P(Engines, RegistryTest, testing::kEngines, testing::EngineName);

TEST(ProjectStatusTest, NormalizeProjectStatus) {
  // The rule behind the listing's status words: trim, then match exactly in lower case, and take
  // anything else as active. "all" passes through unchanged, while "ALL" and "deleted" become
  // "active".
  const struct {
    std::string in, want;
  } cases[] = {{"", "active"},         {"active", "active"},   {" archived\t", "archived"},
               {"Archived", "active"}, {"trashed", "trashed"}, {"all", "all"},
               {"ALL", "active"},      {"deleted", "active"}};
  for (const auto& c : cases) EXPECT_EQ(NormalizeProjectStatus(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace pluvo::repository::projects
