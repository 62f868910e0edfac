// The selection cards over a real SQLite file and the PostgreSQL test server: reads and
// listings that expire due cards, the account view and the decisions this build takes.
#include "services/server/internal/service/selections/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/repository/agents/selection_test_support.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/repository/generationstore/generation_test_support.h"

namespace pluvo::service::selections {
namespace {

using repository::agents::AgentSelectionModel;
using repository::agents::testing::PendingCard;
using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;
using ::testing::ElementsAre;

// Keeps the order of the listing, so an ElementsAre check on the result pins the order of the
// cards as well as which ones are there.
std::vector<std::string> CardIDsOf(const std::vector<Record>& cards) {
  std::vector<std::string> ids;
  for (const Record& c : cards) ids.push_back(c.id);
  return ids;
}

// A pending card whose lifetime runs far into the future or ended long ago.
AgentSelectionModel LiveCard(std::string project, std::string id, std::string session = "",
                             int created = 0) {
  // The last argument is the lifetime in seconds. 100 years of 365 days is 3,153,600,000, more
  // than a 32-bit int holds, so the LL suffix has to stay on the first factor.
  AgentSelectionModel row = PendingCard(std::move(project), std::move(id), std::move(session),
                                        created, 100LL * 365 * 24 * 3600);
  return row;
}

// The service and the repository work on the same db_. Tests act through the service and then use
// the repository to see the raw row, with its JSON columns as stored.
class SelectionServiceTest : public repository::generationstore::testing::GenerationDatabaseTest {
 protected:
  void SetUp() override {
    GenerationDatabaseTest::SetUp();
    // A skip or a fatal failure ends just the base SetUp, and control still comes back here.
    // Without this check AddProject would run against a database that was never prepared.
    if (IsSkipped() || HasFatalFailure()) return;
    AddProject("p1");
    repository_ = std::make_shared<repository::agents::AgentSelectionRepository>(db_);
    service_ = NewService(repository_, Error());
  }
  // Writes the row directly, past the rules of Create. That is how tests get cards that are
  // already due, already decided or hold JSON that cannot be decoded.
  void Seed(const AgentSelectionModel& row) {
    PLUVO_ASSERT_OK(repository::agents::testing::SeedSelection(ctx_, *db_, row));
  }

  std::shared_ptr<repository::agents::AgentSelectionRepository> repository_;
  std::shared_ptr<Service> service_;
};

TEST_P(SelectionServiceTest, ReadingAndListingExpireCardsWhoseLifetimeEnded) {
  // The fourth argument sets the creation order and the fifth the lifetime in seconds, so this
  // card ran out 30 seconds after its creation.
  Seed(PendingCard("p1", "old", "", 0, 30));
  Seed(LiveCard("p1", "live", "", 1));
  AgentSelectionModel form = LiveCard("p1", "form", "", 2);
  form.options_json = "[]";
  form.fields_json = R"([{"id":"name","type":"text","label":"Name"}])";
  form.intent_json =
      R"({"version":1,"operation":"create_single","items":[{"id":"i","kind":"image","prompt":"c"}]})";
  form.allow_custom = true;
  Seed(form);
  // Due cards now stand both before and after the live ones in creation order, so the listing must
  // drop them at either end.
  Seed(PendingCard("p1", "old2", "", 3, 30));

  // The padded project id has to be trimmed before the lookup, otherwise nothing would match.
  auto listed = service_->ListPending(ctx_, " p1 ");
  PLUVO_ASSERT_OK(listed);
  EXPECT_THAT(CardIDsOf(*listed), ElementsAre("live", "form"));
  const std::string shown = json::MarshalChecked((*listed)[1]).value();
  // The match is on text, so it also fixes the key order of the JSON. An empty options list is
  // written as [] and not left out.
  EXPECT_THAT(shown, ::testing::HasSubstr(
                         R"("options":[],"fields":[{"id":"name","type":"text","label":"Name"}],)"
                         R"("intent":{"version":1,"operation":"create_single","items":)"
                         R"([{"id":"i","kind":"image","prompt":"c"}]},"allowCustom":true,)"
                         R"("status":"pending")"));

  // The listing above has already met this card as due. The read returns it with its final status,
  // and the padded card id is trimmed like the project id.
  auto old = service_->Get(ctx_, "p1", " old ");
  PLUVO_ASSERT_OK(old);
  ASSERT_TRUE(old->has_value());
  EXPECT_EQ((*old)->status, "expired");
  // Expiry stamps decided_at although nobody answered, while the decision itself stays absent.
  // Code that reads a card must not take a decided_at as proof of an answer.
  EXPECT_FALSE((*old)->decided_at.empty());
  EXPECT_FALSE((*old)->decision.has_value());

  // Seeded after the listing, so nothing but the Get below can have expired it.
  Seed(PendingCard("p1", "old3", "", 4, 30));
  auto read = service_->Get(ctx_, "p1", "old3");
  PLUVO_ASSERT_OK(read);
  EXPECT_EQ((*read)->status, "expired") << "a single read expires a due card too";
  auto missing = service_->Get(ctx_, "p1", "nope");
  PLUVO_ASSERT_OK(missing);
  // An unknown id is a successful read with an empty optional. Decide differs: there an unknown id
  // is a record-not-found error.
  EXPECT_FALSE(missing->has_value());
}

TEST_P(SelectionServiceTest, TheGlobalScopeListsOnlyCardsWithoutProject) {
  Seed(LiveCard("p1", "project-card"));
  Seed(LiveCard("", "global-card"));
  // The empty project id is a scope of its own and does not mean all projects, so the card of p1
  // must stay out.
  auto global = service_->ListPending(ctx_, "");
  PLUVO_ASSERT_OK(global);
  EXPECT_THAT(CardIDsOf(*global), ElementsAre("global-card"));
  auto shown = service_->Get(ctx_, "", "global-card");
  PLUVO_ASSERT_OK(shown);
  // A card without a project leaves the projectId key out of its JSON altogether.
  EXPECT_EQ(json::MarshalChecked(**shown).value().find("projectId"), std::string::npos);
}

TEST_P(SelectionServiceTest, DecisionsResolveTheAnswerOnceWhileTheCardIsPending) {
  AgentSelectionModel decided = LiveCard("p1", "done");
  decided.status = "selected";
  // The stored decision carries generationReferences, which must not reach callers: the record's
  // decision is expected to come out as the optionId alone.
  decided.decision_json = R"({"optionId":"a","generationReferences":[{"itemId":"i"}]})";
  decided.decided_at = repository::generationstore::testing::At(5);
  Seed(decided);

  // Deciding a finished card is no error. The request for "b" is ignored and the card comes back
  // with its first answer "a", so a repeated call cannot change it.
  auto unchanged = service_->Decide(ctx_, "p1", "done", {.option_id = "b"});
  PLUVO_ASSERT_OK(unchanged);
  EXPECT_EQ(unchanged->status, "selected");
  ASSERT_TRUE(unchanged->decision.has_value());
  EXPECT_EQ(json::MarshalChecked(*unchanged->decision).value(), R"({"optionId":"a"})");

  // This card offers an option and a text field together, so that one request can carry both kinds
  // of answer and show which one wins.
  AgentSelectionModel form = LiveCard("p1", "form");
  form.options_json = R"([{"id":"a","label":"A"}])";
  form.fields_json = R"([{"id":"n","label":"n","type":"text"}])";
  Seed(form);
  struct Case {
    const char* name;
    const char* card;
    DecisionRequest request;
    std::string want;  // status and stored decision, or the refusal
  };
  // The cases give the order of precedence: cancelled wins over an option, even an unknown one,
  // and values win over an option. Answers are trimmed as well, so " a " is stored as "a" and the
  // field value " x " as "x".
  const std::vector<Case> cases = {
      {"option", "live", {.option_id = " a "}, R"(selected {"optionId":"a"})"},
      {"unknown option", "live", {.option_id = "z"}, "unknown selection option \"z\""},
      {"custom not allowed",
       "live",
       {.custom_text = "mine"},
       "selection does not allow custom input"},
      {"nothing", "live", {}, "selection decision requires optionId, customText, or cancelled"},
      {"cancelled beats an unknown option",
       "live",
       {.option_id = "z", .cancelled = true},
       R"(cancelled {"cancelled":true})"},
      {"values beat an option",
       "form",
       {.option_id = "a", .values = json::Parse(R"({"n":" x "})").value()},
       R"(submitted {"values":{"n":"x"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentSelectionModel row = c.card == std::string("form") ? form : LiveCard("p1", "live");
    // A decision is final for its card, so each case seeds a row under its own id, such as
    // "c-option".
    row.id = std::string("c-") + c.name;
    Seed(row);
    auto got = service_->Decide(ctx_, "p1", row.id, c.request);
    if (!got.ok()) {
      EXPECT_EQ(got.error().Message(), c.want);
      EXPECT_TRUE(IsSelectionRefusal(got.error()));
      // A refused decision must leave the card pending, so that the user can still give a valid
      // answer.
      EXPECT_EQ((*service_->Get(ctx_, "p1", row.id))->status, "pending");
      continue;
    }
    auto stored = repository_->GetAgentSelection(ctx_, "p1", row.id);
    PLUVO_ASSERT_OK(stored);
    // Status and stored JSON are joined by a space, as in selected {"optionId":"a"}. The JSON is
    // read from the row, which pins what is saved and not just what is returned.
    EXPECT_EQ(got->status + " " + stored->decision_json, c.want);
    EXPECT_FALSE(got->decided_at.empty());
  }

  auto missing = service_->Decide(ctx_, "p1", "nope", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(repository::IsRecordNotFound(missing.error()));
}

TEST_P(SelectionServiceTest, AnAccountSeesOnlyCardsOfItsOwnSessions) {
  PLUVO_ASSERT_OK(repository::agents::testing::SeedAgentSession(ctx_, *db_, "mine", "p1", "acme"));
  PLUVO_ASSERT_OK(
      repository::agents::testing::SeedAgentSession(ctx_, *db_, "theirs", "p1", "other"));
  Seed(LiveCard("p1", "m1", "mine", 1));
  // A due card in the account's own session: the account listing has to leave it out just as the
  // plain listing does.
  Seed(PendingCard("p1", "m-old", "mine", 0, 30));
  Seed(LiveCard("p1", "t1", "theirs", 2));
  AgentSelectionModel decided = LiveCard("p1", "t-done", "theirs", 3);
  // The unrestricted service returns a finished card unchanged without an error. Using one here
  // shows that the account view checks ownership before it hands anything back.
  decided.status = "selected";
  Seed(decided);

  std::shared_ptr<SelectionStore> acme = service_->ForAccount(" acme ");
  auto listed = acme->ListPending(ctx_, "p1");
  PLUVO_ASSERT_OK(listed);
  EXPECT_THAT(CardIDsOf(*listed), ElementsAre("m1"));
  auto mine = acme->Get(ctx_, "p1", "m1");
  PLUVO_ASSERT_OK(mine);
  EXPECT_TRUE(mine->has_value());
  // A card of another account reads exactly like an unknown id, so the caller cannot learn that it
  // exists.
  auto theirs = acme->Get(ctx_, "p1", "t1");
  PLUVO_ASSERT_OK(theirs);
  EXPECT_FALSE(theirs->has_value());
  auto not_mine = acme->Decide(ctx_, "p1", "t-done", {});
  ASSERT_FALSE(not_mine.ok());
  EXPECT_TRUE(repository::IsRecordNotFound(not_mine.error()));
  // Claims on foreign cards fail as not found, and not with ErrGenerationUseNotAuthorized, for the
  // same reason: the other error would reveal the card.
  EXPECT_TRUE(repository::IsRecordNotFound(
      acme->ClaimGenerationUse(ctx_, "p1", "theirs", "", "t1", "f").error()));
  EXPECT_TRUE(repository::IsRecordNotFound(
      acme->ClaimGenerationUse(ctx_, "p1", "mine", "other-run", "m1", "f").error()))
      << "a card of the account's session but another run";
  EXPECT_TRUE(Is(acme->ClaimGenerationUse(ctx_, "p1", "mine", "", "m1", "f").error(),
                 ErrGenerationUseNotAuthorized))
      << "the account's own card reaches the service's rules";
  // Completing a use takes no session id, so ownership has to be worked out from the card itself.
  EXPECT_TRUE(repository::IsRecordNotFound(
      acme->CompleteGenerationUse(ctx_, "p1", "t1", "f", R"({"version":1})")));
}

// A guard that reports one run status, as the agent application would.
class ReportedRun : public RunDecisionGuard {
 public:
  ReportedRun(std::string status, bool found) : status_(std::move(status)), found_(found) {}
  // The callback runs inside this call and its error is passed on, so the decision is made while
  // the guard still vouches for the run status. Project and run id are ignored, which gives the
  // same report for any run.
  Error WithRunStatus(const Context&, std::string_view, std::string_view,
                      const Callback& callback) const override {
    return callback(status_, found_);
  }

 private:
  std::string status_;
  bool found_;
};

// The padded title and the empty label of option "a" are there for Create to normalise. A timeout
// of 0 asks for the default lifetime.
CreateRequest PlainQuestion(int64_t timeout_seconds = 0) {
  return {.session_id = "s1",
          .run_id = "r1",
          .kind = "pick",
          .title = " Pick ",
          .options = {{"a", "", ""}, {"b", "B", ""}},
          .timeout_seconds = timeout_seconds};
}

// A plan has exactly one generation_settings field and no options. The field sets neither a label
// nor the required flag, so the tests can see Create fill them in.
CreateRequest PlanQuestion() {
  FormField settings;
  settings.id = "plan";
  settings.type = "generation_settings";
  settings.kind = "image";
  GenerationPlanIntent intent{.version = 1, .operation = "create_single"};
  intent.items.push_back({.id = "i1", .kind = "image", .prompt = "a cat"});
  return {.session_id = "s1",
          .run_id = "r1",
          .kind = "generation_plan",
          .title = "Plan",
          .fields = {settings},
          .intent = intent};
}

// The outer key "plan" is the id of the field in PlanQuestion, and the kind repeats the field's
// kind. Change the two together.
const char* kPlanValues =
    R"({"plan":{"kind":"image","routeId":"r","params":{},"referenceAssetIds":[],)"
    R"("promptSupplements":[]}})";

int64_t LifetimeSeconds(const Record& card) {
  // Dividing one duration by another gives a whole number and drops the fraction, so 30.9 seconds
  // count as 30. Both times must be present and parse.
  return ParseRFC3339(card.expires_at).value().Sub(ParseRFC3339(card.created_at).value()) /
         std::chrono::seconds(1);
}

TEST_P(SelectionServiceTest, CreatedCardsAreNormalisedAndLiveThirtyToSixHundredSeconds) {
  // Pairs of requested timeout and resulting lifetime. Zero and negative values take the default
  // of 90 seconds; others are held between 30 and 600, so 10 becomes 30 and 3600 becomes 600.
  for (const auto& [timeout, lifetime] :
       std::vector<std::pair<int64_t, int64_t>>{{0, 90}, {10, 30}, {3600, 600}, {-5, 90}}) {
    SCOPED_TRACE(timeout);
    auto card = service_->Create(ctx_, " p1 ", PlainQuestion(timeout));
    PLUVO_ASSERT_OK(card);
    EXPECT_EQ(LifetimeSeconds(*card), lifetime);
    EXPECT_THAT(card->id, ::testing::MatchesRegex("selection-[0-9a-f]{16}"));
    EXPECT_EQ(card->status, "pending");
    // An option without a label takes its id as the label, hence "a" for the first one.
    EXPECT_EQ(json::MarshalChecked(card->options).value(),
              R"([{"id":"a","label":"a"},{"id":"b","label":"B"}])");
    auto stored = service_->Get(ctx_, "p1", card->id);
    PLUVO_ASSERT_OK(stored);
    EXPECT_EQ((*stored)->title, "Pick");
  }

  CreateRequest untitled = PlainQuestion();
  untitled.title = " ";
  EXPECT_EQ(service_->Create(ctx_, "p1", untitled).error().Message(),
            "selection title is required");
  // This question has neither options nor fields. The plan further down has no options either but
  // is accepted with its field.
  CreateRequest bare = PlainQuestion();
  bare.options.clear();
  EXPECT_EQ(service_->Create(ctx_, "p1", bare).error().Message(),
            "at least one selection option is required");

  CreateRequest mixed = PlanQuestion();
  FormField text;
  text.id = "note";
  text.type = "text";
  mixed.fields.push_back(text);
  auto refused = service_->Create(ctx_, "p1", mixed);
  ASSERT_FALSE(refused.ok());
  // The error can be recognised by its sentinel while its message names the exact rule, so callers
  // need not compare texts.
  EXPECT_TRUE(Is(refused.error(), ErrInvalidGenerationPlanForm));
  EXPECT_EQ(refused.error().Message(),
            "invalid generation_plan form: generation plans require exactly one "
            "generation_settings field and cannot mix other fields");
  // A blank field id in a plan is reported under the same prefix as a wrong form.
  CreateRequest bad_field = PlanQuestion();
  bad_field.fields[0].id = " ";
  EXPECT_EQ(service_->Create(ctx_, "p1", bad_field).error().Message(),
            "invalid generation_plan form: form field id is required");

  // The expected JSON shows the label taken from the field id and required set to true, neither of
  // which was in the request.
  auto plan = service_->Create(ctx_, "p1", PlanQuestion());
  PLUVO_ASSERT_OK(plan);
  const std::string shown = json::MarshalChecked(*plan).value();
  EXPECT_THAT(shown, ::testing::HasSubstr(
                         R"("options":[],"fields":[{"id":"plan","label":"plan",)"
                         R"("type":"generation_settings","kind":"image","required":true}],)"
                         R"("intent":{"version":1,"operation":"create_single","items":[{"id":"i1",)"
                         R"("kind":"image","prompt":"a cat"}]},"allowCustom":false)"));
  auto listed = service_->ListPending(ctx_, "p1");
  PLUVO_ASSERT_OK(listed);
  // Four cards come from the loop and one is the plan. The refused requests in between must not
  // have left a row behind.
  EXPECT_EQ(listed->size(), 5u);
}

TEST_P(SelectionServiceTest, AListingSkipsARowThatDoesNotDecode) {
  Seed(LiveCard("p1", "good", "", 0));
  // The broken row is created between two good ones, so the listing has to go on after the failure
  // and not merely return what came before it.
  AgentSelectionModel broken = LiveCard("p1", "broken", "", 1);
  broken.options_json = "{not json";
  Seed(broken);
  Seed(LiveCard("p1", "later", "", 2));
  auto listed = service_->ListPending(ctx_, "p1");
  PLUVO_ASSERT_OK(listed);
  EXPECT_THAT(CardIDsOf(*listed), ElementsAre("good", "later"));
  // Read through the repository, which hands out the options as raw text and so does not trip over
  // the bad JSON.
  auto left = repository_->GetAgentSelection(ctx_, "p1", "broken");
  PLUVO_ASSERT_OK(left);
  EXPECT_EQ(left->status, "pending") << "the bad row stays as it was";
}

TEST_P(SelectionServiceTest, ARepeatedQuestionReusesARecentCardOfTheRun) {
  // Spelled differently from PlainQuestion on purpose: padded run and option ids, a trimmed title
  // and an explicit label "a". The match has to compare normalised values.
  const ReuseRequest again{.session_id = "s1",
                           .run_id = " r1 ",
                           .kind = "pick",
                           .title = "Pick",
                           .options = {{" a ", "a", ""}, {"b", "B", ""}}};
  auto none = service_->FindReusable(ctx_, "p1", again);
  PLUVO_ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());

  auto card = service_->Create(ctx_, "p1", PlainQuestion());
  PLUVO_ASSERT_OK(card);
  auto pending = service_->FindReusable(ctx_, "p1", again);
  PLUVO_ASSERT_OK(pending);
  ASSERT_TRUE(pending->has_value());
  EXPECT_EQ((*pending)->id, card->id);
  // Whether custom text is allowed is part of the question, so a difference there alone prevents
  // reuse.
  ReuseRequest other = again;
  other.allow_custom = true;
  EXPECT_FALSE(service_->FindReusable(ctx_, "p1", other)->has_value());
  // Reuse is tied to a run. Without a run id nothing is found, even though a matching card is
  // pending.
  ReuseRequest no_run = again;
  no_run.run_id = "";
  EXPECT_FALSE(service_->FindReusable(ctx_, "p1", no_run)->has_value());

  struct Case {
    int decided_seconds_ago;
    bool claimed;
    bool reused;
  };
  // A card decided 119 seconds ago is still offered and one decided 122 seconds ago is not, so the
  // time limit lies between them. A claimed card is not offered even 5 seconds after its decision.
  for (const Case& c :
       std::vector<Case>{{119, false, true}, {122, false, false}, {5, true, false}}) {
    SCOPED_TRACE(c.decided_seconds_ago);
    // Finishes cards still pending from before. Otherwise such a card could be found in place of
    // the one this case creates.
    PLUVO_ASSERT_OK(service_->ExpirePendingByRun(ctx_, "p1", "r1"));
    auto next = service_->Create(ctx_, "p1", PlainQuestion());
    PLUVO_ASSERT_OK(next);
    const Time decided = Time::Now().Add(-std::chrono::seconds(c.decided_seconds_ago));
    // Decide has no parameter for the time of the decision, so the repository is used to place it
    // in the past.
    PLUVO_ASSERT_OK(repository_->DecidePendingAgentSelection(
        ctx_, "p1", next->id, "selected", Time::Now(), FormatRFC3339Nano(decided),
        R"({"optionId":"a"})"));
    if (c.claimed) {
      PLUVO_ASSERT_OK(db_->Exec(ctx_,
                                "UPDATE agent_selections SET generation_claim_fingerprint = 'f' "
                                "WHERE id = ?",
                                next->id));
    }
    auto found = service_->FindReusable(ctx_, "p1", again);
    PLUVO_ASSERT_OK(found);
    // Ids are compared because the card of an earlier round may still be recent enough to be
    // found. Finding that one does not count as reuse of this round's card.
    EXPECT_EQ(found->has_value() && (*found)->id == next->id, c.reused);
  }
}

TEST_P(SelectionServiceTest, ADecisionCountsOnlyWhileTheGuardReportsTheRunLive) {
  struct Case {
    const char* status;
    bool found;
    std::string want;
  };
  // Only "running" lets the answer through. A cancelled run cancels the card, and a finished,
  // unknown or unrecognised one expires it. Decide reports success in all five cases, so callers
  // must look at the status. "expired " ends in a space because no decision is stored.
  const std::vector<Case> cases = {
      {"running", true, R"(selected {"optionId":"a"})"},
      {"completed", true, "expired "},
      {"cancelled", true, R"(cancelled {"cancelled":true})"},
      {"", false, "expired "},
      {"paused", true, "expired "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    service_->SetRunDecisionGuard(std::make_shared<ReportedRun>(c.status, c.found));
    // A new card per case, because the previous one has reached its final status.
    auto card = service_->Create(ctx_, "p1", PlainQuestion());
    PLUVO_ASSERT_OK(card);
    auto got = service_->Decide(ctx_, "p1", card->id, {.option_id = "a"});
    PLUVO_ASSERT_OK(got);
    auto stored = repository_->GetAgentSelection(ctx_, "p1", card->id);
    PLUVO_ASSERT_OK(stored);
    EXPECT_EQ(got->status + " " + stored->decision_json, c.want);
  }

  class FailingGuard : public RunDecisionGuard {
    Error WithRunStatus(const Context&, std::string_view, std::string_view,
                        const Callback&) const override {
      // Returns without running the callback, so no decision is made, and Decide passes the error
      // on with its own prefix.
      return Error("coordinator unavailable");
    }
  };
  service_->SetRunDecisionGuard(std::make_shared<FailingGuard>());
  auto card = service_->Create(ctx_, "p1", PlainQuestion());
  PLUVO_ASSERT_OK(card);
  auto failed = service_->Decide(ctx_, "p1", card->id, {.option_id = "a"});
  EXPECT_EQ(failed.error().Message(),
            "checking agent run before deciding selection: coordinator unavailable");
  // The failing guard is still installed, so success here proves that it is not consulted for a
  // card without a run.
  CreateRequest runless = PlainQuestion();
  runless.run_id = "";
  auto free = service_->Create(ctx_, "p1", runless);
  PLUVO_ASSERT_OK(free);
  EXPECT_EQ(service_->Decide(ctx_, "p1", free->id, {.option_id = "b"})->status, "selected")
      << "a card without a run is decided without asking";
}

TEST_P(SelectionServiceTest, AWaitReturnsTheAnswerAndOnlyEverShortensTheCardsLife) {
  auto answered = service_->Create(ctx_, "p1", PlainQuestion(600));
  PLUVO_ASSERT_OK(answered);
  // The card starts with 600 seconds, so a lifetime of 90 or less can only come from the wait
  // below. Polling for it makes sure the answer arrives while the wait is under way.
  std::jthread user([&] {
    ASSERT_TRUE(testsupport::Eventually([&] {
      auto row = repository_->GetAgentSelection(ctx_, "p1", answered->id);
      return row.ok() && row->expires_at && LifetimeSeconds(*RecordFromModel(*row)) <= 90;
    })) << "a wait of 0 s limits the card to 90 s";
    PLUVO_ASSERT_OK(service_->Decide(ctx_, "p1", answered->id, {.option_id = "b"}));
  });
  auto got = service_->WaitForSelection(ctx_, "p1", answered->id, std::chrono::seconds(0),
                                        std::chrono::milliseconds(5));
  user.join();
  PLUVO_ASSERT_OK(got);
  EXPECT_EQ(got->status, "selected");

  auto short_lived = service_->Create(ctx_, "p1", PlainQuestion(30));
  PLUVO_ASSERT_OK(short_lived);
  // The context ends after 50 ms, long before the card's 30 seconds or the requested 600. Running
  // into this deadline yields an expired card and no error.
  auto [soon, release] = WithTimeout(ctx_, std::chrono::milliseconds(50));
  auto timed_out = service_->WaitForSelection(soon, "p1", short_lived->id,
                                              std::chrono::seconds(600), std::chrono::seconds(1));
  PLUVO_ASSERT_OK(timed_out);
  EXPECT_EQ(timed_out->status, "expired");
  EXPECT_FALSE(timed_out->decision.has_value());
  EXPECT_LE(LifetimeSeconds(*timed_out), 30) << "the wait never lengthened the card's life";

  auto abandoned = service_->Create(ctx_, "p1", PlainQuestion());
  PLUVO_ASSERT_OK(abandoned);
  auto [caller, cancel] = WithCancel(ctx_);
  // The thread holds its own copy of cancel. It calls it once the 30-second wait has cut the
  // card's 90 seconds, so the cancellation hits a wait that has begun.
  std::jthread canceller([&, cancel = cancel] {
    ASSERT_TRUE(testsupport::Eventually([&] {
      auto row = repository_->GetAgentSelection(ctx_, "p1", abandoned->id);
      return row.ok() && LifetimeSeconds(*RecordFromModel(*row)) < 90;
    }));
    cancel();
  });
  auto cancelled = service_->WaitForSelection(caller, "p1", abandoned->id, std::chrono::seconds(30),
                                              std::chrono::seconds(1));
  canceller.join();
  ASSERT_FALSE(cancelled.ok());
  // Unlike a passed deadline, an explicit cancel comes back as an error.
  EXPECT_TRUE(Is(cancelled.error(), ErrCanceled()));
  // Uses ctx_, since the caller context is cancelled by now. The card is cancelled with an empty
  // decision, whereas cancelling by run stores {"cancelled":true}.
  auto row = repository_->GetAgentSelection(ctx_, "p1", abandoned->id);
  PLUVO_ASSERT_OK(row);
  EXPECT_EQ(row->status + "|" + row->decision_json, "cancelled|");
}

TEST_P(SelectionServiceTest, ARunsEndFinishesItsPendingCards) {
  // A blank run id is refused and not taken to mean the cards that have no run.
  EXPECT_EQ(service_->CancelPendingByRun(ctx_, "p1", " ").error().Message(),
            "selection run id is required");
  PLUVO_ASSERT_OK(service_->Create(ctx_, "p1", PlainQuestion()));
  // Create does not look for an equal card, so the same question twice gives two cards, and the
  // cancel below counts 2.
  PLUVO_ASSERT_OK(service_->Create(ctx_, "p1", PlainQuestion()));
  EXPECT_THAT(service_->CancelPendingByRun(ctx_, "p1", "r1"), testsupport::IsOkAndHolds(2));
  // Cards that are already cancelled are left alone: nothing is pending any more, so the count is
  // 0 and the status checked below stays cancelled.
  EXPECT_THAT(service_->ExpirePendingByRun(ctx_, "p1", "r1"), testsupport::IsOkAndHolds(0));
  auto run = repository_->ListAgentSelectionsByRun(ctx_, "p1", "r1", 0);
  PLUVO_ASSERT_OK(run);
  for (const AgentSelectionModel& row : *run) {
    EXPECT_EQ(row.status + " " + row.decision_json, R"(cancelled {"cancelled":true})");
  }
}

TEST_P(SelectionServiceTest, AGenerationPlanIsUsedOnceAcrossTwoServiceInstances) {
  auto plan = service_->Create(ctx_, "p1", PlanQuestion());
  PLUVO_ASSERT_OK(plan);
  EXPECT_TRUE(Is(service_->ClaimGenerationUse(ctx_, "p1", "s1", "r1", plan->id, "f1").error(),
                 ErrGenerationUseNotAuthorized))
      << "a pending plan authorises nothing";
  auto submitted =
      service_->Decide(ctx_, "p1", plan->id, {.values = json::Parse(kPlanValues).value()});
  PLUVO_ASSERT_OK(submitted);
  ASSERT_EQ(submitted->status, "submitted");

  // The second service has its own repository object and shares nothing but the database with the
  // first. The single claim must therefore hold in the stored row; a lock inside one service would
  // not be enough.
  auto other =
      NewService(std::make_shared<repository::agents::AgentSelectionRepository>(db_), Error());
  std::vector<std::string> statuses(2);
  {
    // Each thread writes its own slot of a vector that does not grow, so no lock is needed. Both
    // threads are joined at the end of the block, before the slots are read.
    std::jthread first([&] {
      statuses[0] = service_->ClaimGenerationUse(ctx_, "p1", "s1", "r1", plan->id, "f1")->status;
    });
    std::jthread second([&] {
      // The padded fingerprint must count as equal to "f1". If it were not trimmed, the status
      // would be "conflict", as for "f2" below.
      statuses[1] = other->ClaimGenerationUse(ctx_, "p1", "s1", "r1", plan->id, " f1 ")->status;
    });
  }
  // Either thread may win, so the order is left open; what counts is that exactly one gets
  // "claimed".
  EXPECT_THAT(statuses, ::testing::UnorderedElementsAre("claimed", "in_progress_or_unknown"));

  const std::string head = R"({"version":1,"pad":")", tail = R"("})";
  // Well-formed JSON padded to 1048577 bytes, one more than the limit, so size is the sole reason
  // to refuse it. The claim stays open after the refusal, as the later completion shows.
  const std::string too_big = head + std::string(1048577 - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(too_big.size(), 1048577u);
  Error refused = service_->CompleteGenerationUse(ctx_, "p1", plan->id, "f1", too_big);
  EXPECT_TRUE(Is(refused, ErrInvalidGenerationOutcome));
  EXPECT_EQ(refused.Message(),
            "invalid generation outcome: encoded size 1048577 exceeds 1048576 bytes");
  EXPECT_EQ(
      service_->CompleteGenerationUse(ctx_, "p1", plan->id, "f1", R"({"version":2})").Message(),
      "invalid generation outcome: unsupported version 2");
  // Either instance may complete the claim, whichever made it. The spaces in the JSON are removed
  // for storage, so the compact text in the next call counts as the same outcome.
  PLUVO_ASSERT_OK(other->CompleteGenerationUse(ctx_, "p1", plan->id, "f1",
                                               R"( { "version" : 1, "a" : [1] } )"));
  PLUVO_EXPECT_OK(
      service_->CompleteGenerationUse(ctx_, "p1", plan->id, "f1", R"({"version":1,"a":[1]})"))
      << "the same completion again";
  // Once an outcome is stored, a different one is a conflict and does not replace it.
  EXPECT_TRUE(Is(service_->CompleteGenerationUse(ctx_, "p1", plan->id, "f1", R"({"version":1})"),
                 ErrGenerationUseConflict));

  auto replay = other->ClaimGenerationUse(ctx_, "p1", "s1", "r1", plan->id, "f1");
  PLUVO_ASSERT_OK(replay);
  EXPECT_EQ(replay->status + " " + replay->outcome, R"(replay {"version":1,"a":[1]})");
  // A wrong fingerprint is a normal result with status "conflict", while a wrong run id below is
  // an error. Callers have to check both.
  EXPECT_EQ(service_->ClaimGenerationUse(ctx_, "p1", "s1", "r1", plan->id, "f2")->status,
            "conflict");
  EXPECT_TRUE(Is(service_->ClaimGenerationUse(ctx_, "p1", "s1", "r2", plan->id, "f1").error(),
                 ErrGenerationUseNotAuthorized));
  auto reuse = service_->FindReusable(ctx_, "p1",
                                      {.session_id = "s1",
                                       .run_id = "r1",
                                       .kind = "generation_plan",
                                       .title = "Plan",
                                       .fields = PlanQuestion().fields,
                                       .intent = PlanQuestion().intent});
  PLUVO_ASSERT_OK(reuse);
  EXPECT_FALSE(reuse->has_value()) << "a used plan is never offered again";
}

TEST_P(SelectionServiceTest, AConfirmedActionIsFoundAgainClaimedOnceAndReplayed) {
  CreateRequest confirm = PlainQuestion();
  confirm.kind = "prompt_pack_change";
  confirm.options = {{"apply", "Apply", ""}, {"reject", "Reject", ""}};
  // The fingerprint ties the confirmation to one particular action and has to be repeated when the
  // action is claimed.
  confirm.action_fingerprint = "fa";
  auto first = service_->EnsureActionConfirmation(ctx_, "", confirm);
  PLUVO_ASSERT_OK(first);
  // The second part of the pair says whether a new card was made: true at first, then false with
  // the same id when the question is asked again.
  EXPECT_TRUE(first->second);
  auto again = service_->EnsureActionConfirmation(ctx_, "", confirm);
  PLUVO_ASSERT_OK(again);
  EXPECT_FALSE(again->second);
  EXPECT_EQ(again->first.id, first->first.id);
  const std::string id = first->first.id;

  // Everything but the fingerprint is fixed, and each call is a real claim that changes the stored
  // state, so the order of the checks below matters.
  auto claim = [&](std::string_view fingerprint) {
    return service_->ClaimActionUse(ctx_, "", "s1", "r1", id, "prompt_pack_change", fingerprint);
  };
  EXPECT_TRUE(Is(claim("fa").error(), ErrActionUseNotAuthorized)) << "not yet confirmed";
  PLUVO_ASSERT_OK(service_->Decide(ctx_, "", id, {.option_id = "apply"}));
  EXPECT_TRUE(Is(claim("other").error(), ErrActionUseNotAuthorized));
  EXPECT_EQ(claim("fa")->status, "claimed") << "the global scope can claim an action";
  EXPECT_EQ(claim("fa")->status, "in_progress_or_unknown");
  // "null" parses as JSON but has no version, so it is refused, and the claim can still be
  // completed afterwards.
  EXPECT_EQ(service_->CompleteActionUse(ctx_, "", id, "fa", "null").Message(),
            "invalid action outcome: version must be 1");
  PLUVO_ASSERT_OK(service_->CompleteActionUse(ctx_, "", id, "fa", R"({"version":1,"ok":true})"));
  // After completion the same claim hands back the stored outcome, so a retry can answer without
  // repeating the action.
  EXPECT_EQ(claim("fa")->outcome, R"({"version":1,"ok":true})");

  CreateRequest rejected = confirm;
  rejected.action_fingerprint = "fr";
  auto card = service_->EnsureActionConfirmation(ctx_, "", rejected);
  PLUVO_ASSERT_OK(card);
  // Choosing "reject" answers the card too, but it must not authorise the action: the claim
  // depends on the chosen option and not just on the card being decided.
  PLUVO_ASSERT_OK(service_->Decide(ctx_, "", card->first.id, {.option_id = "reject"}));
  EXPECT_TRUE(
      Is(service_->ClaimActionUse(ctx_, "", "s1", "r1", card->first.id, "prompt_pack_change", "fr")
             .error(),
         ErrActionUseNotAuthorized));
}

TEST(SelectionWaitDurationTest, OverlappingAndTouchingWaitsCountOnce) {
  auto at = [](int s) { return Time::FromUnix(1000 + s); };
  struct Case {
    std::vector<WaitInterval> intervals;
    int start, end;
    int64_t want;
  };
  // The first pair merges to 0..20 and is cut at 15. The second touches at 5 and gives 8 without a
  // gap. The third is unsorted and clipped at both ends: 1..2 gives 1 second and 20..25 gives 5,
  // so 6.
  const std::vector<Case> cases = {
      {{{at(0), at(10)}, {at(5), at(20)}}, 0, 15, 15},
      {{{at(0), at(5)}, {at(5), at(8)}}, 0, 100, 8},
      {{{at(20), at(30)}, {at(0), at(2)}}, 1, 25, 6},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WaitDuration(c.intervals, at(c.start), at(c.end)), std::chrono::seconds(c.want));
  }
}

// Runs the TEST_P cases once per entry of kEngines. The duration test above needs no database and
// runs just once.
INSTANTIATE_TEST_SUITE_P(Engines, SelectionServiceTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::service::selections
