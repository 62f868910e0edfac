// The single write path on a real SQLite file and on the PostgreSQL test server: listener
// transitions, the write snapshot, existing-only writes, stored normalisation, account
// ownership, references linked into a database project and default selections.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "packages/base/json.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/sqldb/errors.h"
#include "services/server/internal/repository/generationstore/generation_test_support.h"
#include "services/server/internal/service/generation/tasks/memory_doubles.h"
#include "services/server/internal/service/generation/tasks/service.h"
#include "services/server/internal/service/generation/tasks/task_execution.h"
#include "services/server/internal/service/generation/tasks/task_record.h"

namespace pluvo::service::generation::tasks {
namespace {

using repository::generationstore::testing::At;
using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Builds a record with no project, assets, params or owner, so a test adds just the fields it is
// about. Two calls with the same id aim at the same stored row and differ only in status, which is
// how the tests step one task through its life.
GenerationTaskRecord NewTask(const std::string& id, const std::string& status) {
  GenerationTaskRecord task;
  task.id = id;
  task.kind = "image";
  task.route_id = "route";
  task.family_id = "family";
  task.version_id = "v1";
  task.provider = "provider";
  task.model = "model";
  task.prompt = "a cat";
  task.status = status;
  return task;
}

// Drives the service through its public writes and checks results by reading rows back through the
// repository. The listeners append to one list, so a test sees which of them ran and also in what
// order.
class TaskWriteTest : public repository::generationstore::testing::GenerationDatabaseTest {
 protected:
  void SetUp() override {
    GenerationDatabaseTest::SetUp();
    // A skip or fatal failure in the base only returns from the base's SetUp, so it has to be
    // checked here before db_ is used. Returning early leaves repo_ and store_ null.
    if (IsSkipped() || HasFatalFailure()) return;
    repo_ = std::make_shared<repository::generationstore::GenerationTaskRepository>(db_);
    store_ = std::make_unique<Service>(repo_);
    // The list is filled without a lock, and tests compare it right after a write returns. They
    // therefore rely on listeners running before Upsert comes back.
    store_->SetTaskStartedListener([this](const auto& t) { fired_.push_back("started:" + t.id); });
    store_->SetTaskCompletionListener(
        [this](const auto& t) { fired_.push_back("completed:" + t.id); });
    store_->SetTaskTerminalListener(
        [this](const auto& t) { fired_.push_back("terminal:" + t.id); });
  }

  // Reads the row through the repository and converts it back to a record, so the comparison is
  // with what was stored and not with what the caller passed in. A failed read or conversion marks
  // the test as failed but does not stop it; the caller then goes on with an empty record.
  GenerationTaskRecord Read(const std::string& id) {
    auto row = repo_->GetGenerationTask(ctx_, id);
    PLUVO_EXPECT_OK(row);
    if (!row.ok()) return {};
    auto task = GenerationTaskRecordFromModel(*row, store_->workspace_dir());
    PLUVO_EXPECT_OK(task);
    return task.ok() ? *task : GenerationTaskRecord{};
  }

  // A database project whose media facade links known assets by adding the library row.
  std::shared_ptr<testing::MemoryMedia> WireDatabaseProject(const std::string& project) {
    auto media = std::make_shared<testing::MemoryMedia>();
    // Linking is a plain insert that ignores conflicts, so ensuring an already linked asset is not
    // an error. The callback uses db_ and ctx_ through this, so it must not run after the fixture
    // is gone.
    media->OnEnsure([this](const std::string& p, const std::string& a) {
      return db_
          ->Exec(ctx_,
                 "INSERT INTO library_project_assets (project_id, asset_id, created_at) "
                 "VALUES (?, ?, ?) ON CONFLICT DO NOTHING",
                 p, a, At(0))
          .error();
    });
    store_->SetCatalogServices(NoCatalogResolver(), media);
    // The project id is captured by value because the resolver is called after this function has
    // returned, when the reference parameter may no longer be valid. Every other id is answered
    // with false.
    store_->SetDatabaseProjectResolver(
        [project](const Context&, std::string_view id) { return id == project; });
    return media;
  }

  // Shared with store_, so tests can look at raw columns such as execution_id and params_json that
  // a converted record would not show in that form.
  std::shared_ptr<repository::generationstore::GenerationTaskRepository> repo_;
  std::unique_ptr<Service> store_;
  std::vector<std::string> fired_;
};

TEST_P(TaskWriteTest, ListenersFollowStatusTransitions) {
  struct Step {
    std::string status;
    bool without_completion;
    std::vector<std::string> fired;
  };
  // The steps share one id and build on each other: each write is judged against the status the
  // previous step stored, so their order matters. Going from queued to running fires nothing
  // because the start was already reported, and going from completed to failed fires nothing
  // because the task had already ended.
  const std::vector<Step> steps = {
      {"queued", false, {"started:t1"}},
      {"running", false, {}},
      {"completed", false, {"completed:t1", "terminal:t1"}},
      {"failed", false, {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.status);
    fired_.clear();
    PLUVO_ASSERT_OK(store_->Upsert(NewTask("t1", step.status)));
    EXPECT_EQ(fired_, step.fired);
  }

  // The list is not cleared between these two writes, so it holds both transitions of t2. Leaving
  // out the completion listener still lets the terminal one run.
  fired_.clear();
  PLUVO_ASSERT_OK(store_->Upsert(NewTask("t2", "running")));
  PLUVO_ASSERT_OK(store_->UpsertWithoutCompletionListener(NewTask("t2", "completed")));
  EXPECT_THAT(fired_, ElementsAre("started:t2", "terminal:t2"));

  // "error" is terminal, yet not a completion or a failure.
  fired_.clear();
  PLUVO_ASSERT_OK(store_->Upsert(NewTask("t3", "running")));
  PLUVO_ASSERT_OK(store_->Upsert(NewTask("t3", "error")));
  EXPECT_THAT(fired_, ElementsAre("started:t3"));
}

TEST_P(TaskWriteTest, StaleSnapshotSkipsTheWrite) {
  PLUVO_ASSERT_OK(store_->Upsert(NewTask("t1", "queued")));
  GenerationTaskRecord read = Read("t1");
  // The snapshot travels inside the returned context, so using that context again carries the same
  // old state along.
  auto snapshot = Service::WithWriteSnapshot(ctx_, read);
  PLUVO_ASSERT_OK(snapshot);

  // The snapshot still matches: the write goes through and the snapshot goes stale.
  GenerationTaskRecord next = read;
  next.message = "first";
  EXPECT_THAT(store_->UpsertContext(*snapshot, next), testsupport::IsOkAndHolds(true));
  next.message = "second";
  // A refused write is a successful result holding false, not an error, so callers have to look at
  // the value as well as the status.
  EXPECT_THAT(store_->UpsertContext(*snapshot, next), testsupport::IsOkAndHolds(false));
  EXPECT_EQ(Read("t1").message, "first");

  // A snapshot of another task does not guard this one.
  auto other = Service::WithWriteSnapshot(ctx_, NewTask("t9", "queued"));
  PLUVO_ASSERT_OK(other);
  EXPECT_THAT(store_->UpsertContext(*other, next), testsupport::IsOkAndHolds(true));
}

TEST_P(TaskWriteTest, SnapshotComparesTheTextAsEncoded) {
  // Each case stores read_text, takes a snapshot, changes the column to stored_text behind the
  // service's back and then tries a write. For example, "so far" cut back to "so" must be refused
  // just as added text is.
  struct Case {
    std::string name;
    std::string read_text;
    std::string stored_text;
    bool written;
  };
  std::vector<Case> cases = {
      {"same text", "so far", "so far", true},
      {"text moved on", "so far", "so far, and more", false},
      {"text cut back", "so far", "so", false},
  };
  // PostgreSQL refuses invalid UTF-8; SQLite keeps the bytes, which encode as U+FFFD alike.
  if (GetParam() == repository::projects::testing::TestEngine::kSQLite) {
    cases.push_back({"bytes encoded alike", "\xff", "\xfe", true});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The index comes from the element's address, giving t-0, t-1 and so on. This works only while
    // c is a reference into the vector; a copy would have an unrelated address.
    GenerationTaskRecord task = NewTask("t-" + std::to_string(&c - cases.data()), "running");
    task.text = c.read_text;
    PLUVO_ASSERT_OK(store_->Upsert(task));
    GenerationTaskRecord read = Read(task.id);
    auto snapshot = Service::WithWriteSnapshot(ctx_, read);
    PLUVO_ASSERT_OK(snapshot);
    // Only the text moves: every other column stays as read.
    PLUVO_ASSERT_OK(
        db_->Exec(ctx_, "UPDATE generation_tasks SET text = ? WHERE id = ?", c.stored_text, task.id)
            .error());

    // The record is read again after the change, so it already carries the current text. Only the
    // snapshot in the context is old, which makes the snapshot alone decide the outcome.
    GenerationTaskRecord next = Read(task.id);
    next.message = "decided on the read";
    EXPECT_THAT(store_->UpsertContext(*snapshot, next), testsupport::IsOkAndHolds(c.written));
    EXPECT_EQ(Read(task.id).message == "decided on the read", c.written);
  }
}

// The whole record as JSON, every field compared at once.
std::string EncodedForReceiptTest(const GenerationTaskRecord& task) {
  // An encoding failure yields an empty string, and two of those would compare equal. The
  // expectation above the return keeps such a case from passing unnoticed.
  Result<std::string> encoded = json::MarshalChecked(task);
  PLUVO_EXPECT_OK(encoded);
  return encoded.ok() ? *encoded : "";
}

// A write's receipt stands for a fresh read of the task, and handed to the next write it
// only spares that write its read: a row another writer moved meanwhile is still refused.
TEST_P(TaskWriteTest, ReceiptStandsForAFreshReadAndGoesStaleLikeOne) {
  GenerationTaskRecord task = NewTask("t1", "running");
  // The reference lives in a row of its own, so the receipt has to cover the task's child rows as
  // well as its main row.
  task.conversation_id = "conversation-1";
  task.reference_urls = {"https://example.com/a.png"};
  PLUVO_ASSERT_OK(store_->Upsert(task));

  // The test and the context share this object: a write of t1 that goes through fills it, and the
  // test then reads it.
  auto receipt = std::make_shared<TaskWriteReceipt>();
  const Context with_receipt = Service::WithWriteReceipt(ctx_, "t1", receipt);
  // Writes the next text on top of what the receipt holds, as a stream's pieces do.
  auto write_on_receipt = [&](const TaskWriteReceipt& known, const std::string& text) {
    // The snapshot is built on the context that carries the receipt, so a successful write
    // refreshes the receipt for the next one.
    auto snapshot = Service::WithWriteSnapshot(with_receipt, known.task);
    // An ASSERT macro cannot be used here because it returns without a value, while this lambda
    // returns the write's result.
    EXPECT_TRUE(snapshot.ok());
    GenerationTaskRecord next = known.task;
    next.text = text;
    return store_->UpsertContext(Service::WithKnownWriteState(*snapshot, known.state), next);
  };

  // No known state is handed over for the first write, since no receipt has been filled yet.
  auto first = Service::WithWriteSnapshot(with_receipt, Read("t1"));
  PLUVO_ASSERT_OK(first);
  GenerationTaskRecord next = Read("t1");
  next.text = "one";
  EXPECT_THAT(store_->UpsertContext(*first, next), testsupport::IsOkAndHolds(true));
  for (const char* text : {"one two", "one two three"}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(receipt->filled);
    // Column for column what a read gives, engine time precision included.
    EXPECT_EQ(EncodedForReceiptTest(receipt->task), EncodedForReceiptTest(Read("t1")));
    // Copied because the write refills the shared receipt; a reference would change underneath the
    // lambda while it is still using the known task and state.
    const TaskWriteReceipt known = *receipt;
    EXPECT_THAT(write_on_receipt(known, text), testsupport::IsOkAndHolds(true));
    EXPECT_EQ(Read("t1").text, text);
  }
  // The loop checks the receipt before each write, so the one left by the last write is checked
  // here.
  ASSERT_TRUE(receipt->filled);
  EXPECT_EQ(EncodedForReceiptTest(receipt->task), EncodedForReceiptTest(Read("t1")));

  struct Case {
    std::string name;
    std::string sql;  // another writer's change of the row the receipt saw
    std::string changed;
  };
  // Plain SQL bypasses the service, so the receipt cannot learn of the change. The last case
  // leaves the generation_tasks row alone and moves only a child row, which must still count as a
  // change of the task.
  const std::vector<Case> cases = {
      {"message", "UPDATE generation_tasks SET message = ? WHERE id = 't1'", "edited"},
      {"text only", "UPDATE generation_tasks SET text = ? WHERE id = 't1'", "rewritten"},
      {"a reference row", "UPDATE generation_task_references SET url = ? WHERE task_id = 't1'",
       "https://example.com/b.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // In later rounds the receipt is the one left by the write that ended the previous round, so
    // the cases depend on running in sequence.
    ASSERT_TRUE(receipt->filled);
    const TaskWriteReceipt stale = *receipt;
    PLUVO_ASSERT_OK(db_->Exec(ctx_, c.sql, c.changed).error());
    // Taken after the other writer's change, so the later comparison shows that the refused write
    // altered no field of the record.
    const std::string moved = EncodedForReceiptTest(Read("t1"));
    EXPECT_THAT(write_on_receipt(stale, "overwrites"), testsupport::IsOkAndHolds(false));
    EXPECT_FALSE(receipt->filled) << "a skipped write leaves no receipt";
    EXPECT_EQ(EncodedForReceiptTest(Read("t1")), moved);

    // A state that no longer matches the write's snapshot is not used: the write reads.
    auto fresh = Service::WithWriteSnapshot(with_receipt, Read("t1"));
    PLUVO_ASSERT_OK(fresh);
    // This write must go through although it carries the outdated state, because its snapshot
    // matches the stored row. The state can save a read but does not decide whether the write is
    // allowed.
    GenerationTaskRecord again = Read("t1");
    again.text = "after " + c.name;
    EXPECT_THAT(store_->UpsertContext(Service::WithKnownWriteState(*fresh, stale.state), again),
                testsupport::IsOkAndHolds(true));
    EXPECT_EQ(Read("t1").text, again.text);
  }
}

// Makes the database itself refuse to delete reference rows, then shows that text updates still
// succeed while a changed reference does not. Both triggers fire per deleted row, so the task must
// have a stored reference first; with none, a rewrite would go unnoticed.
TEST_P(TaskWriteTest, UnchangedChildRowsAreLeftInPlace) {
  GenerationTaskRecord task = NewTask("t1", "running");
  task.reference_urls = {"https://example.com/a.png"};
  PLUVO_ASSERT_OK(store_->Upsert(task));
  // Any rewrite of the reference rows now fails the write.
  const bool sqlite = GetParam() == repository::projects::testing::TestEngine::kSQLite;
  // The engines need different setups: SQLite holds the trigger body inline, while PostgreSQL
  // needs a function that must exist before the trigger naming it. The statements are run one by
  // one in that order.
  const std::vector<std::string> guard =
      sqlite ? std::vector<std::string>{"CREATE TRIGGER refuse_reference_rewrite BEFORE DELETE ON "
                                        "generation_task_references BEGIN SELECT RAISE(ABORT, "
                                        "'references rewritten'); END"}
             : std::vector<std::string>{
                   "CREATE FUNCTION refuse_reference_rewrite() RETURNS trigger AS $$ BEGIN RAISE "
                   "EXCEPTION 'references rewritten'; END $$ LANGUAGE plpgsql",
                   "CREATE TRIGGER refuse_reference_rewrite BEFORE DELETE ON "
                   "generation_task_references FOR EACH ROW EXECUTE FUNCTION "
                   "refuse_reference_rewrite()"};
  for (const std::string& sql : guard) PLUVO_ASSERT_OK(db_->Exec(ctx_, sql).error());

  for (const char* text : {"one", "one two", "one two three"}) {
    SCOPED_TRACE(text);
    GenerationTaskRecord next = Read("t1");
    next.text = text;
    PLUVO_ASSERT_OK(store_->Upsert(next));
    GenerationTaskRecord stored = Read("t1");
    EXPECT_EQ(stored.text, text);
    EXPECT_THAT(stored.reference_urls, ElementsAre("https://example.com/a.png"));
  }

  // The counter-check: a reference that really changes does hit the trigger, which proves that the
  // guard works and the earlier writes passed because they left the rows alone. The old URL must
  // survive the failed write.
  GenerationTaskRecord changed = Read("t1");
  changed.reference_urls = {"https://example.com/b.png"};
  Error err = store_->Upsert(changed);
  EXPECT_THAT(err.Message(), ::testing::HasSubstr("references rewritten"));
  EXPECT_THAT(Read("t1").reference_urls, ElementsAre("https://example.com/a.png"));
}

TEST_P(TaskWriteTest, ExistingOnlyWritesNeverCreateOrCrossExecutions) {
  // With no row to update, the write reports false and creates nothing.
  EXPECT_THAT(store_->UpsertExisting(NewTask("t1", "running")), testsupport::IsOkAndHolds(false));
  EXPECT_THAT(repo_->GenerationTaskExists(ctx_, "t1"), testsupport::IsOkAndHolds(false));

  GenerationTaskRecord task = NewTask("t1", "running");
  task.params[std::string(kPluginExecutionParam)] =
      json::Value(nlohmann::ordered_json(ExecutionPrefix("t1") + "run-1"));
  PLUVO_ASSERT_OK(store_->Upsert(task));
  // The same task id with another execution, run-2 against the stored run-1, is refused. The
  // matching execution is tried afterwards, which also shows that the refusal did not disturb the
  // stored one.
  GenerationTaskRecord other = task;
  other.params[std::string(kPluginExecutionParam)] =
      json::Value(nlohmann::ordered_json(ExecutionPrefix("t1") + "run-2"));
  EXPECT_THAT(store_->UpsertExisting(other), testsupport::IsOkAndHolds(false));
  EXPECT_THAT(store_->UpsertExisting(task), testsupport::IsOkAndHolds(true));

  // The execution still matches here, so the refusal comes from the stored status: a canceled task
  // cannot be brought back to running through the active-only write.
  task.status = "canceled";
  PLUVO_ASSERT_OK(store_->Upsert(task));
  task.status = "running";
  EXPECT_THAT(store_->UpsertExistingActive(task), testsupport::IsOkAndHolds(false));
  EXPECT_EQ(Read("t1").status, "canceled");
}

TEST_P(TaskWriteTest, StoresNormalisedStatusAndExecutionColumn) {
  // The padded, capitalised status is stored as "queued". The execution id leaves the params for
  // its own column, so only steps remains in the JSON.
  GenerationTaskRecord task = NewTask("t1", " Queued ");
  task.params["steps"] = json::Value(nlohmann::ordered_json(4));
  task.params[std::string(kPluginExecutionParam)] =
      json::Value(nlohmann::ordered_json(ExecutionPrefix("t1") + "run-1"));
  PLUVO_ASSERT_OK(store_->Upsert(task));
  auto row = repo_->GetGenerationTask(ctx_, "t1");
  PLUVO_ASSERT_OK(row);
  EXPECT_EQ(row->status, "queued");
  EXPECT_EQ(row->params_json, R"({"steps":4})");
  EXPECT_EQ(row->execution_id, ExecutionPrefix("t1") + "run-1");
  EXPECT_FALSE(row->created_at.IsZero());

  // An execution id of another task's prefix never reaches the column.
  task.params[std::string(kPluginExecutionParam)] = json::Value(nlohmann::ordered_json("run-x"));
  PLUVO_ASSERT_OK(store_->Upsert(task));
  row = repo_->GetGenerationTask(ctx_, "t1");
  PLUVO_ASSERT_OK(row);
  EXPECT_EQ(row->execution_id, "");
  EXPECT_EQ(row->params_json, R"({"steps":4})");
}

TEST_P(TaskWriteTest, AssetWithoutIDRefusesTheWholeWrite) {
  PLUVO_ASSERT_OK(store_->Upsert(NewTask("t1", "running")));
  GenerationTaskRecord task = NewTask("t1", "completed");
  // The asset has a URL but no id, and no media service has been wired that could find one. The
  // row must still say running afterwards, so the status change is refused together with the
  // asset.
  task.assets = {GenerationAsset{.kind = "image", .url = "https://example.com/x.png"}};
  Error err = store_->Upsert(task);
  EXPECT_EQ(err.Message(), "generation task asset row for task t1 slot 0 is missing asset_id");
  EXPECT_EQ(Read("t1").status, "running");
}

TEST_P(TaskWriteTest, AccountViewsOwnWhatTheyWrite) {
  AddProject("pa", repository::projects::kStorageModeDocumentDB, "acct-a");
  // The view shares the store's data but acts for one account. A record that names another owner
  // is answered with "record not found", the same error as for a missing row.
  const Service a = store_->ForAccount("acct-a");
  GenerationTaskRecord foreign = NewTask("t1", "queued");
  foreign.owner_account_id = "acct-b";
  EXPECT_TRUE(Is(a.Upsert(foreign), sqldb::ErrRecordNotFound()));
  GenerationTaskRecord own = NewTask("t2", "queued");
  own.project_id = "pa";
  PLUVO_ASSERT_OK(a.Upsert(own));
  auto row = repo_->GetGenerationTask(ctx_, "t2");
  PLUVO_ASSERT_OK(row);
  // The record named no owner; the view filled in its own account.
  EXPECT_EQ(row->owner_account_id, "acct-a");
  own.status = "running";
  // The record still names no owner, so nothing in it gives the other account away. The write is
  // refused all the same and the stored status stays queued.
  EXPECT_TRUE(Is(store_->ForAccount("acct-b").Upsert(own), sqldb::ErrRecordNotFound()));
  EXPECT_EQ(Read("t2").status, "queued");
}

TEST_P(TaskWriteTest, DatabaseProjectReferencesMoveIntoAssetIDsAndLinkOnce) {
  AddProject("p1");
  // The library rows and the media double are filled separately: the double supplies the URLs that
  // are matched to assets, while the linking callback writes to the database.
  AddAsset("A");
  AddAsset("out");
  auto media = WireDatabaseProject("p1");
  media->AddAsset({.id = "A", .url = "/api/v1/media-assets/A/content"});
  media->AddAsset({.id = "out",
                   .mime_type = "image/png",
                   .url = "/api/v1/media-assets/out/content",
                   .download_path = "/w/out.png"});

  GenerationTaskRecord task = NewTask("t1", "completed");
  task.project_id = "p1";
  // The first two entries are the relative and the absolute form of one asset's content URL, so
  // together they become the single id A. The external URL matches no known asset and stays a URL.
  task.reference_urls = {"/api/v1/media-assets/A/content",
                         "http://127.0.0.1:8080/api/v1/media-assets/A/content",
                         "https://example.com/x.png"};
  // Given without an id, as in the refused write above, but here the URL belongs to a known media
  // asset, so the id "out" is filled in before the row is stored.
  task.assets = {GenerationAsset{.kind = "image", .url = "/api/v1/media-assets/out/content"}};
  PLUVO_ASSERT_OK(store_->Upsert(task));

  GenerationTaskRecord stored = Read("t1");
  EXPECT_THAT(stored.reference_asset_ids, ElementsAre("A"));
  EXPECT_THAT(stored.reference_urls, ElementsAre("https://example.com/x.png"));
  ASSERT_EQ(stored.assets.size(), 1u);
  EXPECT_EQ(stored.assets[0].asset_id, "out");
  std::vector<std::string> linked;
  for (const auto& call : media->Ensured()) linked.push_back(call.project_id + "/" + call.asset_id);
  // Two references to A lead to one link call, and references are linked before outputs.
  EXPECT_THAT(linked, ElementsAre("p1/A", "p1/out"));
}

class DefaultSelectionTest : public TaskWriteTest {
 protected:
  void SetUp() override {
    TaskWriteTest::SetUp();
    // The early return in the parent's SetUp ends only that function. Without this check the code
    // below would use a null store_ after a skip.
    if (IsSkipped() || HasFatalFailure()) return;
    AddProject("p1");
    AddDocumentAndSection("p1", "d1", "s1");
    media_ = WireDatabaseProject("p1");
  }

  // Prepares the asset in the library, the project and the media double, but leaves writing the
  // task to the caller. Every record gets the same document, section and resource type, so two
  // tasks of one kind compete for the same place. For id v1 the asset is v1-asset.
  GenerationTaskRecord Completed(const std::string& id, const std::string& kind) {
    AddAsset(id + "-asset", "", "", "ready", kind);
    Link("p1", id + "-asset");
    media_->AddAsset({.id = id + "-asset"});
    GenerationTaskRecord task = NewTask(id, "completed");
    task.kind = kind;
    task.project_id = "p1";
    task.document_id = "d1";
    task.section_id = "s1";
    task.resource_type = "character";
    task.assets = {GenerationAsset{.asset_id = id + "-asset", .kind = kind}};
    return task;
  }

  // Keeps the order the repository returns, and the tests compare in that order. A failed query
  // marks the test as failed and gives an empty list.
  std::vector<std::string> SelectedAssets() {
    auto rows = repo_->ListProjectSelectedAssets(ctx_, "p1");
    PLUVO_EXPECT_OK(rows);
    std::vector<std::string> ids;
    if (rows.ok()) {
      for (const auto& row : *rows) ids.push_back(row.asset_id);
    }
    return ids;
  }

  std::shared_ptr<testing::MemoryMedia> media_;
};

TEST_P(DefaultSelectionTest, SecondVideoReplacesTheFirstAndClearsItsSlot) {
  PLUVO_ASSERT_OK(store_->Upsert(Completed("v1", "video")));
  EXPECT_THAT(SelectedAssets(), ElementsAre("v1-asset"));
  EXPECT_TRUE(Read("v1").assets.at(0).selected);

  PLUVO_ASSERT_OK(store_->Upsert(Completed("v2", "video")));
  EXPECT_THAT(SelectedAssets(), ElementsAre("v2-asset"));
  // Writing v2 also changes a row that belongs to v1, a task that is not part of that write.
  EXPECT_FALSE(Read("v1").assets.at(0).selected);
  EXPECT_TRUE(Read("v2").assets.at(0).selected);
}

TEST_P(DefaultSelectionTest, ImagesAccumulate) {
  PLUVO_ASSERT_OK(store_->Upsert(Completed("i1", "image")));
  PLUVO_ASSERT_OK(store_->Upsert(Completed("i2", "image")));
  // Unlike videos, a second image in the same section joins the first, and the first task's slot
  // keeps its mark.
  EXPECT_THAT(SelectedAssets(), ElementsAre("i1-asset", "i2-asset"));
  EXPECT_TRUE(Read("i1").assets.at(0).selected);
}

TEST_P(DefaultSelectionTest, OwnedOrLibraryOrTextTasksSelectNothing) {
  // Both records are completed images that would normally be selected, as in the test above. Only
  // the route or the skip flag sets them apart, so the empty list can be put down to those.
  GenerationTaskRecord library = Completed("m1", "image");
  library.route_id = "media-library";
  PLUVO_ASSERT_OK(store_->Upsert(library));
  GenerationTaskRecord skipped = Completed("m2", "image");
  skipped.skip_default_selection = true;
  PLUVO_ASSERT_OK(store_->Upsert(skipped));
  EXPECT_THAT(SelectedAssets(), IsEmpty());
  EXPECT_FALSE(Read("m1").assets.at(0).selected);
}

INSTANTIATE_TEST_SUITE_P(Engines, TaskWriteTest, kEngines, EngineName);
// A derived fixture does not inherit its parent's instantiation, so it needs its own line to run
// on each engine. Deriving from TaskWriteTest does not repeat the parent's tests.
INSTANTIATE_TEST_SUITE_P(Engines, DefaultSelectionTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::service::generation::tasks
