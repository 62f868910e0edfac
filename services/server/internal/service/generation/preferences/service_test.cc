// Generation preferences on a real SQLite file (workspace and settings databases) and on the
// PostgreSQL test server.
#include "services/server/internal/service/generation/preferences/service.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/repository/generationstore/generation_test_support.h"
#include "services/server/internal/repository/schema_create.h"
#include "services/server/internal/repository/sqlite_open.h"

namespace pluvo::service::generation::preferences {
namespace {

using domain::generationrecords::GenerationKindChoices;
using domain::generationrecords::GenerationPreferenceRecord;
using domain::generationrecords::GenerationRouteParams;
using repository::generationstore::GenerationPreferenceRepository;
using repository::generationstore::testing::At;
using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;
using repository::projects::testing::TestEngine;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

constexpr const char* kProject = "project-a1";
constexpr const char* kProjectScope = "project-project-a1";

// Text that does not parse is reported as a non-fatal failure and yields a default value, so the
// calling test runs on without dereferencing an error.
json::Value Params(const char* text) {
  auto value = json::Parse(text);
  PLUVO_EXPECT_OK(value);
  return value.ok() ? *value : json::Value();
}

class GenerationPreferencesTest
    : public repository::generationstore::testing::GenerationDatabaseTest {
 protected:
  void SetUp() override {
    GenerationDatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // On PostgreSQL both repositories share db_; on SQLite the settings rows live in a second file
    // whose schema has to be created before the service uses it.
    settings_db_ = db_;
    if (GetParam() == TestEngine::kSQLite) {
      auto db = repository::OpenSQLite(ctx_, dir_.path() + "/settings.db");
      PLUVO_ASSERT_OK(db);
      settings_db_ = *db;
      PLUVO_ASSERT_OK(repository::EnsureSettingsRepositorySchemas(ctx_, *settings_db_));
    }
    AddProject(kProject);
    // The order matters: the first repository holds the studio and agent rows, the second the
    // project rows, which is why the tests count them in different databases.
    service_ = std::make_unique<Service>(GenerationPreferenceRepository(settings_db_, false),
                                         GenerationPreferenceRepository(db_, true));
    // The lambda reads clock_seconds_ on each call, so a test moves time forward by assigning the
    // field.
    service_->SetClockForTesting([this] { return At(clock_seconds_); });
  }
  void TearDown() override {
    // The service goes first because its repositories were built on the handles closed below and
    // its clock captures this fixture.
    service_.reset();
    if (settings_db_ && settings_db_ != db_) {
      PLUVO_EXPECT_OK(settings_db_->Close());
    }
    settings_db_.reset();
    GenerationDatabaseTest::TearDown();
  }

  // Upserts with empty route and version maps and must succeed; on an error it records a failure
  // naming the scope and returns an empty record, so later comparisons fail instead of crashing.
  GenerationPreferenceRecord Write(const std::string& scope, GenerationKindChoices families,
                                   GenerationRouteParams params = {},
                                   const std::string& style = "") {
    auto record = service_->UpsertPreference(ctx_, scope, families, {}, {}, params, style);
    PLUVO_EXPECT_OK(record) << scope;
    return record.ok() ? *record : GenerationPreferenceRecord{};
  }
  GenerationPreferenceRecord Read(const std::string& scope) {
    auto record = service_->GetPreference(ctx_, scope);
    PLUVO_EXPECT_OK(record) << scope;
    return record.ok() ? *record : GenerationPreferenceRecord{};
  }
  // A failed query gives -1, which no COUNT(*) can return, so the caller's comparison fails as
  // well.
  int64_t CountIn(const std::shared_ptr<sqldb::DB>& db, const std::string& sql) {
    auto n = db->Get<int64_t>(ctx_, sql);
    PLUVO_EXPECT_OK(n) << sql;
    return n.ok() ? *n : -1;
  }

  std::shared_ptr<sqldb::DB> settings_db_;
  std::unique_ptr<Service> service_;
  // Seconds passed to At: 10 is expected back as "2024-05-01T08:00:10Z".
  int clock_seconds_ = 10;
};

TEST_P(GenerationPreferencesTest, ScopesNameTheirOwnRows) {
  struct Case {
    const char* scope;
    const char* session_id;
    const char* table_query;  // counts the one row the scope names
  };
  // A blank scope means studio. A project scope drops its "project-" prefix in the session id and
  // joins a media kind with a dash: "project-project-a1:video" becomes "project-a1-video".
  const Case cases[] = {
      {"  ", "studio",
       "SELECT COUNT(*) FROM generation_preferences WHERE context = 'studio' AND media_kind = "
       "'all'"},
      {"agent:video", "agent:video",
       "SELECT COUNT(*) FROM generation_preferences WHERE context = 'agent' AND media_kind = "
       "'video'"},
      {"studio:video", "studio:video",
       "SELECT COUNT(*) FROM generation_preferences WHERE context = 'studio' AND media_kind = "
       "'video'"},
      {kProjectScope, kProject,
       "SELECT COUNT(*) FROM project_generation_preferences WHERE project_id = 'project-a1' AND "
       "media_kind = 'all'"},
      {"project-project-a1:video", "project-a1-video",
       "SELECT COUNT(*) FROM project_generation_preferences WHERE project_id = 'project-a1' AND "
       "media_kind = 'video'"},
  };
  int family = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scope);
    // Each case stores a different id, f1 to f5, so a read that returned another scope's row would
    // not match.
    const std::string id = "f" + std::to_string(++family);
    GenerationPreferenceRecord written = Write(c.scope, {{"image", id}});
    EXPECT_EQ(written.session_id, c.session_id);
    EXPECT_EQ(Read(c.scope).family_ids, (GenerationKindChoices{{"image", id}}));
    // Only the queries on the project table contain "project_", so the query text itself tells
    // which database to count in.
    const bool project_row = std::string(c.table_query).find("project_") != std::string::npos;
    EXPECT_EQ(CountIn(project_row ? db_ : settings_db_, c.table_query), 1);
  }

  // Refused in turn: a kind without a context, a project without an id, the same with a kind, an
  // unknown context and an unknown kind. Reads and writes must both refuse them.
  for (const char* scope : {":video", "project-", "project-:video", "other", "studio:videos"}) {
    SCOPED_TRACE(scope);
    Error err = service_->UpsertPreference(ctx_, scope, {{"image", "f"}}, {}, {}, {}, "").error();
    EXPECT_TRUE(Is(err, ErrInvalidScope())) << err.Message();
    EXPECT_EQ(err.Message(), "invalid generation preference scope");
    EXPECT_TRUE(Is(service_->GetPreference(ctx_, scope).error(), ErrInvalidScope()));
  }
}

TEST_P(GenerationPreferencesTest, NeverWrittenScopeReadsAsEmptyObjects) {
  GenerationPreferenceRecord record = Read("agent");
  EXPECT_EQ(record.session_id, "agent");
  // The creation and update times are absent from the JSON of a scope without a row, while the
  // empty maps and the empty style are still written out.
  EXPECT_EQ(json::MarshalChecked(record).value_or(""),
            R"({"sessionId":"agent","familyIds":{},"routeIds":{},"versionIds":{},)"
            R"("routeParams":{},"stylePresetId":""})");
  // With no row in any scope the merge reports that nothing was found; the read above must not
  // have created one.
  EXPECT_FALSE(service_->ForProject(ctx_, kProject).second);
}

TEST_P(GenerationPreferencesTest, WritesCompactMapsAndKeepTheFirstCreationTime) {
  // Keys and values are trimmed, and an entry with a blank key or value is dropped: of three
  // families only image=f1 stays. Route r2 goes too, as its parameter object is empty.
  GenerationPreferenceRecord first =
      Write("studio", {{" image ", " f1 "}, {"video", "  "}, {" ", "f2"}},
            {{" r1 ", {{"ratio", Params(R"("16:9")")}}}, {"r2", {}}}, " ink ");
  EXPECT_EQ(first.family_ids, (GenerationKindChoices{{"image", "f1"}}));
  EXPECT_THAT(first.route_params, UnorderedElementsAre(Pair("r1", ::testing::_)));
  EXPECT_EQ(first.style_preset_id, "ink");

  GenerationPreferenceRecord stored = Read("studio");
  EXPECT_EQ(stored.family_ids, first.family_ids);
  EXPECT_EQ(stored.route_params, first.route_params);
  EXPECT_EQ(stored.created_at, "2024-05-01T08:00:10Z");
  EXPECT_EQ(stored.updated_at, "2024-05-01T08:00:10Z");

  // Fifteen seconds pass between the writes, so a creation time that was wrongly renewed would
  // show as 25 instead of 10.
  clock_seconds_ = 25;
  GenerationPreferenceRecord second = Write("studio", {{"image", "f9"}});
  EXPECT_EQ(second.created_at, "2024-05-01T08:00:10Z");
  stored = Read("studio");
  EXPECT_EQ(stored.created_at, "2024-05-01T08:00:10Z");
  EXPECT_EQ(stored.updated_at, "2024-05-01T08:00:25Z");
  // Every write replaces all maps and the style preset of the scope.
  EXPECT_EQ(stored.family_ids, (GenerationKindChoices{{"image", "f9"}}));
  EXPECT_THAT(stored.route_params, IsEmpty());
  EXPECT_EQ(stored.style_preset_id, "");
}

TEST_P(GenerationPreferencesTest, ProjectMergeLetsLaterScopesWin) {
  // The studio row is the lowest layer of the merge; its text family, seed and style are there to
  // show what survives when later scopes are laid over it.
  Write("studio", {{"image", "studio-family"}, {"text", "studio-text"}},
        {{"r1", {{"ratio", Params(R"("1:1")")}, {"seed", Params("7")}}}}, "studio-style");
  // Overrides only the image family, so the merge has to work key by key: image comes from the
  // agent, text still from the studio.
  Write("agent:video", {{"image", "agent-family"}});
  auto [merged, found] = service_->ForProject(ctx_, kProject);
  EXPECT_TRUE(found);
  EXPECT_EQ(merged.family_ids,
            (GenerationKindChoices{{"image", "agent-family"}, {"text", "studio-text"}}));
  // The merged record stands for no single row, so it carries no session id and no creation time.
  EXPECT_EQ(merged.session_id, "");
  EXPECT_EQ(merged.created_at, "");

  Write(kProjectScope, {{"image", "project-family"}}, {{"r1", {{"ratio", Params(R"("9:16")")}}}});
  std::tie(merged, found) = service_->ForProject(ctx_, kProject);
  EXPECT_EQ(merged.family_ids,
            (GenerationKindChoices{{"image", "project-family"}, {"text", "studio-text"}}));
  // The project's parameter object replaces the studio's whole object.
  EXPECT_EQ(merged.route_params, (GenerationRouteParams{{"r1", {{"ratio", Params(R"("9:16")")}}}}));
  // The agent and project rows were written with an empty style, and an empty style does not
  // override an earlier one.
  EXPECT_EQ(merged.style_preset_id, "studio-style");
  // Another project sees only the workspace-wide rows.
  EXPECT_EQ(service_->ForProject(ctx_, "project-b2").first.family_ids.at("image"), "agent-family");
}

TEST_P(GenerationPreferencesTest, UnreadableRowFailsItsScopeAndIsSkippedByTheMerge) {
  Write("studio", {{"image", "studio-family"}});
  Write("agent", {{"image", "agent-family"}});
  // Plain SQL puts cut-off JSON into the row, which the service's own writes would not produce.
  Error err = settings_db_
                  ->Exec(ctx_,
                         "UPDATE generation_preferences SET family_ids_json = '{\"image\":' "
                         "WHERE context = 'agent'")
                  .error();
  PLUVO_ASSERT_OK(err);
  Error read = service_->GetPreference(ctx_, "agent").error();
  // Only the prefix is compared, since the rest is the parser's own text.
  EXPECT_TRUE(strings::HasPrefix(read.Message(), "decoding generation task json: "))
      << read.Message();
  // Nothing is written over data that cannot be read.
  EXPECT_FALSE(service_->UpsertPreference(ctx_, "agent", {{"image", "x"}}, {}, {}, {}, "").ok());
  // A readable agent row would have won over the studio one; its family showing through proves the
  // broken row was skipped without failing the merge.
  auto [merged, found] = service_->ForProject(ctx_, kProject);
  EXPECT_TRUE(found);
  EXPECT_EQ(merged.family_ids.at("image"), "studio-family");
}

TEST_P(GenerationPreferencesTest, AccountsKeepSeparateRows) {
  if (GetParam() != TestEngine::kPostgres) GTEST_SKIP() << "accounts exist in the web target";
  Service one = service_->ForAccount(" acct-1 ");
  Service two = service_->ForAccount("acct-2");
  PLUVO_ASSERT_OK(one.UpsertPreference(ctx_, "studio", {{"image", "f1"}}, {}, {}, {}, ""));
  PLUVO_ASSERT_OK(two.UpsertPreference(ctx_, "studio", {{"image", "f2"}}, {}, {}, {}, ""));
  // Both accounts wrote the same scope, yet there are two rows, and the table without accounts
  // stays empty. Counting in db_ is enough because on PostgreSQL it is the settings database too.
  EXPECT_EQ(CountIn(db_, "SELECT COUNT(*) FROM account_generation_preferences"), 2);
  EXPECT_EQ(CountIn(db_, "SELECT COUNT(*) FROM generation_preferences"), 0);
  auto read = one.GetPreference(ctx_, "studio");
  PLUVO_ASSERT_OK(read);
  EXPECT_EQ(read->family_ids.at("image"), "f1");
  // The service that is not bound to an account sees neither account's row.
  EXPECT_THAT(Read("studio").family_ids, IsEmpty());
  // An account-bound service without an account reads nothing and writes nowhere.
  auto nobody = service_->ForAccount(" ").GetPreference(ctx_, "agent");
  PLUVO_ASSERT_OK(nobody);
  EXPECT_THAT(nobody->family_ids, IsEmpty());
}

TEST(PreferencesWithoutRepositoryTest, EveryCallFails) {
  // Needs no database, so it is a plain TEST that runs once, outside the engine suite.
  Service service(std::nullopt, std::nullopt);
  Context ctx;
  EXPECT_EQ(service.GetPreference(ctx, "studio").error().Message(),
            "generation preference repository is nil");
  EXPECT_TRUE(
      Is(service.UpsertPreference(ctx, "studio", {}, {}, {}, {}, "").error(), ErrRepositoryNil()));
  EXPECT_FALSE(service.ForProject(ctx, kProject).second);
  // The third argument is the error reported in place of the default one, and the copy made by
  // ForAccount must carry it along.
  Service broken(std::nullopt, std::nullopt, Error("opening settings database: locked"));
  EXPECT_EQ(broken.ForAccount("a").GetPreference(ctx, "agent").error().Message(),
            "opening settings database: locked");
}

INSTANTIATE_TEST_SUITE_P(Engines, GenerationPreferencesTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::service::generation::preferences
