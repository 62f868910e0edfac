// The pack repository on both engines: a real SQLite settings file and a database of its
// own on the PostgreSQL test server, each with the schema the server creates.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/sqldb/db.h"
#include "packages/sqldb/errors.h"
#include "packages/sqldb/testing/postgres_test_db.h"
#include "packages/sqldb/testing/temp_dir.h"
#include "services/server/internal/config/database_config.h"
#include "services/server/internal/repository/packs/repositories.h"
#include "services/server/internal/repository/postgres/open.h"
#include "services/server/internal/repository/postgres/schema.h"
#include "services/server/internal/repository/schema_create.h"
#include "services/server/internal/repository/sqlite_open.h"

namespace pluvo::repository::packs {
namespace {

// Picks the database each test run uses. SetUp treats every value but kPostgres as SQLite, while
// the suite's name function calls every value but kSQLite "Postgres", so a new engine needs a
// change in both places.
enum class TestEngine { kSQLite, kPostgres };

// Fixed time in whole seconds, so it can be compared for equality after a round trip through
// either engine. It must stay in the past: one test expects the database's current time to be
// greater.
const Time kT0 = Time::FromUnix(1714550400);

// Leaves release_id, author, description and origin at the model's own defaults. Both times are
// set, so an upsert keeps kT0 and does not fill in the current time.
PackModel Pack(const std::string& id, bool enabled = true) {
  return PackModel{.id = id,
                   .name = "Pack " + id,
                   .version = "1.0.0",
                   .source = "local",
                   .enabled = enabled,
                   .created_at = kT0,
                   .updated_at = kT0};
}

// Builds the id from the three key parts, so Entry("alpha", "prompt", "one") has the id
// "alpha/prompt/one". The expected lists spell ids this way. The repository does not derive or
// check that form, which lets a test give an entry a different id.
PackEntryModel Entry(const std::string& pack, const std::string& kind, const std::string& slug,
                     const std::string& source = "pack", const std::string& overridden = "") {
  return PackEntryModel{.id = pack + "/" + kind + "/" + slug,
                        .pack_id = pack,
                        .kind = kind,
                        .slug = slug,
                        .name = slug,
                        .body = "body\n",
                        .metadata = "{}",
                        .source = source,
                        .overridden_from = overridden,
                        .created_at = kT0,
                        .updated_at = kT0};
}

// The id is unique only within its pack, so "art" can exist under both alpha and beta. The label
// copies the id, which lets a test recognise the row by its label.
PackCategoryModel Category(const std::string& pack, const std::string& id, int64_t order,
                           const std::string& source = "pack") {
  return PackCategoryModel{.pack_id = pack,
                           .id = id,
                           .label = id,
                           .order = order,
                           .source = source,
                           .created_at = kT0,
                           .updated_at = kT0};
}

// Keeps the order of the rows, so one comparison with a literal list checks both which rows came
// back and how they were sorted. For categories it drops the pack, so rows of two packs with equal
// ids look the same here.
template <typename T>
std::vector<std::string> Ids(const std::vector<T>& rows) {
  std::vector<std::string> out;
  for (const T& r : rows) out.push_back(r.id);
  return out;
}

// Gives each test its own database with the schema in place. Tests act through repo_ and use db_
// directly only to count rows.
class PackRepositoryTest : public ::testing::TestWithParam<TestEngine> {
 protected:
  // Both branches must leave db_ open and its schema created before repo_ is built on it. A failed
  // assertion here skips the test body, but GoogleTest still calls TearDown, which then may find
  // db_ null.
  void SetUp() override {
    if (GetParam() == TestEngine::kPostgres) {
      // Has to come first in this branch, because the URL of pg_ becomes the DSN of the
      // configuration below.
      PLUVO_POSTGRES_TEST_SETUP(pg_);
      const config::DatabaseConfig cfg{.driver = config::kDriverPostgres, .dsn = pg_->url()};
      auto db = OpenPostgres(ctx_, cfg);
      PLUVO_ASSERT_OK(db);
      db_ = *db;
      PLUVO_ASSERT_OK(EnsurePostgresSchema(ctx_, *db_, cfg, dir_.path() + "/postgres-backups"));
    } else {
      auto db = OpenSQLite(ctx_, dir_.path() + "/settings.db");
      PLUVO_ASSERT_OK(db);
      db_ = *db;
      PLUVO_ASSERT_OK(EnsureSettingsRepositorySchemas(ctx_, *db_));
    }
    repo_ = std::make_unique<PackRepository>(db_);
  }

  // Drops the repository first, since it shares ownership of the handle. Closing explicitly,
  // instead of leaving it to the destructor, turns a close error into a test failure.
  void TearDown() override {
    repo_.reset();
    if (db_) {
      PLUVO_EXPECT_OK(db_->Close());
    }
  }

  // Packs go in first because entries and categories refer to them by pack_id. A failed assertion
  // returns from this helper only; the calling test goes on and fails on its own checks.
  void Seed(const std::vector<PackModel>& packs, const std::vector<PackEntryModel>& entries,
            const std::vector<PackCategoryModel>& categories) {
    for (const PackModel& p : packs) PLUVO_ASSERT_OK(repo_->UpsertPack(p));
    for (const PackEntryModel& e : entries) PLUVO_ASSERT_OK(repo_->UpsertEntry(e));
    for (const PackCategoryModel& c : categories) PLUVO_ASSERT_OK(repo_->UpsertCategory(c));
  }

  // Asks the database directly, so the result does not depend on the repository's own listings. A
  // failed query gives -1, which no expected count can equal.
  int64_t Count(const std::string& sql) {
    auto n = db_->Get<int64_t>(ctx_, sql);
    PLUVO_EXPECT_OK(n) << sql;
    return n.ok() ? *n : -1;
  }

  // Members are destroyed in reverse order, so the repository and the handle go before the
  // PostgreSQL database and the temporary directory they rely on.
  Context ctx_;
  sqldb::testing::TempDir dir_;
  std::unique_ptr<sqldb::testing::PostgresTestDatabase> pg_;
  std::shared_ptr<sqldb::DB> db_;
  std::unique_ptr<PackRepository> repo_;
};

// Beta holds an entry with the same kind and slug and a category with the same id as alpha, so a
// delete that matched on anything but the pack would show up in beta's counts.
TEST_P(PackRepositoryTest, DeletingAPackTakesItsEntriesAndCategoriesOnly) {
  Seed({Pack("alpha"), Pack("beta")},
       {Entry("alpha", "prompt", "one"), Entry("alpha", "skill", "two"),
        Entry("beta", "prompt", "one")},
       {Category("alpha", "art", 0), Category("beta", "art", 0)});

  // The padding checks that the id is trimmed. DeletePack names only the packs table; the child
  // rows go through the foreign key's cascade, so this also checks that each engine enforces
  // foreign keys on this connection.
  PLUVO_ASSERT_OK(repo_->DeletePack("  alpha "));

  EXPECT_EQ(Count("SELECT COUNT(*) FROM pack_entries WHERE pack_id = 'alpha'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pack_categories WHERE pack_id = 'alpha'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pack_entries WHERE pack_id = 'beta'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pack_categories WHERE pack_id = 'beta'"), 1);
  auto packs = repo_->ListPacks();
  PLUVO_ASSERT_OK(packs);
  EXPECT_EQ(Ids(*packs), std::vector<std::string>{"beta"});
}

TEST_P(PackRepositoryTest, UpdatesOfAnUnknownIdSucceedAndWriteNothing) {
  Seed({Pack("alpha")}, {}, {});
  auto before = repo_->ListPacks();
  PLUVO_ASSERT_OK(before);

  PLUVO_EXPECT_OK(repo_->SetPackEnabled("ghost", false));
  PLUVO_EXPECT_OK(repo_->SetPackRelease("ghost", "r1"));
  PLUVO_EXPECT_OK(repo_->SetPackReleaseVersion("ghost", "r1", "2.0.0"));
  PLUVO_EXPECT_OK(repo_->DeletePack("ghost"));
  PLUVO_EXPECT_OK(repo_->DeleteEntry("ghost/prompt/x"));
  PLUVO_EXPECT_OK(repo_->DeleteCategory("ghost", "art"));

  auto after = repo_->ListPacks();
  PLUVO_ASSERT_OK(after);
  // Compares whole rows, so even a stray change of updated_at on alpha would fail the test.
  EXPECT_EQ(*after, *before);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM packs"), 1);
}

TEST_P(PackRepositoryTest, SetOperationsChangeTheirColumnsAndTheTime) {
  Seed({Pack("alpha")}, {}, {});
  PLUVO_ASSERT_OK(repo_->SetPackEnabled(" alpha ", false));
  // Both values are stored trimmed: "  rel-2 " becomes "rel-2" and " 2.0.0 " becomes "2.0.0".
  PLUVO_ASSERT_OK(repo_->SetPackReleaseVersion("alpha", "  rel-2 ", " 2.0.0 "));
  auto got = repo_->GetPack("alpha");
  PLUVO_ASSERT_OK(got);
  EXPECT_FALSE(got->enabled);
  EXPECT_EQ(got->release_id, "rel-2");
  EXPECT_EQ(got->version, "2.0.0");
  EXPECT_EQ(got->created_at, kT0);
  // The update takes its time from the database handle and not from the row, so updated_at moves
  // past kT0 while created_at stays.
  EXPECT_GT(got->updated_at.Unix(), kT0.Unix());
}

TEST_P(PackRepositoryTest, SingleRowReadsReturnTheNotFoundErrorItself) {
  Seed({Pack("alpha")}, {Entry("alpha", "prompt", "one")}, {Category("alpha", "art", 0)});
  // Each lookup misses a seeded row by one part of its key: the slug for "alpha/prompt/two", the
  // kind for skill "one", the pack for beta's "art". A query that ignored that part would find a
  // row and fail the case.
  const std::vector<std::pair<std::string, Error>> cases = {
      {"pack", repo_->GetPack("beta").error()},
      {"entry", repo_->GetEntry("alpha/prompt/two").error()},
      {"entry by kind and slug", repo_->GetEntryByPackKindSlug("alpha", "skill", "one").error()},
      {"category", repo_->GetCategory("beta", "art").error()},
  };
  for (const auto& [name, err] : cases) {
    EXPECT_TRUE(err.SameAs(sqldb::ErrRecordNotFound())) << name << ": " << err.Message();
  }

  // The same lookups with blanks around the arguments must find the rows, since the repository
  // trims each part before binding it.
  auto found = repo_->GetEntryByPackKindSlug(" alpha", "prompt ", " one ");
  PLUVO_ASSERT_OK(found);
  EXPECT_EQ(found->id, "alpha/prompt/one");
  auto category = repo_->GetCategory("alpha ", " art");
  PLUVO_ASSERT_OK(category);
  EXPECT_EQ(category->label, "art");
}

TEST_P(PackRepositoryTest, UpsertsWriteDefaultsAndKeepTheCreationTime) {
  PackModel pack = Pack("alpha", /*enabled=*/false);
  pack.source = "";
  PackEntryModel entry = Entry("alpha", "prompt", "one");
  entry.metadata = "";
  entry.source = "";
  PackCategoryModel category = Category("alpha", "art", 2);
  category.source = "";
  // A zero time stands for "not given". The written value is the current time, which the test
  // can't know, so it checks only that the stored time is not zero.
  category.created_at = Time();
  Seed({pack}, {entry}, {category});

  auto got = repo_->GetPack("alpha");
  PLUVO_ASSERT_OK(got);
  // A disabled pack must be stored as disabled on its first insert; false is a real value here and
  // not a missing one.
  EXPECT_FALSE(got->enabled);
  // The default source differs by table: "imported" for packs, "pack" for entries and categories.
  EXPECT_EQ(got->source, "imported");
  auto e = repo_->GetEntry("alpha/prompt/one");
  PLUVO_ASSERT_OK(e);
  EXPECT_EQ(e->metadata, "{}");
  EXPECT_EQ(e->source, "pack");
  auto c = repo_->GetCategory("alpha", "art");
  PLUVO_ASSERT_OK(c);
  EXPECT_EQ(c->source, "pack");
  EXPECT_FALSE(c->created_at.IsZero());

  // A second upsert changes the row's fields but never created_at.
  const Time later = Time::FromUnix(kT0.Unix() + 60);
  // The second upsert passes a later created_at on purpose. The row exists, so its update branch
  // takes the new name, enabled flag and updated_at, while created_at stays at kT0.
  pack.name = "Renamed";
  pack.enabled = true;
  pack.created_at = later;
  pack.updated_at = later;
  PLUVO_ASSERT_OK(repo_->UpsertPack(pack));
  entry.body = "changed\n";
  entry.created_at = later;
  PLUVO_ASSERT_OK(repo_->UpsertEntry(entry));
  got = repo_->GetPack("alpha");
  PLUVO_ASSERT_OK(got);
  EXPECT_EQ(got->name, "Renamed");
  EXPECT_TRUE(got->enabled);
  EXPECT_EQ(got->created_at, kT0);
  EXPECT_EQ(got->updated_at, later);
  e = repo_->GetEntry("alpha/prompt/one");
  PLUVO_ASSERT_OK(e);
  EXPECT_EQ(e->body, "changed\n");
  EXPECT_EQ(e->created_at, kT0);
}

// The upsert resolves conflicts on the id alone. A new id with a kind and slug already used in the
// pack is therefore not turned into an update of the old row but fails. Only the prefix is
// compared, because the rest of the message comes from the engine.
TEST_P(PackRepositoryTest, AnEntryUnderAnotherIdWithTheSameKindAndSlugIsRefused) {
  Seed({Pack("alpha")}, {Entry("alpha", "prompt", "one")}, {});
  PackEntryModel clash = Entry("alpha", "prompt", "one");
  clash.id = "alpha/prompt/other";
  Error err = repo_->UpsertEntry(clash);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("upserting pack entry: ")) << err.Message();
}

TEST_P(PackRepositoryTest, ListingsFollowTheirOrderAndEnabledPacks) {
  // Rows go in out of order, so a listing that returned insertion order would fail.
  Seed({Pack("beta"), Pack("alpha"), Pack("off", /*enabled=*/false)},
       {Entry("beta", "skill", "a"), Entry("alpha", "skill", "b"), Entry("alpha", "prompt", "z"),
        Entry("off", "prompt", "a")},
       {Category("beta", "x", 1), Category("alpha", "y", 0), Category("off", "a", 0),
        Category("alpha", "b", 1)});

  auto packs = repo_->ListPacks();
  PLUVO_ASSERT_OK(packs);
  EXPECT_EQ(Ids(*packs), (std::vector<std::string>{"alpha", "beta", "off"}));
  auto states = repo_->ListPackStates();
  PLUVO_ASSERT_OK(states);
  std::vector<std::string> switched;
  for (const PackStateModel& state : *states) {
    switched.push_back(state.id + (state.enabled ? " on" : " off"));
  }
  EXPECT_EQ(switched, (std::vector<std::string>{"alpha on", "beta on", "off off"}));

  struct Case {
    std::string kind;
    std::vector<std::string> ids;
  };
  // An empty or blank kind means no filter, a padded kind is trimmed, and an unused kind gives an
  // empty list without an error. The disabled pack's "off/prompt/a" must not appear in any of
  // them.
  for (const Case& c : std::vector<Case>{
           {"", {"alpha/prompt/z", "alpha/skill/b", "beta/skill/a"}},
           {"   ", {"alpha/prompt/z", "alpha/skill/b", "beta/skill/a"}},
           {"prompt", {"alpha/prompt/z"}},
           {" skill ", {"alpha/skill/b", "beta/skill/a"}},
           {"flow", {}},
       }) {
    auto rows = repo_->ListEnabledEntries(c.kind);
    PLUVO_ASSERT_OK(rows);
    EXPECT_EQ(Ids(*rows), c.ids) << "kind '" << c.kind << "'";
  }

  auto all = repo_->ListEntries();
  PLUVO_ASSERT_OK(all);
  EXPECT_EQ(Ids(*all), (std::vector<std::string>{"alpha/prompt/z", "alpha/skill/b", "beta/skill/a",
                                                 "off/prompt/a"}));
  // Of one kind, disabled packs included.
  auto prompts = repo_->ListEntriesOfKind(" prompt ");
  PLUVO_ASSERT_OK(prompts);
  EXPECT_EQ(Ids(*prompts), (std::vector<std::string>{"alpha/prompt/z", "off/prompt/a"}));
  auto by_pack = repo_->ListEntriesByPack(" alpha ");
  PLUVO_ASSERT_OK(by_pack);
  EXPECT_EQ(Ids(*by_pack), (std::vector<std::string>{"alpha/prompt/z", "alpha/skill/b"}));
  auto none = repo_->ListEntriesByPack("ghost");
  PLUVO_ASSERT_OK(none);
  EXPECT_TRUE(none->empty());

  auto categories = repo_->ListCategories();
  PLUVO_ASSERT_OK(categories);
  // Sorted by order first and id second, across packs: "a" and "y" have order 0, "b" and "x" have
  // order 1. The next listing loses only "a", which belongs to the disabled pack.
  EXPECT_EQ(Ids(*categories), (std::vector<std::string>{"a", "y", "b", "x"}));
  auto enabled = repo_->ListEnabledCategories();
  PLUVO_ASSERT_OK(enabled);
  EXPECT_EQ(Ids(*enabled), (std::vector<std::string>{"y", "b", "x"}));
  auto alpha_categories = repo_->ListCategoriesByPack("alpha");
  PLUVO_ASSERT_OK(alpha_categories);
  EXPECT_EQ(Ids(*alpha_categories), (std::vector<std::string>{"y", "b"}));
}

TEST_P(PackRepositoryTest, PartialDeletesKeepWhatTheUserCreated) {
  // Covers each combination that matters: a shipped entry, a user's edit of a shipped one, and one
  // the user made. The category with source "other" shows that the rule is "not user" and not
  // "equal to pack".
  Seed({Pack("alpha"), Pack("beta")},
       {Entry("alpha", "prompt", "shipped", "pack"),
        Entry("alpha", "prompt", "edited", "user", "alpha/prompt/shipped"),
        Entry("alpha", "prompt", "mine", "user"), Entry("beta", "prompt", "shipped", "pack")},
       {Category("alpha", "shipped", 0, "pack"), Category("alpha", "odd", 1, "other"),
        Category("alpha", "mine", 2, "user"), Category("beta", "shipped", 0, "pack")});

  PLUVO_ASSERT_OK(repo_->DeleteResettableEntriesByPack("alpha"));
  PLUVO_ASSERT_OK(repo_->DeletePackOwnedCategoriesByPack("alpha"));

  auto entries = repo_->ListEntries();
  PLUVO_ASSERT_OK(entries);
  EXPECT_EQ(Ids(*entries), (std::vector<std::string>{"alpha/prompt/mine", "beta/prompt/shipped"}));
  auto categories = repo_->ListCategories();
  PLUVO_ASSERT_OK(categories);
  std::vector<std::string> kept;
  for (const PackCategoryModel& c : *categories) kept.push_back(c.pack_id + ":" + c.id);
  // The pack is part of the string because both packs own a category called "shipped". Beta's
  // comes first with order 0, before alpha's "mine" with order 2.
  EXPECT_EQ(kept, (std::vector<std::string>{"beta:shipped", "alpha:mine"}));

  // The full deletes also take the user's own rows that the partial ones kept, and leave beta
  // alone.
  PLUVO_ASSERT_OK(repo_->DeleteEntriesByPack("alpha"));
  PLUVO_ASSERT_OK(repo_->DeleteCategoriesByPack("alpha"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pack_entries WHERE pack_id = 'alpha'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pack_categories WHERE pack_id = 'alpha'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pack_entries"), 1);
}

TEST_P(PackRepositoryTest, AFailedTransactionLeavesNoRow) {
  Seed({Pack("alpha")}, {}, {});
  const Error boom("boom");
  // Both writes succeed before the error is returned, so getting boom back proves that neither
  // stopped early. The pack count of 1 shows the rollback best: the entry would be gone after a
  // committed delete too.
  Error err = repo_->WithTransaction(ctx_, [&](PackRepository& tx) -> Error {
    PLUVO_TRY(tx.UpsertEntry(Entry("alpha", "prompt", "one")));
    PLUVO_TRY(tx.DeletePack("alpha"));
    return boom;
  });
  EXPECT_TRUE(err.SameAs(boom)) << err.Message();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM packs"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pack_entries"), 0);

  PLUVO_ASSERT_OK(repo_->WithTransaction(ctx_, [&](PackRepository& tx) -> Error {
    PLUVO_TRY(tx.UpsertPack(Pack("beta")));
    return tx.UpsertEntry(Entry("beta", "prompt", "one"));
  }));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pack_entries WHERE pack_id = 'beta'"), 1);

  // The callback would report success, so this message can only come from the null check made
  // before a transaction is begun.
  PackRepository nil(nullptr);
  EXPECT_EQ(nil.WithTransaction(ctx_, [](PackRepository&) { return Error(); }).Message(),
            "pack repository is nil");
}

// The returned names become the last part of the test names, so they must be unique and hold only
// characters GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(Engines, PackRepositoryTest,
                         ::testing::Values(TestEngine::kSQLite, TestEngine::kPostgres),
                         [](const ::testing::TestParamInfo<TestEngine>& info) {
                           return info.param == TestEngine::kSQLite ? "SQLite" : "Postgres";
                         });

}  // namespace
}  // namespace pluvo::repository::packs
