// The selection cards over a real SQLite file and the PostgreSQL test server: reads and
// listings that expire due cards, the account view and the decisions this build takes.
#include "services/server/internal/service/selections/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/repository/agents/selection_test_support.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/repository/generation/generation_test_support.h"

namespace pluvo::service::selections {
namespace {

using repository::agents::AgentSelectionModel;
using repository::agents::testing::PendingCard;
using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;
using ::testing::ElementsAre;

std::vector<std::string> CardIDsOf(const std::vector<Record>& cards) {
  std::vector<std::string> ids;
  for (const Record& c : cards) ids.push_back(c.id);
  return ids;
}

// A pending card whose lifetime runs far into the future or ended long ago.
AgentSelectionModel LiveCard(std::string project, std::string id, std::string session = "",
                             int created = 0) {
  AgentSelectionModel row = PendingCard(std::move(project), std::move(id), std::move(session),
                                        created, 100LL * 365 * 24 * 3600);
  return row;
}

class SelectionServiceTest : public repository::generation::testing::GenerationDatabaseTest {
 protected:
  void SetUp() override {
    GenerationDatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    AddProject("p1");
    service_ =
        NewService(std::make_shared<repository::agents::AgentSelectionRepository>(db_), Error());
  }
  void Seed(const AgentSelectionModel& row) {
    PLUVO_ASSERT_OK(repository::agents::testing::SeedSelection(ctx_, *db_, row));
  }

  std::shared_ptr<Service> service_;
};

TEST_P(SelectionServiceTest, ReadingAndListingExpireCardsWhoseLifetimeEnded) {
  Seed(PendingCard("p1", "old", "", 0, 30));
  Seed(LiveCard("p1", "live", "", 1));
  AgentSelectionModel form = LiveCard("p1", "form", "", 2);
  form.options_json = "[]";
  form.fields_json = R"([{"id":"name","type":"text","label":"Name"}])";
  form.intent_json = R"({"version":1,"kind":"image"})";
  form.allow_custom = true;
  Seed(form);
  Seed(PendingCard("p1", "old2", "", 3, 30));

  auto listed = service_->ListPending(ctx_, " p1 ");
  PLUVO_ASSERT_OK(listed);
  EXPECT_THAT(CardIDsOf(*listed), ElementsAre("live", "form"));
  const std::string shown = json::MarshalChecked((*listed)[1]).value();
  EXPECT_THAT(shown, ::testing::HasSubstr(
                         R"("options":[],"fields":[{"id":"name","type":"text","label":"Name"}],)"
                         R"("intent":{"version":1,"kind":"image"},"allowCustom":true,)"
                         R"("status":"pending")"));

  auto old = service_->Get(ctx_, "p1", " old ");
  PLUVO_ASSERT_OK(old);
  ASSERT_TRUE(old->has_value());
  EXPECT_EQ((*old)->status, "expired");
  EXPECT_FALSE((*old)->decided_at.empty());
  EXPECT_FALSE((*old)->decision.has_value());

  Seed(PendingCard("p1", "old3", "", 4, 30));
  auto read = service_->Get(ctx_, "p1", "old3");
  PLUVO_ASSERT_OK(read);
  EXPECT_EQ((*read)->status, "expired") << "a single read expires a due card too";
  auto missing = service_->Get(ctx_, "p1", "nope");
  PLUVO_ASSERT_OK(missing);
  EXPECT_FALSE(missing->has_value());
}

TEST_P(SelectionServiceTest, TheGlobalScopeListsOnlyCardsWithoutProject) {
  Seed(LiveCard("p1", "project-card"));
  Seed(LiveCard("", "global-card"));
  auto global = service_->ListPending(ctx_, "");
  PLUVO_ASSERT_OK(global);
  EXPECT_THAT(CardIDsOf(*global), ElementsAre("global-card"));
  auto shown = service_->Get(ctx_, "", "global-card");
  PLUVO_ASSERT_OK(shown);
  EXPECT_EQ(json::MarshalChecked(**shown).value().find("projectId"), std::string::npos);
}

TEST_P(SelectionServiceTest, DecisionsAnswerDecidedCardsAndRefusePendingOnes) {
  AgentSelectionModel decided = LiveCard("p1", "done");
  decided.status = "selected";
  decided.decision_json = R"({"optionId":"a","generationReferences":[{"itemId":"i"}]})";
  decided.decided_at = repository::generation::testing::At(5);
  Seed(decided);
  Seed(LiveCard("p1", "open"));

  auto unchanged = service_->Decide(ctx_, "p1", "done", {.option_id = "b"});
  PLUVO_ASSERT_OK(unchanged);
  EXPECT_EQ(unchanged->status, "selected");
  ASSERT_TRUE(unchanged->decision.has_value());
  EXPECT_EQ(json::MarshalChecked(*unchanged->decision).value(), R"({"optionId":"a"})");

  auto refused = service_->Decide(ctx_, "p1", "open", {.option_id = "a"});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(IsSelectionRefusal(refused.error()));
  EXPECT_EQ(refused.error().Message(), "选择请求暂不可提交");
  auto still = service_->Get(ctx_, "p1", "open");
  PLUVO_ASSERT_OK(still);
  EXPECT_EQ((*still)->status, "pending");
  EXPECT_FALSE((*still)->decision.has_value());

  auto missing = service_->Decide(ctx_, "p1", "nope", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(repository::IsRecordNotFound(missing.error()));
}

TEST_P(SelectionServiceTest, AnAccountSeesOnlyCardsOfItsOwnSessions) {
  PLUVO_ASSERT_OK(repository::agents::testing::SeedAgentSession(ctx_, *db_, "mine", "p1", "acme"));
  PLUVO_ASSERT_OK(
      repository::agents::testing::SeedAgentSession(ctx_, *db_, "theirs", "p1", "other"));
  Seed(LiveCard("p1", "m1", "mine", 1));
  Seed(PendingCard("p1", "m-old", "mine", 0, 30));
  Seed(LiveCard("p1", "t1", "theirs", 2));
  AgentSelectionModel decided = LiveCard("p1", "t-done", "theirs", 3);
  decided.status = "selected";
  Seed(decided);

  std::shared_ptr<SelectionStore> acme = service_->ForAccount(" acme ");
  auto listed = acme->ListPending(ctx_, "p1");
  PLUVO_ASSERT_OK(listed);
  EXPECT_THAT(CardIDsOf(*listed), ElementsAre("m1"));
  auto mine = acme->Get(ctx_, "p1", "m1");
  PLUVO_ASSERT_OK(mine);
  EXPECT_TRUE(mine->has_value());
  auto theirs = acme->Get(ctx_, "p1", "t1");
  PLUVO_ASSERT_OK(theirs);
  EXPECT_FALSE(theirs->has_value());
  auto not_mine = acme->Decide(ctx_, "p1", "t-done", {});
  ASSERT_FALSE(not_mine.ok());
  EXPECT_TRUE(repository::IsRecordNotFound(not_mine.error()));
}

INSTANTIATE_TEST_SUITE_P(Engines, SelectionServiceTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::service::selections
