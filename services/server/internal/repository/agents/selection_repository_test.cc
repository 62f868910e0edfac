// The selection card store on a real SQLite file and on the PostgreSQL test server.
#include "services/server/internal/repository/agents/selection_repository.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/record_time.h"
#include "services/server/internal/repository/agents/selection_test_support.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/repository/generationstore/generation_test_support.h"
#include "services/server/internal/repository/sql_rows.h"
#include "services/server/internal/repository/transaction.h"

namespace pluvo::repository::agents {
namespace {

using generationstore::testing::At;
using projects::testing::EngineName;
using projects::testing::kEngines;
using ::testing::ElementsAre;
using testing::PendingCard;
using testsupport::IsOkAndHolds;

// Keeps the order of the rows, so ElementsAre checks sorting as well as membership. An error
// result becomes an empty list, which means a comparison with expected ids fails on it without a
// separate check.
std::vector<std::string> CardIDs(const Result<std::vector<AgentSelectionModel>>& rows) {
  std::vector<std::string> ids;
  if (rows.ok()) {
    for (const auto& r : *rows) ids.push_back(r.id);
  }
  return ids;
}

// Gives a test its own repository on the database handle of the base fixture, with project "p1"
// already present. Rows go in through Seed and are read back through the repository, so a test can
// start from states that the repository's own writes would not produce.
class SelectionRepositoryTest : public generationstore::testing::GenerationDatabaseTest {
 protected:
  void SetUp() override {
    GenerationDatabaseTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns from that function alone, so control
    // still arrives here. Without this check the lines below would use a database that may not
    // have been set up.
    if (IsSkipped() || HasFatalFailure()) return;
    AddProject("p1");
    selections_ = std::make_unique<AgentSelectionRepository>(db_);
  }
  void TearDown() override {
    // The repository shares ownership of the handle, so it is dropped first and no longer holds
    // the database when the base fixture takes it down. After an early return from SetUp the
    // pointer is null and the reset does nothing.
    selections_.reset();
    GenerationDatabaseTest::TearDown();
  }
  // Writes the row without going through CreateAgentSelection, so blank owners, padded kinds and
  // already decided states are stored as the test wrote them.
  void Seed(const AgentSelectionModel& row) {
    PLUVO_ASSERT_OK(testing::SeedSelection(ctx_, *db_, row));
  }

  std::unique_ptr<AgentSelectionRepository> selections_;
};

// Cards are seeded out of creation order, s2 (2) before s1 (1), so the expected s1, s2 can't come
// from insertion order. The decided s0 is the oldest and would lead the list if the status filter
// were lost.
TEST_P(SelectionRepositoryTest, ReadsCardsByProjectAndListsThePendingOnesOldestFirst) {
  AgentSelectionModel decided = PendingCard("p1", "s0", "", 0);
  decided.status = "selected";
  decided.decision_json = R"({"optionId":"a"})";
  Seed(decided);
  Seed(PendingCard("p1", "s2", "", 2));
  Seed(PendingCard("p1", "s1", "", 1, 60));
  // An empty project id is a scope of its own, not a wildcard: g1 is listed for "" alone, and s1
  // can't be read through "" further down.
  Seed(PendingCard("", "g1", "", 3));

  EXPECT_THAT(CardIDs(selections_->ListPendingAgentSelections(ctx_, " p1 ")),
              ElementsAre("s1", "s2"));
  EXPECT_THAT(CardIDs(selections_->ListPendingAgentSelections(ctx_, "")), ElementsAre("g1"));

  auto row = selections_->GetAgentSelection(ctx_, "p1", " s1 ");
  PLUVO_ASSERT_OK(row);
  EXPECT_EQ(row->options_json, R"([{"id":"a","label":"A"},{"id":"b","label":"B"}])");
  ASSERT_TRUE(row->expires_at.has_value());
  // Created at 1 with a lifetime of 60 seconds, so the deadline is 61.
  EXPECT_EQ(*row->expires_at, generationstore::testing::At(61));
  auto missing = selections_->GetAgentSelection(ctx_, "", "s1");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsRecordNotFound(missing.error()));
}

// Four rows separate the conditions of an expiry at 100: "due" ended at 30 and qualifies, "later"
// ends at 600, "forever" has no deadline, and "decided" also ended at 30 but is no longer pending.
TEST_P(SelectionRepositoryTest, ExpiresOnlyListedPendingCardsThatAreDue) {
  Seed(PendingCard("p1", "due", "", 0, 30));
  Seed(PendingCard("p1", "later", "", 0, 600));
  Seed(PendingCard("p1", "forever", "", 0));
  AgentSelectionModel decided = PendingCard("p1", "decided", "", 0, 30);
  decided.status = "selected";
  Seed(decided);

  const Time now = generationstore::testing::At(100);
  // Ids that are blank after trimming are dropped, and a list with none left changes nothing. It
  // must not widen into expiring all the due rows of the project, as "due" is already overdue
  // here.
  auto none =
      selections_->ExpirePendingAgentSelections(ctx_, "p1", {" ", ""}, now, "2024-05-01T08:01:40Z");
  PLUVO_ASSERT_OK(none);
  EXPECT_EQ(*none, 0);
  auto changed = selections_->ExpirePendingAgentSelections(
      ctx_, "p1", {" due ", "later", "forever", "decided"}, now, "2024-05-01T08:01:40Z");
  PLUVO_ASSERT_OK(changed);
  EXPECT_EQ(*changed, 1);

  // Both remaining cards were created at 0 and "later" was seeded first, so the expected order
  // needs a tie-break other than insertion; here it agrees with ascending ids.
  EXPECT_THAT(CardIDs(selections_->ListPendingAgentSelections(ctx_, "p1")),
              ElementsAre("forever", "later"));
  auto due = selections_->GetAgentSelection(ctx_, "p1", "due");
  PLUVO_ASSERT_OK(due);
  EXPECT_EQ(due->status, "expired");
  ASSERT_TRUE(due->decided_at.has_value());
  // The decision time comes from the text argument, and 08:01:40 is the same instant as At(100),
  // 100 seconds after 08:00:00.
  EXPECT_EQ(*due->decided_at, now);
  EXPECT_EQ(due->decision_json, "");
}

// The account reaches a card through the card's session. The seeds cover a session of the account,
// one of another account, one with a blank owner, and a card with no session at all.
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

  // Without an id the list holds pending cards, so the cancelled m0 is left out; naming m0 returns
  // it whatever its status.
  EXPECT_THAT(CardIDs(selections_->AccountSelections(ctx_, "acme", "p1", "")), ElementsAre("m1"));
  EXPECT_THAT(CardIDs(selections_->AccountSelections(ctx_, "acme", "p1", " m0 ")),
              ElementsAre("m0"));
  // Naming an id does not bypass ownership: t1 exists in the project but belongs to a session of
  // the account "other".
  EXPECT_TRUE(CardIDs(selections_->AccountSelections(ctx_, "acme", "p1", "t1")).empty());
  // The session "nobody" stores an empty owner, so a plain equality test on the account would
  // match it and return n1.
  EXPECT_TRUE(CardIDs(selections_->AccountSelections(ctx_, "", "p1", "")).empty())
      << "an empty account owns nothing, not the sessions without an owner";
}

// A submitted generation plan of session sess and run r1, with its intent.
AgentSelectionModel SubmittedPlan(std::string id, int64_t lifetime = 0) {
  AgentSelectionModel row = PendingCard("p1", std::move(id), "sess", 0, lifetime);
  row.run_id = "r1";
  row.kind = "generation_plan";
  // A generation claim requires a non-empty intent, so the plan carries one; the claim test blanks
  // it to get a refusal.
  row.intent_json = R"({"prompt":"a cat"})";
  row.status = "submitted";
  row.decided_at = At(5);
  return row;
}

// A confirmation of session sess and run r1 for the action "act", decided "selected".
AgentSelectionModel SelectedConfirmation(std::string id, int64_t created = 0,
                                         int64_t lifetime = 0) {
  AgentSelectionModel row = PendingCard("p1", std::move(id), "sess", created, lifetime);
  row.run_id = "r1";
  row.kind = "confirm";
  row.action_fingerprint = "act";
  row.status = "selected";
  // Decided one second after creation, so cards with different creation times also differ in
  // decision time: created at 4 gives 5.
  row.decided_at = At(created + 1);
  return row;
}

// First a row with the workflow, claim, artifact and supersession columns filled must come back
// equal, then blank values must come back filled in. The values in the first row need not form a
// reachable life cycle; they are there to show that no column is dropped.
TEST_P(SelectionRepositoryTest, CreateStoresEveryColumnAndNormalisesOwnerAndRetention) {
  AgentSelectionModel full = PendingCard("p1", "full", "sess", 0, 600);
  full.run_id = "r1";
  full.workflow_id = "w1";
  full.requester_task_id = "t1";
  full.source_invocation_id = "i1";
  full.relay_task_id = "t2";
  full.kind = "form";
  full.decision_kind = "single";
  full.prompt = "Which one?";
  full.fields_json = R"([{"name":"n"}])";
  full.intent_json = R"({"x":1})";
  // Values here differ from the model's defaults, true against false and 7 against 0 for the
  // artifact version. A column missing from the insert would otherwise read back as its default
  // and go unnoticed, so a new column needs a non-default value here too.
  full.allow_custom = true;
  full.decision_json = R"({"optionId":"a"})";
  full.generation_claim_fingerprint = "gf";
  full.generation_claimed_at = At(10);
  full.generation_outcome_json = R"({"ok":true})";
  full.generation_completed_at = At(11);
  full.action_fingerprint = "af";
  full.action_claimed_at = At(12);
  full.action_outcome_json = R"({"done":1})";
  full.action_completed_at = At(13);
  full.artifact_id = "art";
  full.artifact_version = 7;
  full.artifact_ref_version = "v3";
  full.artifact_ref_fingerprint = "rf";
  full.resume_token = "resume-1";
  // Retention and submission owner must be non-blank in this row: normalisation would fill blanks
  // in the stored copy, and it would no longer equal the input.
  full.retention_mode = "durable";
  full.retry_of_selection_id = "older";
  full.submission_owner = "workflow";
  full.superseded_reason = "replanned";
  full.superseded_by_version = "v4";
  full.superseded_at = At(14);
  full.decided_at = At(15);
  PLUVO_ASSERT_OK(selections_->CreateAgentSelection(ctx_, full));
  auto stored = selections_->GetAgentSelection(ctx_, "p1", "full");
  PLUVO_ASSERT_OK(stored);
  EXPECT_TRUE(SameColumns(*stored, full));

  struct Case {
    std::string kind, owner, retention;
    std::string want_owner, want_retention;
  };
  // The padded kind in the first case shows that the kind is trimmed before it is compared, and
  // the second that whitespace counts as blank. The last keeps "tool" and "pinned", since
  // normalisation fills gaps and never replaces a given value.
  const std::vector<Case> cases = {
      {" generation_plan ", "", "", "agent_mcp", "ephemeral"},
      {"generation_plan", "  ", " ", "agent_mcp", "ephemeral"},
      {"form", "", "", "none", "ephemeral"},
      {"generation_plan", "tool", "pinned", "tool", "pinned"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.kind + "/" + c.owner + "/" + c.retention);
    AgentSelectionModel row = PendingCard("p1", "n" + std::to_string(i));
    row.kind = c.kind;
    row.submission_owner = c.owner;
    row.retention_mode = c.retention;
    // Empty options and a zero creation time are the two other inputs that creation replaces, with
    // "[]" and the current time.
    row.options_json = "";
    row.created_at = Time();
    PLUVO_ASSERT_OK(selections_->CreateAgentSelection(ctx_, row));
    EXPECT_EQ(row.submission_owner, c.owner) << "the caller's record stays as it was";
    auto back = selections_->GetAgentSelection(ctx_, "p1", row.id);
    PLUVO_ASSERT_OK(back);
    EXPECT_EQ(back->submission_owner, c.want_owner);
    EXPECT_EQ(back->retention_mode, c.want_retention);
    EXPECT_EQ(back->options_json, "[]");
    EXPECT_FALSE(back->created_at.IsZero());
  }
  // The project and id are already taken, so the insert fails instead of overwriting the row. The
  // match stops at the repository's prefix because the text after it comes from the storage layer.
  auto again = selections_->CreateAgentSelection(ctx_, full);
  EXPECT_THAT(again.Message(), ::testing::StartsWith("creating agent selection: "));
}

TEST_P(SelectionRepositoryTest, StoredRowsWithABlankOwnerReadBackNormalisedFromEveryRead) {
  // Rows as an older build left them: blank owner and retention, straight in the table.
  AgentSelectionModel plan = SubmittedPlan("plan");
  // The padding stays in the table, so the reads have to trim the kind before choosing the owner.
  // FindActionConfirmation compares its arguments as given and therefore needs the same padded
  // text below.
  plan.kind = " generation_plan ";
  plan.action_fingerprint = "act";
  Seed(plan);
  AgentSelectionModel pending = PendingCard("p1", "pend", "sess");
  pending.run_id = "r1";
  Seed(pending);

  auto one = selections_->GetAgentSelection(ctx_, "p1", "plan");
  PLUVO_ASSERT_OK(one);
  EXPECT_EQ(one->submission_owner, "agent_mcp");
  EXPECT_EQ(one->retention_mode, "ephemeral");
  auto found =
      selections_->FindActionConfirmation(ctx_, "p1", "sess", "r1", " generation_plan ", "act");
  PLUVO_ASSERT_OK(found);
  EXPECT_EQ(found->submission_owner, "agent_mcp");
  // The braces deduce a std::initializer_list, so the three calls must share one result type. The
  // pending list returns "pend", the decided list "plan", and the run list both; a limit of 0
  // means 20.
  auto lists = {selections_->ListPendingAgentSelections(ctx_, "p1"),
                selections_->ListAgentSelectionsByRun(ctx_, "p1", "r1", 0),
                selections_->ListDecidedAgentSelectionsBySession(ctx_, "p1", "sess", 0)};
  for (const auto& rows : lists) {
    PLUVO_ASSERT_OK(rows);
    // An empty list would skip the inner loop and pass without checking a row.
    ASSERT_FALSE(rows->empty());
    for (const AgentSelectionModel& row : *rows) {
      SCOPED_TRACE(row.id);
      EXPECT_EQ(row.submission_owner, row.id == "plan" ? "agent_mcp" : "none");
      EXPECT_EQ(row.retention_mode, "ephemeral");
    }
  }
}

TEST_P(SelectionRepositoryTest, DecidesOnlyPendingRowsWhoseDeadlineHasNotPassed) {
  const Time now = At(100);
  // Half a second after now, so the check on the stored time can tell whether it was taken from
  // this text or from now.
  const std::string kDecidedAt = "2024-05-01T08:01:40.5Z";
  struct Case {
    std::string name;
    std::string stored_status;
    int64_t lifetime;  // seconds after creation at 0; 0 for none
    std::string status, decision_json;
    bool want;
    std::string want_status, want_decision_json;
  };
  // The deadline must lie strictly after now, which is 100: a lifetime of 101 is accepted, while
  // 100 is refused like 30. A refused row keeps its status and its draft decision, and the padded
  // " custom " is stored trimmed.
  const std::vector<Case> cases = {
      {"no deadline", "pending", 0, "selected", R"({"optionId":"a"})", true, "selected",
       R"({"optionId":"a"})"},
      {"deadline ahead", "pending", 101, " custom ", R"({"custom":"x"})", true, "custom",
       R"({"custom":"x"})"},
      {"deadline passed", "pending", 30, "selected", R"({"optionId":"a"})", false, "pending",
       R"({"draft":1})"},
      {"deadline now", "pending", 100, "selected", R"({"optionId":"a"})", false, "pending",
       R"({"draft":1})"},
      {"blank decision keeps the stored one", "pending", 0, "submitted", "  ", true, "submitted",
       R"({"draft":1})"},
      {"already decided", "cancelled", 0, "selected", R"({"optionId":"a"})", false, "cancelled",
       R"({"draft":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentSelectionModel row = PendingCard("p1", c.name, "", 0, c.lifetime);
    row.status = c.stored_status;
    row.decision_json = R"({"draft":1})";
    Seed(row);
    EXPECT_THAT(selections_->DecidePendingAgentSelection(ctx_, " p1 ", " " + c.name, c.status, now,
                                                         kDecidedAt, c.decision_json),
                IsOkAndHolds(c.want));
    auto back = selections_->GetAgentSelection(ctx_, "p1", c.name);
    PLUVO_ASSERT_OK(back);
    EXPECT_EQ(back->status, c.want_status);
    EXPECT_EQ(back->decision_json, c.want_decision_json);
    // No seeded row has a decision time, not even the cancelled one, so a value here can come from
    // this call alone and must appear exactly when the call reports true.
    EXPECT_EQ(back->decided_at.has_value(), c.want);
    if (c.want && back->decided_at) {
      EXPECT_EQ(*back->decided_at, domain::TimeFromString(kDecidedAt));
    }
  }
  // A row that does not exist gives the same false as one that is already decided or overdue, not
  // an error.
  EXPECT_THAT(selections_->DecidePendingAgentSelection(ctx_, "p1", "missing", "selected", now,
                                                       kDecidedAt, "{}"),
              IsOkAndHolds(false));
  // Text that is not RFC 3339 does not block the decision: the row still changes status, and its
  // decision time stays null.
  Seed(PendingCard("p1", "unreadable-time"));
  EXPECT_THAT(selections_->DecidePendingAgentSelection(ctx_, "p1", "unreadable-time", "selected",
                                                       now, "yesterday", "{}"),
              IsOkAndHolds(true));
  auto unset = selections_->GetAgentSelection(ctx_, "p1", "unreadable-time");
  PLUVO_ASSERT_OK(unset);
  EXPECT_FALSE(unset->decided_at.has_value());
}

TEST_P(SelectionRepositoryTest, CancelAndExpireByRunEndEveryPendingRowOfTheRunDueOrNot) {
  // Spelling out std::tuple in the first entry fixes the element type of the list; the bare braces
  // after it are converted to that type.
  for (auto [id, run, lifetime] :
       {std::tuple{"overdue", "r1", 30}, {"later", "r1", 600}, {"other-run", "r2", 0}}) {
    AgentSelectionModel row = PendingCard("p1", id, "sess", 0, lifetime);
    row.run_id = run;
    row.decision_json = R"({"draft":1})";
    Seed(row);
  }
  AgentSelectionModel decided = SelectedConfirmation("decided");
  decided.decision_json = R"({"optionId":"a"})";
  Seed(decided);

  // Two rows change although one was due at 30 and the other at 600, since deadlines play no part
  // in ending a run. The decided row is in r1 as well and must survive with its decision.
  EXPECT_THAT(selections_->CancelPendingAgentSelectionsByRun(ctx_, "p1", " r1 ",
                                                             "2024-05-01T08:01:40Z", ""),
              IsOkAndHolds(2));
  for (const char* id : {"overdue", "later"}) {
    auto row = selections_->GetAgentSelection(ctx_, "p1", id);
    PLUVO_ASSERT_OK(row);
    EXPECT_EQ(row->status, "cancelled") << id;
    EXPECT_EQ(row->decision_json, "") << "cancelling overwrites the decision, even with nothing";
    EXPECT_EQ(row->decided_at, std::optional<Time>(At(100))) << id;
  }
  auto untouched = selections_->GetAgentSelection(ctx_, "p1", "decided");
  PLUVO_ASSERT_OK(untouched);
  EXPECT_EQ(untouched->decision_json, R"({"optionId":"a"})");

  // "other-run" has no deadline, so the expiry that takes listed ids would skip it; the one by run
  // does not. The time 08:03:20 is 200 seconds after 08:00:00, hence At(200) below.
  EXPECT_THAT(
      selections_->ExpirePendingAgentSelectionsByRun(ctx_, " p1 ", "r2", "2024-05-01T08:03:20Z"),
      IsOkAndHolds(1));
  auto expired = selections_->GetAgentSelection(ctx_, "p1", "other-run");
  PLUVO_ASSERT_OK(expired);
  EXPECT_EQ(expired->status, "expired");
  EXPECT_EQ(expired->decided_at, std::optional<Time>(At(200)));
  // Repeating either call on a finished run changes nothing and returns 0, so the empty decision
  // time is never written over the stored one.
  EXPECT_THAT(selections_->ExpirePendingAgentSelectionsByRun(ctx_, "p1", "r2", ""),
              IsOkAndHolds(0));
  EXPECT_THAT(selections_->CancelPendingAgentSelectionsByRun(ctx_, "p1", "r1", "", ""),
              IsOkAndHolds(0));
}

TEST_P(SelectionRepositoryTest, ListsOfARunAndOfASessionsDecisionsKeepTheirLimitsAndOrder) {
  // 24 rows of run r1 in session sess, created at i; the decided ones were decided in the
  // reverse order of their creation, so the two orders differ.
  const std::vector<std::string> statuses = {"selected", "custom", "submitted", "pending"};
  for (int i = 0; i < 24; ++i) {
    AgentSelectionModel row = PendingCard("p1", "c" + std::to_string(100 + i), "sess", i);
    row.run_id = "r1";
    // The statuses cycle by four, so 3, 7, 11, 15, 19 and 23 are pending: 6 of the 24 rows,
    // leaving 18 decided.
    row.status = statuses[i % statuses.size()];
    if (row.status != "pending") row.decided_at = At(1000 - i);
    Seed(row);
  }
  // Created at 50 and decided at 5000, later than the rest, so this row would lead both lists if
  // the run or session filter were lost.
  AgentSelectionModel elsewhere = PendingCard("p1", "x", "other", 50);
  elsewhere.run_id = "r2";
  elsewhere.status = "selected";
  elsewhere.decided_at = At(5000);
  Seed(elsewhere);

  auto newest = CardIDs(selections_->ListAgentSelectionsByRun(ctx_, " p1 ", " r1 ", 0));
  // A limit of 0 becomes 20. Of c100 to c123, newest first, that keeps c123 down to c104 and drops
  // the oldest four.
  ASSERT_EQ(newest.size(), 20u);
  EXPECT_EQ(newest.front(), "c123");
  EXPECT_EQ(newest.back(), "c104");
  EXPECT_THAT(CardIDs(selections_->ListAgentSelectionsByRun(ctx_, "p1", "r1", 2)),
              ElementsAre("c123", "c122"));

  // 18 decisions; the latest two were decided at 1000 (c100) and 999 (c101).
  auto decided = CardIDs(selections_->ListDecidedAgentSelectionsBySession(ctx_, "p1", "sess", -1));
  EXPECT_EQ(decided.size(), 18u);
  EXPECT_EQ(decided.back(), "c100");
  // The limit takes the latest decisions and the result is then put oldest first. Taking the two
  // oldest instead would give c122 and c121, decided at 978 and 979.
  EXPECT_THAT(CardIDs(selections_->ListDecidedAgentSelectionsBySession(ctx_, "p1", " sess ", 2)),
              ElementsAre("c101", "c100"));
  // Six more decisions at 2000 to 2005 bring the total to 24, past the default limit. The latest
  // 20 are these six and 14 of the earlier ones, and the 14th non-pending row counting up from
  // c100 is c117.
  for (int i = 0; i < 6; ++i) {
    AgentSelectionModel row = PendingCard("p1", "d" + std::to_string(i), "sess", 100 + i);
    row.status = "submitted";
    row.decided_at = At(2000 + i);
    Seed(row);
  }
  auto latest = CardIDs(selections_->ListDecidedAgentSelectionsBySession(ctx_, "p1", "sess", 0));
  ASSERT_EQ(latest.size(), 20u);
  EXPECT_EQ(latest.front(), "c117") << "the oldest of the 20 latest decisions comes first";
  EXPECT_EQ(latest.back(), "d5");
}

// The claim is a one-way step: the first caller stores its fingerprint, and completion must
// present the same one. Padding in the ids and the fingerprint is trimmed, so " fp-1 " is stored
// as "fp-1" and matches later.
TEST_P(SelectionRepositoryTest, AGenerationUseIsClaimedOnceAndCompletedOnceByTheClaim) {
  Seed(SubmittedPlan("plan", 600));
  const Time now = At(100);
  EXPECT_THAT(selections_->ClaimAgentSelectionGenerationUse(ctx_, " p1", "sess ", " r1", "plan ",
                                                            " fp-1 ", now),
              IsOkAndHolds(true));
  EXPECT_THAT(
      selections_->ClaimAgentSelectionGenerationUse(ctx_, "p1", "sess", "r1", "plan", "fp-1", now),
      IsOkAndHolds(false))
      << "a second claim, even with the same fingerprint";
  // A wrong fingerprint must leave the use open, which the successful completion by fp-1 right
  // after it confirms.
  EXPECT_THAT(selections_->CompleteAgentSelectionGenerationUse(ctx_, "p1", "plan", "fp-2",
                                                               R"({"x":1})", At(110)),
              IsOkAndHolds(false));
  EXPECT_THAT(selections_->CompleteAgentSelectionGenerationUse(ctx_, "p1", " plan ", " fp-1 ",
                                                               R"({"taskId":"t1"})", At(120)),
              IsOkAndHolds(true));
  // A late second outcome is refused, so the row keeps t1 and the time 120.
  EXPECT_THAT(selections_->CompleteAgentSelectionGenerationUse(ctx_, "p1", "plan", "fp-1",
                                                               R"({"taskId":"t2"})", At(130)),
              IsOkAndHolds(false));
  auto used = selections_->GetAgentSelection(ctx_, "p1", "plan");
  PLUVO_ASSERT_OK(used);
  EXPECT_EQ(used->generation_claim_fingerprint, "fp-1");
  EXPECT_EQ(used->generation_claimed_at, std::optional<Time>(now));
  EXPECT_EQ(used->generation_outcome_json, R"({"taskId":"t1"})");
  EXPECT_EQ(used->generation_completed_at, std::optional<Time>(At(120)));

  struct Case {
    std::string name;
    void (*change)(AgentSelectionModel*);
  };
  // A submitted plan with one requirement broken per case, so a refusal points to that
  // requirement. The deadline case uses 100, equal to now, which already counts as passed.
  const std::vector<Case> unclaimable = {
      {"no intent", [](AgentSelectionModel* r) { r->intent_json = ""; }},
      {"not a plan", [](AgentSelectionModel* r) { r->kind = "form"; }},
      {"not submitted", [](AgentSelectionModel* r) { r->status = "selected"; }},
      {"deadline passed", [](AgentSelectionModel* r) { r->expires_at = At(100); }},
      {"another run", [](AgentSelectionModel* r) { r->run_id = "r2"; }},
  };
  for (const Case& c : unclaimable) {
    SCOPED_TRACE(c.name);
    AgentSelectionModel row = SubmittedPlan(c.name);
    c.change(&row);
    Seed(row);
    EXPECT_THAT(
        selections_->ClaimAgentSelectionGenerationUse(ctx_, "p1", "sess", "r1", c.name, "fp", now),
        IsOkAndHolds(false));
  }
}

TEST_P(SelectionRepositoryTest, AnActionUseNeedsTheStoredFingerprintOfASelectedConfirmation) {
  Seed(SelectedConfirmation("ok", 0, 600));
  AgentSelectionModel custom = SelectedConfirmation("custom");
  custom.status = "custom";
  Seed(custom);
  Seed(SelectedConfirmation("overdue", 0, 60));
  const Time now = At(100);
  struct Case {
    std::string id, kind, fingerprint;
    bool want;
  };
  // The order matters, since four cases share the row "ok". The two mismatches come first and must
  // not use up the claim, the padded match then takes it, and the same request afterwards is
  // refused. "custom" has the right fingerprint but the wrong status, and "overdue" ended at 60.
  const std::vector<Case> claims = {
      {"ok", "confirm", "other", false},    {"ok", "form", "act", false},
      {"custom", "confirm", "act", false},  {"overdue", "confirm", "act", false},
      {" ok ", " confirm ", " act ", true}, {"ok", "confirm", "act", false},
  };
  for (const Case& c : claims) {
    SCOPED_TRACE(c.id + "/" + c.kind + "/" + c.fingerprint);
    EXPECT_THAT(selections_->ClaimAgentSelectionActionUse(ctx_, "p1", "sess", "r1", c.id, c.kind,
                                                          c.fingerprint, now),
                IsOkAndHolds(c.want));
  }
  // The row is claimed by now, so this refusal is due to the fingerprint alone.
  EXPECT_THAT(
      selections_->CompleteAgentSelectionActionUse(ctx_, "p1", "ok", "other", "{}", At(110)),
      IsOkAndHolds(false));
  EXPECT_THAT(selections_->CompleteAgentSelectionActionUse(ctx_, "p1", "ok", " act ",
                                                           R"({"applied":true})", At(120)),
              IsOkAndHolds(true));
  EXPECT_THAT(selections_->CompleteAgentSelectionActionUse(ctx_, "p1", "ok", "act",
                                                           R"({"applied":false})", At(130)),
              IsOkAndHolds(false));
  EXPECT_THAT(
      selections_->CompleteAgentSelectionActionUse(ctx_, "p1", "custom", "act", "{}", At(130)),
      IsOkAndHolds(false))
      << "an unclaimed use cannot be completed";
  auto used = selections_->GetAgentSelection(ctx_, "p1", "ok");
  PLUVO_ASSERT_OK(used);
  EXPECT_EQ(used->action_claimed_at, std::optional<Time>(now));
  EXPECT_EQ(used->action_outcome_json, R"({"applied":true})");
  EXPECT_EQ(used->action_completed_at, std::optional<Time>(At(120)));
}

// The claimed card was created at 1, before the other two at 2 and 4, so ordering by age alone
// would return "newest". The claim has to outrank it.
TEST_P(SelectionRepositoryTest, FindActionConfirmationPrefersAClaimedOneAndTakesArgumentsAsGiven) {
  AgentSelectionModel claimed = SelectedConfirmation("claimed", 1);
  claimed.action_claimed_at = At(3);
  Seed(claimed);
  Seed(SelectedConfirmation("newer", 2));
  Seed(SelectedConfirmation("newest", 4));

  auto found = selections_->FindActionConfirmation(ctx_, "p1", "sess", "r1", "confirm", "act");
  PLUVO_ASSERT_OK(found);
  EXPECT_EQ(found->id, "claimed");
  // The last two pairs differ from the stored values by a single space. The arguments are not
  // trimmed, so they miss where most other methods would match.
  for (const auto& [session, fingerprint] :
       {std::pair{"sess", "other"}, {" sess", "act"}, {"sess", "act "}}) {
    auto missing =
        selections_->FindActionConfirmation(ctx_, "p1", session, "r1", "confirm", fingerprint);
    ASSERT_FALSE(missing.ok()) << session << "/" << fingerprint;
    // An exact comparison, as the storage error is passed on without a prefix, unlike the one from
    // a failed create.
    EXPECT_EQ(missing.error().Message(), "record not found");
    EXPECT_TRUE(IsRecordNotFound(missing.error()));
  }
}

TEST_P(SelectionRepositoryTest, ADeadlineLimitOnlyMovesAPendingDeadlineEarlier) {
  struct Case {
    std::string id, status;
    int64_t lifetime;  // 0 for none
    Time deadline;
    std::optional<Time> want;
  };
  // An unset deadline counts as later than any limit, so "none" gets 50. "later" keeps 100 when
  // offered 500, and the decided rows are left alone with or without a deadline.
  const std::vector<Case> cases = {
      {"none", "pending", 0, At(50), At(50)},
      {"earlier", "pending", 100, At(50), At(50)},
      {"later", "pending", 100, At(500), At(100)},
      {"decided", "selected", 100, At(50), At(100)},
      {"undated-decided", "selected", 0, At(50), std::nullopt},
  };
  // The rows are all in place before the first limit is applied. An update that ignored the id
  // would then pull "later" down to 50 and fail its check.
  for (const Case& c : cases) {
    AgentSelectionModel row = PendingCard("p1", c.id, "", 0, c.lifetime);
    row.status = c.status;
    Seed(row);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Success does not mean that a row changed: the cases that leave the deadline alone return no
    // error either.
    PLUVO_ASSERT_OK(
        selections_->LimitPendingAgentSelectionDeadline(ctx_, " p1 ", c.id, c.deadline));
    auto back = selections_->GetAgentSelection(ctx_, "p1", c.id);
    PLUVO_ASSERT_OK(back);
    EXPECT_EQ(back->expires_at, c.want);
  }
  // At(10) is earlier than the stored 50, so the deadline would move if " none" were trimmed to
  // match the row. Matching nothing is not an error.
  PLUVO_ASSERT_OK(selections_->LimitPendingAgentSelectionDeadline(ctx_, "p1", " none", At(10)));
  auto untrimmed = selections_->GetAgentSelection(ctx_, "p1", "none");
  PLUVO_ASSERT_OK(untrimmed);
  EXPECT_EQ(untrimmed->expires_at, std::optional<Time>(At(50)))
      << "the selection id is used as given";
}

TEST_P(SelectionRepositoryTest, SupersedingAWorkflowEndsItsPendingRowsAndJoinsATransaction) {
  for (auto [id, workflow, status] : {std::tuple{"w1-a", "w1", "pending"},
                                      {"w1-b", "w1", "pending"},
                                      {"w1-done", "w1", "selected"},
                                      {"w2-a", "w2", "pending"}}) {
    AgentSelectionModel row = PendingCard("p1", id);
    row.workflow_id = workflow;
    row.status = status;
    Seed(row);
  }
  const Error rollback("roll back");
  // The update reports one row inside the transaction, and the returned error then undoes it, so
  // w2-a is pending again below. This works because the free function writes through the handle it
  // is given.
  Error err = Transaction(ctx_, *db_, [&](sqldb::Handle& tx) -> Error {
    Result<int64_t> n =
        SupersedePendingAgentSelectionsByWorkflow(ctx_, tx, "p1", "w2", "r", "v", At(10));
    // The lambda returns an Error, so a fatal ASSERT macro, which returns void, can't be used in
    // it; a failure is passed out as the transaction's error instead.
    if (!n.ok()) return n.error();
    EXPECT_EQ(*n, 1);
    return rollback;
  });
  EXPECT_EQ(err.Message(), "roll back");
  EXPECT_THAT(CardIDs(selections_->ListPendingAgentSelections(ctx_, "p1")),
              ElementsAre("w1-a", "w1-b", "w2-a"));

  // Reason and version are trimmed like the ids. Two rows change, as w1-done is already decided
  // and w2-a belongs to another workflow.
  EXPECT_THAT(
      selections_->SupersedePendingByWorkflow(ctx_, " p1 ", " w1 ", " replanned ", " v2 ", At(20)),
      IsOkAndHolds(2));
  EXPECT_THAT(CardIDs(selections_->ListPendingAgentSelections(ctx_, "p1")), ElementsAre("w2-a"));
  auto row = selections_->GetAgentSelection(ctx_, "p1", "w1-a");
  PLUVO_ASSERT_OK(row);
  EXPECT_EQ(row->status, "superseded");
  EXPECT_EQ(row->superseded_reason, "replanned");
  EXPECT_EQ(row->superseded_by_version, "v2");
  EXPECT_EQ(row->superseded_at, std::optional<Time>(At(20)));
  // Superseding ends the row, so the same instant is stored as its decision time too.
  EXPECT_EQ(row->decided_at, std::optional<Time>(At(20)));
}

// Both open and decided cards of the run have a window. The card created at 5 is seeded before the
// one created at 1, so the expected order must come from sorting, and the r2 card created at 0
// would come first if the run were ignored.
TEST_P(SelectionRepositoryTest, SelectionWindowsAreTheRunsLifetimesOldestFirst) {
  AgentSelectionModel decided = PendingCard("p1", "b", "sess", 5, 60);
  decided.run_id = "r1";
  decided.status = "selected";
  decided.decided_at = At(20);
  Seed(decided);
  AgentSelectionModel open = PendingCard("p1", "a", "sess", 1);
  open.run_id = "r1";
  Seed(open);
  AgentSelectionModel other = PendingCard("p1", "c", "sess", 0);
  other.run_id = "r2";
  Seed(other);

  auto windows = selections_->AgentSelectionWindows(ctx_, "p1", " sess ", " r1 ");
  PLUVO_ASSERT_OK(windows);
  ASSERT_EQ(windows->size(), 2u);
  EXPECT_EQ((*windows)[0].created_at, At(1));
  EXPECT_FALSE((*windows)[0].decided_at.has_value());
  EXPECT_FALSE((*windows)[0].expires_at.has_value());
  EXPECT_EQ((*windows)[1].created_at, At(5));
  EXPECT_EQ((*windows)[1].decided_at, std::optional<Time>(At(20)));
  // Created at 5 with a lifetime of 60 gives 65.
  EXPECT_EQ((*windows)[1].expires_at, std::optional<Time>(At(65)));
}

// Runs the tests above once for each engine in kEngines, so an expectation has to hold on all of
// them, including the order of rows with equal times.
INSTANTIATE_TEST_SUITE_P(Engines, SelectionRepositoryTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::repository::agents
