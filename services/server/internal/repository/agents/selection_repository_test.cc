// The selection card store on a real SQLite file and on the PostgreSQL test server.
#include "services/server/internal/repository/agents/selection_repository.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/repository/agents/selection_test_support.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/repository/generation/generation_test_support.h"

namespace pluvo::repository::agents {
namespace {

using projects::testing::EngineName;
using projects::testing::kEngines;
using ::testing::ElementsAre;
using testing::PendingCard;

std::vector<std::string> CardIDs(const Result<std::vector<AgentSelectionModel>>& rows) {
  std::vector<std::string> ids;
  if (rows.ok()) {
    for (const auto& r : *rows) ids.push_back(r.id);
  }
  return ids;
}

class SelectionRepositoryTest : public generation::testing::GenerationDatabaseTest {
 protected:
  void SetUp() override {
    GenerationDatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    AddProject("p1");
    selections_ = std::make_unique<AgentSelectionRepository>(db_);
  }
  void TearDown() override {
    selections_.reset();
    GenerationDatabaseTest::TearDown();
  }
  void Seed(const AgentSelectionModel& row) {
    PLUVO_ASSERT_OK(testing::SeedSelection(ctx_, *db_, row));
  }

  std::unique_ptr<AgentSelectionRepository> selections_;
};

TEST_P(SelectionRepositoryTest, ReadsCardsByProjectAndListsThePendingOnesOldestFirst) {
  AgentSelectionModel decided = PendingCard("p1", "s0", "", 0);
  decided.status = "selected";
  decided.decision_json = R"({"optionId":"a"})";
  Seed(decided);
  Seed(PendingCard("p1", "s2", "", 2));
  Seed(PendingCard("p1", "s1", "", 1, 60));
  Seed(PendingCard("", "g1", "", 3));

  EXPECT_THAT(CardIDs(selections_->ListPendingAgentSelections(ctx_, " p1 ")),
              ElementsAre("s1", "s2"));
  EXPECT_THAT(CardIDs(selections_->ListPendingAgentSelections(ctx_, "")), ElementsAre("g1"));

  auto row = selections_->GetAgentSelection(ctx_, "p1", " s1 ");
  PLUVO_ASSERT_OK(row);
  EXPECT_EQ(row->options_json, R"([{"id":"a","label":"A"},{"id":"b","label":"B"}])");
  ASSERT_TRUE(row->expires_at.has_value());
  EXPECT_EQ(*row->expires_at, generation::testing::At(61));
  auto missing = selections_->GetAgentSelection(ctx_, "", "s1");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsRecordNotFound(missing.error()));
}

TEST_P(SelectionRepositoryTest, ExpiresOnlyListedPendingCardsThatAreDue) {
  Seed(PendingCard("p1", "due", "", 0, 30));
  Seed(PendingCard("p1", "later", "", 0, 600));
  Seed(PendingCard("p1", "forever", "", 0));
  AgentSelectionModel decided = PendingCard("p1", "decided", "", 0, 30);
  decided.status = "selected";
  Seed(decided);

  const Time now = generation::testing::At(100);
  auto none =
      selections_->ExpirePendingAgentSelections(ctx_, "p1", {" ", ""}, now, "2024-05-01T08:01:40Z");
  PLUVO_ASSERT_OK(none);
  EXPECT_EQ(*none, 0);
  auto changed = selections_->ExpirePendingAgentSelections(
      ctx_, "p1", {" due ", "later", "forever", "decided"}, now, "2024-05-01T08:01:40Z");
  PLUVO_ASSERT_OK(changed);
  EXPECT_EQ(*changed, 1);

  EXPECT_THAT(CardIDs(selections_->ListPendingAgentSelections(ctx_, "p1")),
              ElementsAre("forever", "later"));
  auto due = selections_->GetAgentSelection(ctx_, "p1", "due");
  PLUVO_ASSERT_OK(due);
  EXPECT_EQ(due->status, "expired");
  ASSERT_TRUE(due->decided_at.has_value());
  EXPECT_EQ(*due->decided_at, now);
  EXPECT_EQ(due->decision_json, "");
}

TEST_P(SelectionRepositoryTest, AccountSelectionsSeeOnlyCardsOfTheAccountsSessions) {
  PLUVO_ASSERT_OK(testing::SeedAgentSession(ctx_, *db_, "mine", "p1", "acme"));
  PLUVO_ASSERT_OK(testing::SeedAgentSession(ctx_, *db_, "theirs", "p1", "other"));
  PLUVO_ASSERT_OK(testing::SeedAgentSession(ctx_, *db_, "nobody", "p1", ""));
  Seed(PendingCard("p1", "m1", "mine", 1));
  Seed(PendingCard("p1", "t1", "theirs", 2));
  Seed(PendingCard("p1", "n1", "nobody", 3));
  Seed(PendingCard("p1", "x1", "", 4));
  AgentSelectionModel decided = PendingCard("p1", "m0", "mine", 0);
  decided.status = "cancelled";
  Seed(decided);

  EXPECT_THAT(CardIDs(selections_->AccountSelections(ctx_, "acme", "p1", "")), ElementsAre("m1"));
  EXPECT_THAT(CardIDs(selections_->AccountSelections(ctx_, "acme", "p1", " m0 ")),
              ElementsAre("m0"));
  EXPECT_TRUE(CardIDs(selections_->AccountSelections(ctx_, "acme", "p1", "t1")).empty());
  EXPECT_TRUE(CardIDs(selections_->AccountSelections(ctx_, "", "p1", "")).empty())
      << "an empty account owns nothing, not the sessions without an owner";
}

INSTANTIATE_TEST_SUITE_P(Engines, SelectionRepositoryTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::repository::agents
