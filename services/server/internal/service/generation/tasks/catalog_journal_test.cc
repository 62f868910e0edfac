// Tasks of a project with its own asset catalog, against the in-memory catalog on a real
// SQLite file and on the PostgreSQL test server: the links a task write journals and the
// replay applies, the listeners that follow the journal's events, a catalog that refuses
// a write, pending rows of a project whose catalog is gone, URL-only references and the
// links of deleted slots.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/repository/generationstore/generation_test_support.h"
#include "services/server/internal/repository/projects/workspace_repository.h"
#include "services/server/internal/service/generation/tasks/memory_doubles.h"
#include "services/server/internal/service/generation/tasks/service.h"

namespace pluvo::service::generation::tasks {
namespace {

using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Checks the service from outside by comparing three views after a call: the links live in
// catalog_, the entries still pending in the journal, and the names the listeners appended to
// fired_. The store under test runs on a real repository, while the catalog and the media facade
// are doubles. A test that needs a stranded entry makes catalog_ refuse writes, calls Upsert, then
// lifts the refusal and replays. The lock tests count gates instead, since a gate that is still
// counted after its unlock ran has leaked.
class CatalogJournalTest : public repository::generationstore::testing::GenerationDatabaseTest {
 protected:
  void SetUp() override {
    GenerationDatabaseTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so without this
    // check the lines below would go on with a database that was never set up.
    if (IsSkipped() || HasFatalFailure()) return;
    AddProject("c1", repository::projects::kStorageModeLegacyFiles);
    repo_ = std::make_shared<repository::generationstore::GenerationTaskRepository>(db_);
    store_ = std::make_unique<Service>(repo_);
    catalog_ = std::make_shared<testing::MemoryCatalog>(domain::CatalogScope{"project", "c1"});
    media_ = std::make_shared<testing::MemoryMedia>();
    for (const char* id : {"ref-1", "out-1", "out-2"}) {
      media_->AddAsset({.id = id, .url = std::string("/api/v1/media-assets/") + id + "/content"});
    }
    store_->SetCatalogServices(testing::ResolverFor({{"c1", catalog_}}), media_);
    // Answering false for every project makes c1, and any project a test adds, count as
    // catalog-backed.
    store_->SetDatabaseProjectResolver([](const Context&, std::string_view) { return false; });
    // Both listeners append to one vector, so ElementsAre checks the order and the number of
    // events as well as their kind.
    store_->SetTaskStartedListener([this](const auto& t) { fired_.push_back("started:" + t.id); });
    store_->SetTaskTerminalListener(
        [this](const auto& t) { fired_.push_back("terminal:" + t.id); });
  }

  // Builds a task in c1 with a single input, ref-1, and no outputs. Tests that need outputs, a
  // conversation or URLs set them on the returned record.
  GenerationTaskRecord Task(const std::string& id, const std::string& status) {
    GenerationTaskRecord task;
    task.id = id;
    task.project_id = "c1";
    task.kind = "image";
    task.route_id = "route";
    task.model = "model";
    task.status = status;
    task.reference_asset_ids = {"ref-1"};
    return task;
  }

  // A failed read is recorded as a test failure and then counted as 0, so an expectation of 0 may
  // hold here while the test still fails.
  size_t Pending() {
    auto pending = repo_->PendingCatalogMutations(ctx_, "c1");
    PLUVO_EXPECT_OK(pending);
    return pending.ok() ? pending->size() : 0;
  }

  std::shared_ptr<repository::generationstore::GenerationTaskRepository> repo_;
  std::unique_ptr<Service> store_;
  std::shared_ptr<testing::MemoryCatalog> catalog_;
  std::shared_ptr<testing::MemoryMedia> media_;
  // Events in the order they were published, written as "started:" or "terminal:" plus the task
  // id. Tests clear it between steps to see only what the next call publishes.
  std::vector<std::string> fired_;
};

TEST_P(CatalogJournalTest, TaskWriteJournalsItsLinksAndTheReplayPublishesTheTransition) {
  PLUVO_ASSERT_OK(store_->Upsert(Task("t1", "queued")));
  EXPECT_THAT(fired_, ElementsAre("started:t1"));
  // Zero pending entries after a plain Upsert shows that the replay runs inside the write; no
  // separate recovery call is needed when the catalog accepts.
  EXPECT_EQ(Pending(), 0u);
  auto inputs = catalog_->Live(domain::kLinkGenerationInput, "t1");
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0].asset_id, "ref-1");
  EXPECT_EQ(inputs[0].scope.id, "c1");

  // Rows stand for nothing here: the links do.
  auto row = repo_->GetGenerationTask(ctx_, "t1");
  PLUVO_ASSERT_OK(row);
  EXPECT_THAT(row->references, IsEmpty());

  fired_.clear();
  GenerationTaskRecord done = Task("t1", "completed");
  done.assets = {GenerationAsset{.asset_id = "out-1", .kind = "image"},
                 GenerationAsset{.asset_id = "out-2", .kind = "image", .slot_index = 1}};
  PLUVO_ASSERT_OK(store_->Upsert(done));
  // Only the terminal event is expected, because the earlier started event was cleared and the
  // move from queued to completed publishes nothing else.
  EXPECT_THAT(fired_, ElementsAre("terminal:t1"));
  EXPECT_EQ(catalog_->Live(domain::kLinkGenerationOutput, "t1").size(), 2u);

  // A slot deleted later leaves its output link marked removed.
  done.deleted_asset_slots = {1};
  fired_.clear();
  PLUVO_ASSERT_OK(store_->Upsert(done));
  // The status stays completed, so this write changes links without being a transition and no
  // listener runs.
  EXPECT_THAT(fired_, IsEmpty());
  auto outputs = catalog_->Live(domain::kLinkGenerationOutput, "t1");
  // Live leaves out links marked removed: of the outputs in slots 0 and 1, deleting slot 1 leaves
  // just out-1.
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].asset_id, "out-1");
}

// The write reports the catalog's error, yet its journal entry outlives the call. The event is
// held back with it, so listeners never hear of a task whose links are not in the catalog yet.
TEST_P(CatalogJournalTest, RefusedLinkWriteKeepsTheEntryUntilALaterReplay) {
  catalog_->FailWrites(domain::ErrAssetLibraryReadOnly);
  Error err = store_->Upsert(Task("t1", "queued"));
  EXPECT_TRUE(Is(err, domain::ErrAssetLibraryReadOnly)) << err.Message();
  EXPECT_THAT(fired_, IsEmpty());
  EXPECT_EQ(Pending(), 1u);

  // An empty Error lifts the refusal, so the replay below meets a catalog that accepts writes.
  catalog_->FailWrites(Error());
  PLUVO_ASSERT_OK(store_->RecoverCatalogMutations(ctx_, "c1"));
  EXPECT_EQ(Pending(), 0u);
  // The started event comes from the replay, exactly once, although the Upsert that caused it had
  // failed.
  EXPECT_THAT(fired_, ElementsAre("started:t1"));
  EXPECT_EQ(catalog_->Live(domain::kLinkGenerationInput, "t1").size(), 1u);
}

// An entry remembers the transition it was written for. If the stored status has moved on by the
// time of the replay, the links still have to be applied, but announcing the old transition would
// be stale.
TEST_P(CatalogJournalTest, ReplayOfASupersededTransitionAppliesLinksAndPublishesNothing) {
  catalog_->FailWrites(domain::ErrAssetLibraryReadOnly);
  EXPECT_FALSE(store_->Upsert(Task("t1", "queued")).ok());
  // The row is found although Upsert failed: the task is stored before the catalog is asked, and
  // only the link write is left over.
  auto row = repo_->GetGenerationTask(ctx_, "t1");
  PLUVO_ASSERT_OK(row);
  row->status = "running";
  // Writing through the repository goes round the service, so the status changes from queued to
  // running without a journal entry or an event of its own.
  PLUVO_ASSERT_OK(repo_->UpsertGenerationTask(ctx_, &*row));

  catalog_->FailWrites(Error());
  PLUVO_ASSERT_OK(store_->RecoverCatalogMutations(ctx_, "c1"));
  EXPECT_EQ(Pending(), 0u);
  EXPECT_EQ(catalog_->Live(domain::kLinkGenerationInput, "t1").size(), 1u);
  // The entry was written for queued and the row now says running, so nothing is published.
  EXPECT_THAT(fired_, IsEmpty());
}

// Dropping the entries of a project that has lost its catalog would lose links for good, so the
// replay has to fail and leave them in place.
TEST_P(CatalogJournalTest, PendingRowsOfAProjectWithoutACatalogStayAndFail) {
  catalog_->FailWrites(domain::ErrAssetLibraryReadOnly);
  EXPECT_FALSE(store_->Upsert(Task("t1", "queued")).ok());
  ASSERT_EQ(Pending(), 1u);

  // A second service on the same repository sees the entry that store_ left behind; only its
  // resolver differs.
  Service without(repo_);
  without.SetCatalogServices(NoCatalogResolver(), media_);
  without.SetDatabaseProjectResolver([](const Context&, std::string_view) { return false; });
  Error err = without.RecoverCatalogMutations(ctx_, "c1");
  EXPECT_TRUE(Is(err, domain::ErrInvalidCatalogData)) << err.Message();
  EXPECT_EQ(Pending(), 1u);
}

TEST_P(CatalogJournalTest, URLOnlyReferenceHasNoCatalogLink) {
  GenerationTaskRecord task = Task("t1", "queued");
  task.reference_urls = {"https://example.com/x.png"};
  // Asked directly, the mutation builder cannot make a link for a reference without an asset id
  // and says so with its own error, before anything is stored.
  auto mutation = store_->CatalogTaskMutation(task);
  ASSERT_FALSE(mutation.ok());
  EXPECT_TRUE(Is(mutation.error(), ErrAssetRequiresLocalMaterialization()));
  EXPECT_EQ(mutation.error().Message(), "asset requires local materialization");

  // Through the write path the outside URL is first imported, which this facade refuses.
  Error err = store_->Upsert(task);
  EXPECT_TRUE(Is(err, domain::ErrAssetLibraryReadOnly)) << err.Message();
  // The prefix tells that the failure came from importing the reference and not from the journal
  // or the link write.
  EXPECT_THAT(err.Message(), ::testing::StartsWith("materializing task reference: "));
  // The import comes before the task is stored, so a refusal leaves no row behind.
  EXPECT_THAT(repo_->GenerationTaskExists(ctx_, "t1"), testsupport::IsOkAndHolds(false));
}

TEST_P(CatalogJournalTest, LocksTakeTheGatesOfTheTaskAndItsProject) {
  PLUVO_ASSERT_OK(store_->Upsert(Task("t1", "queued")));
  // The blank source task id is skipped and t1 is used. The project is named twice, once by the
  // caller and once by the stored task, but takes a single gate.
  auto unlock = store_->LockRequestedCatalogMutationContext(ctx_, "c1", " ", "t1");
  PLUVO_ASSERT_OK(unlock);
  EXPECT_EQ(store_->catalog_gates().GateCount(), 2u);  // scope:c1 and task:t1
  (*unlock)();
  EXPECT_EQ(store_->catalog_gates().GateCount(), 0u);

  // Without a resolver there are no gates: the store lock is taken instead.
  Service plain(repo_);
  auto held = plain.LockCatalogMutation(ctx_, {"c1"});
  PLUVO_ASSERT_OK(held);
  EXPECT_FALSE(plain.mutex().try_lock_shared());
  (*held)();
  ASSERT_TRUE(plain.mutex().try_lock_shared());
  // The successful probe took a shared lock itself, which has to be given back before the service
  // goes away.
  plain.mutex().unlock_shared();
}

// Forces the retry in the record lock: the test holds the gate of c1, lets the waiter queue up
// behind it, moves the task to c2 and only then lets go.
TEST_P(CatalogJournalTest, TaskThatMovesWhileItsLockWaitsIsLockedUnderItsNewProject) {
  AddProject("c2", repository::projects::kStorageModeLegacyFiles);
  PLUVO_ASSERT_OK(store_->Upsert(Task("t1", "queued")));
  auto held = store_->catalog_gates().AcquireOne(ctx_, CatalogScopeKey("c1"));
  PLUVO_ASSERT_OK(held);
  // Starts as an error, so the check after the join passes only if the thread really stored a
  // lock.
  Result<Service::Unlock> locked = Error("not run");
  std::thread waiter([&] { locked = store_->LockTaskCatalogMutation("t1"); });
  // The waiter has read the task's project once it waits for that project's gate.
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return store_->catalog_gates().Users(CatalogScopeKey("c1")) == 2; }));
  // Moving the row needs no gate at the repository level, which lets the test change the project
  // while the waiter is stuck on c1. The expected 1 is the number of tasks moved.
  EXPECT_THAT(repo_->UpdateGenerationTaskProjectID(ctx_, "c1", "c2"), testsupport::IsOkAndHolds(1));
  (*held)();
  // After the join the thread's write to locked is visible here, so it can be read without further
  // locking.
  waiter.join();
  PLUVO_ASSERT_OK(locked);
  // scope:c2 and task:t1 are held; scope:c1 is free again.
  EXPECT_EQ(store_->catalog_gates().GateCount(), 2u);
  // The timeout turns a gate of c1 that was never freed into a failed assertion instead of a test
  // that hangs.
  auto [bounded, cancel] = WithTimeout(ctx_, std::chrono::seconds(10));
  auto c1 = store_->catalog_gates().AcquireOne(bounded, CatalogScopeKey("c1"));
  PLUVO_ASSERT_OK(c1);
  (*c1)();
  (*locked)();
  EXPECT_EQ(store_->catalog_gates().GateCount(), 0u);
}

// Deleting a conversation touches each project its tasks belong to. The final count of 0 shows
// that the gates taken on the way were all released.
TEST_P(CatalogJournalTest, ConversationDeletionTakesTheGatesOfItsProjects) {
  AddConversation("conv-1", "c1");
  GenerationTaskRecord task = Task("t1", "queued");
  task.conversation_id = "conv-1";
  PLUVO_ASSERT_OK(store_->Upsert(task));
  EXPECT_THAT(store_->DeleteConversation(ctx_, "conv-1"), testsupport::IsOkAndHolds(true));
  EXPECT_THAT(repo_->GenerationTaskExists(ctx_, "t1"), testsupport::IsOkAndHolds(false));
  EXPECT_EQ(store_->catalog_gates().GateCount(), 0u);
}

// Two questions are kept apart here: whether a project lives in the database, and whether its
// tasks use a catalog. For an empty or unknown id the first answer is false, and that makes the
// second one true.
TEST_P(CatalogJournalTest, CatalogBackedProjectsAndTheDatabaseProjectTest) {
  AddProject("d1");
  DatabaseProjectPredicate database =
      DatabaseProjectResolver(std::make_shared<repository::projects::WorkspaceRepository>(db_));
  EXPECT_TRUE(database(ctx_, "d1"));
  EXPECT_FALSE(database(ctx_, "c1"));
  EXPECT_FALSE(database(ctx_, ""));
  EXPECT_FALSE(database(ctx_, "missing"));

  Service store(repo_);
  // No catalog services are set yet, so no project counts as catalog-backed.
  EXPECT_FALSE(store.UsesCatalog(ctx_, "c1"));
  store.SetCatalogServices(NoCatalogResolver(), media_);
  // Without the test a task of no project or of an unknown one counts as catalog-backed.
  EXPECT_TRUE(store.UsesCatalog(ctx_, ""));
  store.SetDatabaseProjectResolver(database);
  EXPECT_TRUE(store.UsesCatalog(ctx_, "missing"));
  EXPECT_TRUE(store.UsesCatalog(ctx_, "c1"));
  EXPECT_FALSE(store.UsesCatalog(ctx_, "d1"));
  // The resolver this system installs yields no catalog, so such tasks are written directly.
  EXPECT_THAT(store.CatalogForProject("c1"),
              testsupport::IsOkAndHolds(std::shared_ptr<CatalogService>()));
}

// Localizing turns URLs that point at known assets into asset ids. The operation ids are derived
// from the task and the asset, so a repeated run asks for the same operations and not for new
// copies.
TEST_P(CatalogJournalTest, CopiesIntoTheCatalogUseStableOperationIDs) {
  // Makes the project asset pref-1 stand for ref-1, so the first reference URL below names an
  // asset the task already lists.
  media_->AddProjectReference("pref-1", "ref-1");
  GenerationTaskRecord task = Task("t1", "completed");
  task.reference_asset_ids = {"ref-1"};
  task.reference_urls = {"/api/v1/projects/c1/assets/pref-1/content",
                         "/api/v1/media-assets/out-1/content"};
  task.assets = {GenerationAsset{.kind = "image", .url = "/api/v1/media-assets/out-2/content"}};
  GenerationTaskRecord localized = task;
  PLUVO_ASSERT_OK(store_->LocalizeCatalogTask(ctx_, &localized));
  // pref-1 resolves to ref-1, which is already there, so the list grows only by out-1.
  EXPECT_THAT(localized.reference_asset_ids, ElementsAre("ref-1", "out-1"));
  EXPECT_THAT(localized.reference_urls, IsEmpty());
  EXPECT_EQ(localized.assets.at(0).asset_id, "out-2");
  auto calls = media_->Ensured();
  // The task names four sources, but two of them are ref-1, which leaves three calls.
  ASSERT_EQ(calls.size(), 3u);
  // The explicit length of 8 keeps the zero byte between "t1" and "ref-1"; built from the bare
  // literal, the string would end after "t1".
  const std::string input =
      domain::CatalogUseID("project", "c1", "copy-input", std::string("t1\0ref-1", 8), 0);
  EXPECT_EQ(calls[0].operation_id, input);

  // Repeating the copy repeats the same operations.
  GenerationTaskRecord again = task;
  PLUVO_ASSERT_OK(store_->LocalizeCatalogTask(ctx_, &again));
  // Index 3 is the first call of the second run, after the three of the first.
  EXPECT_EQ(media_->Ensured().at(3).operation_id, input);

  // A project asset route of another project is refused.
  task.reference_urls = {"/api/v1/projects/c2/assets/pref-1/content"};
  // The route names c2 while the task belongs to c1, so the asset is not resolved across projects.
  EXPECT_TRUE(Is(store_->LocalizeCatalogTask(ctx_, &task), domain::ErrCatalogConflict));
}

// Every test above runs once per engine, with the engine's name in the test name.
INSTANTIATE_TEST_SUITE_P(Engines, CatalogJournalTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::service::generation::tasks
