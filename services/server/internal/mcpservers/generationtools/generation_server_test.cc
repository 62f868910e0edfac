// The generation server's confirmation contract over real selection cards (SQLite and the
// PostgreSQL test server) and a recording generation service: what needs a card, which calls a
// card authorises, the once-only claim and the replayed outcomes.
#include "services/server/internal/mcpservers/generationtools/generation_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/one_shot.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/generationrecords/errors.h"
#include "services/server/internal/repository/agents/repositories.h"
#include "services/server/internal/repository/generationstore/generation_test_support.h"

namespace pluvo::mcpservers::generationtools {
namespace {

namespace dg = domain::generationrecords;
namespace sel = service::selections;
using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;
using ::testing::HasSubstr;

// Answers each request with a task of its own, or with the configured failure.
class RecordingGeneration : public GenerationService {
 public:
  // Appends the request before it looks at the configured failure, so batch_calls() counts the
  // batches that were refused as well as those that were accepted.
  Result<dg::GenerationBatchResponse> CreateGenerationBatch(
      const Context&, dg::GenerationBatchRequest batch) const override {
    // Held to the end of the call, because the answer's id is taken from the length of the list
    // that was just extended.
    std::lock_guard lock(mu_);
    batches_.push_back(batch);
    // An Error converts to true only when it holds a failure; the default-constructed one lets the
    // request through.
    if (fail_) return fail_;
    dg::GenerationBatchResponse out{.id = "generation-batch-" + std::to_string(batches_.size()),
                                    .status = "submitted",
                                    .total = static_cast<int64_t>(batch.items.size())};
    for (size_t i = 0; i < batch.items.size(); ++i) {
      // Each answer keeps its request's id and position: items "one" and "two" come back with
      // index 0 and 1 and the tasks task-0 and task-1.
      out.items.push_back({.id = batch.items[i].id,
                           .index = static_cast<int64_t>(i),
                           .task_id = "task-" + std::to_string(i),
                           .status = "submitted"});
    }
    out.accepted = out.total;
    return out;
  }
  // Numbers its answers by submissions so far: the first is task-1, the next task-2. A request
  // that was wrongly submitted twice would therefore show in the id as well as in messages().
  Result<dg::GenerationMessageResponse> CreateGenerationMessage(
      const Context&, dg::GenerationMessageRequest message) const override {
    std::lock_guard lock(mu_);
    // Recorded ahead of the failure check, so a test can prove that a failing request reached the
    // service exactly once.
    messages_.push_back(message);
    if (fail_) return fail_;
    return dg::GenerationMessageResponse{.id = "task-" + std::to_string(messages_.size()),
                                         .role = "assistant",
                                         .status = "submitted",
                                         .message = "queued"};
  }
  // Sets the answer of the requests that follow; passing an empty Error() makes the service
  // succeed again.
  void Fail(Error err) { fail_ = std::move(err); }
  // Returns a copy made under the lock, so a list that a test keeps does not change with later
  // submissions. An element read straight from the call, as in messages()[0], lives only until the
  // end of that full expression.
  std::vector<dg::GenerationMessageRequest> messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }
  size_t batch_calls() const {
    std::lock_guard lock(mu_);
    return batches_.size();
  }

 private:
  // The service interface is const, so everything a call changes, this lock included, has to be
  // mutable.
  mutable std::mutex mu_;
  mutable std::vector<dg::GenerationMessageRequest> messages_;
  mutable std::vector<dg::GenerationBatchRequest> batches_;
  Error fail_;
};

// A card store that reads and claims through the service but cannot store outcomes.
class LosingStore : public GenerationSelectionStore, public GenerationSelectionAuthorizationStore {
 public:
  explicit LosingStore(std::shared_ptr<const sel::Service> s) : s_(std::move(s)) {}
  Result<std::optional<sel::Record>> Get(const Context& ctx, std::string_view p,
                                         std::string_view id) const override {
    return s_->Get(ctx, p, id);
  }
  // Forwards to the real service, so the claim is truly recorded on the card and a later call
  // finds it taken.
  Result<sel::UseClaimResult> ClaimGenerationUse(const Context& ctx, std::string_view p,
                                                 std::string_view s, std::string_view r,
                                                 std::string_view id,
                                                 std::string_view f) const override {
    return s_->ClaimGenerationUse(ctx, p, s, r, id, f);
  }
  // Fails whatever it is given. The claim made just before stays on the card without an outcome,
  // which is the state the server must treat as unknown.
  Error CompleteGenerationUse(const Context&, std::string_view, std::string_view, std::string_view,
                              std::string_view) const override {
    return Error("disk full");
  }

 private:
  std::shared_ptr<const sel::Service> s_;
};

// Reads only.
class ReadingStore : public GenerationSelectionStore {
 public:
  explicit ReadingStore(std::shared_ptr<const sel::Service> s) : s_(std::move(s)) {}
  // The class implements the reading interface alone, so the server has no way to claim a card
  // through it, although the cards it returns are real and submitted.
  Result<std::optional<sel::Record>> Get(const Context& ctx, std::string_view p,
                                         std::string_view id) const override {
    return s_->Get(ctx, p, id);
  }

 private:
  std::shared_ptr<const sel::Service> s_;
};

// What the user submits for the field with id "plan". Asset a1 is chosen here, while a card's
// intent may add assets of its own. The parameter size is a string and n a number, and a matching
// call has to use the same types.
constexpr char kPlanValues[] =
    R"({"plan":{"kind":"image","routeId":"fake.route","params":{"size":"1024","n":2},)"
    R"("referenceAssetIds":["a1"],"promptSupplements":[{"referenceId":"sup1",)"
    R"("referenceName":"Style","referencePrompt":"ink wash"}]}})";

// The settings field that a generation_plan card needs. Its id must stay equal to the top-level
// key of kPlanValues, since submitted values are looked up by field id.
sel::FormField SettingsField(std::string kind = "image") {
  sel::FormField field;
  field.id = "plan";
  field.label = "Settings";
  field.type = "generation_settings";
  field.kind = std::move(kind);
  return field;
}

// Runs against real selection cards in the database of the current engine, with a recording
// service in place of the generation service. Servers built within one test share both, so
// anything one server remembers for another has to be on the card.
class GenerationMCPServerTest
    : public repository::generationstore::testing::GenerationDatabaseTest {
 protected:
  void SetUp() override {
    GenerationDatabaseTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    AddProject("p1");
    selections_ = sel::NewService(
        std::make_shared<repository::agents::AgentSelectionRepository>(db_), Error());
    service_ = std::make_shared<RecordingGeneration>();
  }

  // A submitted plan card of run r1 in session s1.
  std::string SubmittedCard(sel::GenerationPlanIntent intent, std::string values = kPlanValues,
                            std::vector<sel::GenerationReferenceSnapshot> references = {}) {
    // Builds the card in two steps, as in real use: it is created pending and becomes submitted
    // only through the decision below.
    auto card = selections_->Create(ctx_, "p1",
                                    {.session_id = "s1",
                                     .run_id = "r1",
                                     .kind = "generation_plan",
                                     .title = "Plan",
                                     .fields = {SettingsField()},
                                     .intent = std::move(intent)});
    // EXPECT rather than ASSERT, because the fatal form returns without a value and cannot be used
    // in a function that returns a string. The early return then keeps the missing card from being
    // read.
    EXPECT_TRUE(card.ok()) << card.error().Message();
    if (!card.ok()) return "";
    // Values without the cancelled flag make the decision a submission. The reference snapshots
    // are stored along with it.
    auto decided = selections_->Decide(
        ctx_, "p1", card->id,
        {.values = json::Parse(values).value(), .generation_references = std::move(references)});
    EXPECT_TRUE(decided.ok()) << decided.error().Message();
    return card->id;
  }
  // Creates a new card on every call, so a test can use up one and still get an unclaimed one. The
  // confirmed request joins asset a1 from the settings with a2 from the item, in that order.
  std::string SingleCard() {
    sel::GenerationPlanIntent intent{.version = 1, .operation = "create_single"};
    intent.items.push_back(
        {.id = "i1", .kind = "image", .prompt = "a cat", .reference_asset_ids = {"a2"}});
    // The snapshot is tied to the intent's item by item_id. Its URL becomes part of the confirmed
    // request even though the agent's call does not mention it.
    return SubmittedCard(intent, kPlanValues,
                         {{.item_id = "i1", .reference_urls = {"https://example.com/ref.png"}}});
  }
  // The call that matches SingleCard, the user's snapshot left out.
  GenerationMessageInput Matching(const std::string& card) {
    // Asset order counts: the settings' a1 stands before the item's a2. Tests start from this
    // input and change one thing at a time, so a refusal has a single cause. The batch test passes
    // an empty card id, since a child request may not carry a confirmation.
    GenerationMessageInput in{.confirmation_selection_id = card,
                              .kind = "image",
                              .route_id = "fake.route",
                              .prompt = "a cat",
                              .reference_asset_ids = {"a1", "a2"}};
    in.prompt_supplements = {
        {.reference_id = "sup1", .reference_name = "Style", .reference_prompt = "ink wash"}};
    // Parsed from JSON so that the values have the card's types: the string "1024" and the number
    // 2.
    in.params = {{"size", json::Parse(R"("1024")").value()}, {"n", json::Parse("2").value()}};
    return in;
  }

  // Takes service_ as it is at the time of the call, so a test that replaces the service must do
  // so before it builds its server. An empty session or run stands for a caller without agent
  // context.
  BuiltGenerationServer Server(std::shared_ptr<const GenerationSelectionStore> store,
                               std::string project = "p1", std::string session = "s1",
                               std::string run = "r1", std::string mode = "agent") {
    auto built = NewGenerationServer("/ws", project, service_, mode, session, run, std::move(store),
                                     "memory");
    EXPECT_TRUE(built.ok()) << built.error().Message();
    return built.ok() ? *built : BuiltGenerationServer{};
  }
  // Gives a new server instance each time over the same cards, which is how the tests imitate a
  // retry that reaches a different server.
  BuiltGenerationServer Server() { return Server(SelectionStoreOf(selections_)); }

  // Reduces a call to one comparable string: "ok", or the full text the agent would see. The
  // project argument is empty, so the project has to come from the input or from the server's own
  // scope.
  std::string Refusal(const BuiltGenerationServer& s, GenerationMessageInput in) {
    auto out = s.generation->CreateGenerationMessage(ctx_, "", std::move(in));
    return out.ok() ? "ok" : out.error().Message();
  }

  std::shared_ptr<sel::Service> selections_;
  std::shared_ptr<RecordingGeneration> service_;
};

// Follows one card through refused calls, the first accepted call and its retries. The order
// matters: the mismatching calls come first, and the later success on the same card shows that a
// refused call does not use the card up.
TEST_P(GenerationMCPServerTest, AConfirmedRequestIsSubmittedOnceAndRetriesGetTheFirstAnswer) {
  const std::string card = SingleCard();
  BuiltGenerationServer s = Server();

  // The card confirms no model, so naming one is already a different request, although everything
  // else agrees.
  GenerationMessageInput with_model = Matching(card);
  with_model.model = "gpt-image";
  EXPECT_EQ(Refusal(s, with_model),
            "GENERATION_CONFIRMATION_MISMATCH: generation request does not exactly match the "
            "confirmed prompt, target, references, and settings");
  // The confirmed assets are a1 and a2; a third one that the user never saw must be refused.
  GenerationMessageInput unconfirmed_asset = Matching(card);
  unconfirmed_asset.reference_asset_ids.push_back("a9");
  EXPECT_THAT(Refusal(s, unconfirmed_asset), HasSubstr("GENERATION_CONFIRMATION_MISMATCH"));
  EXPECT_TRUE(service_->messages().empty()) << "a refused call submits nothing";

  auto first = s.generation->CreateGenerationMessage(ctx_, "", Matching(card));
  PLUVO_ASSERT_OK(first);
  EXPECT_EQ(first->id, "task-1");
  auto again = s.generation->CreateGenerationMessage(ctx_, "", Matching(card));
  PLUVO_ASSERT_OK(again);
  // Compares the whole output, not only the id, because the retry is rebuilt from the outcome
  // stored on the card.
  EXPECT_EQ(*again, *first);
  // Another server instance, as a retry over HTTP gets, replays too.
  auto other = Server().generation->CreateGenerationMessage(ctx_, "p1", Matching(card));
  PLUVO_ASSERT_OK(other);
  EXPECT_EQ(other->id, "task-1");

  // Three successful calls were made, and a single request may have reached the service.
  const std::vector<dg::GenerationMessageRequest> sent = service_->messages();
  ASSERT_EQ(sent.size(), 1u);
  // The request comes from the card: the snapshot's URL the agent left out is in it.
  EXPECT_EQ(sent[0].project_id, "p1");
  EXPECT_EQ(sent[0].route_id, "fake.route");
  EXPECT_EQ(sent[0].prompt, "a cat");
  // Shows the merge order: assets from the submitted settings first, then those of the intent's
  // item.
  EXPECT_THAT(sent[0].reference_asset_ids, ::testing::ElementsAre("a1", "a2"));
  EXPECT_THAT(sent[0].reference_urls, ::testing::ElementsAre("https://example.com/ref.png"));
  ASSERT_EQ(sent[0].prompt_supplements.size(), 1u);
  EXPECT_EQ(sent[0].prompt_supplements[0].reference_prompt, "ink wash");
  // Keys are sorted before comparing, so the check does not depend on the order in which the
  // parameters are held.
  EXPECT_EQ(json::MarshalChecked(sent[0].params, json::kSortKeys).value(),
            R"({"n":2,"size":"1024"})");

  // A card held under another request's fingerprint.
  const std::string taken = SingleCard();
  // Claims the card directly under the fingerprint "other", which cannot equal the SHA-256
  // fingerprint the server computes for the call below.
  PLUVO_ASSERT_OK(selections_->ClaimGenerationUse(ctx_, "p1", "s1", "r1", taken, "other"));
  EXPECT_EQ(Refusal(s, Matching(taken)),
            "GENERATION_CONFIRMATION_CONSUMED: this confirmation has already been consumed by "
            "another generation request");
}

// Holds each message until released, so that a second call arrives while the first runs.
class HeldGeneration : public RecordingGeneration {
 public:
  // Recording happens only after the release, so messages() stays empty while a request is held.
  Result<dg::GenerationMessageResponse> CreateGenerationMessage(
      const Context& ctx, dg::GenerationMessageRequest message) const override {
    // Must fire before the wait: the test releases the request only after it has seen it enter, so
    // the other order would leave both sides waiting for each other.
    entered_.Fire();
    release_.Wait();
    return RecordingGeneration::CreateGenerationMessage(ctx, std::move(message));
  }
  // Returns once a request is inside the service. By then the server has already claimed the card,
  // because it claims before it submits.
  void AwaitEntered() const { entered_.Wait(); }
  void Release() const { release_.Fire(); }

 private:
  mutable OneShot entered_;
  mutable OneShot release_;
};

TEST_P(GenerationMCPServerTest, ACallWhileTheConfirmedRequestRunsIsNeverSubmittedAgain) {
  const std::string card = SingleCard();
  auto held = std::make_shared<HeldGeneration>();
  // Swapped in before Server() is called, since a server keeps the service pointer it was built
  // with.
  service_ = held;
  BuiltGenerationServer s = Server();
  // Starts as an error, so the test fails rather than passes if the thread never stores a result.
  Result<GenerationMessageOutput> first = Error("not run");
  {
    // The jthread joins at the end of this block, so first is complete before it is read below.
    std::jthread running(
        [&] { first = s.generation->CreateGenerationMessage(ctx_, "", Matching(card)); });
    held->AwaitEntered();
    // An identical request on another server finds the claim but no outcome yet. It can neither
    // replay nor submit, so it is refused and does not wait.
    EXPECT_EQ(Refusal(Server(), Matching(card)),
              "GENERATION_CONFIRMATION_OUTCOME_UNKNOWN: this confirmed generation was already "
              "submitted and its outcome is still processing or unknown");
    // Has to come before the block ends; otherwise the join would wait for a request that nobody
    // releases.
    held->Release();
  }
  PLUVO_ASSERT_OK(first);
  EXPECT_EQ(held->messages().size(), 1u);
  EXPECT_EQ(Refusal(Server(), Matching(card)), "ok") << "answered from the stored outcome";
  EXPECT_EQ(held->messages().size(), 1u);
}

TEST_P(GenerationMCPServerTest, AFailedConfirmedRequestReplaysTheSameFailure) {
  const std::string card = SingleCard();
  BuiltGenerationServer s = Server();
  // The inner text stands for wording that must not reach the agent; only the timeout kind may
  // show, as "timed out".
  service_->Fail(dg::WrapError(dg::kErrorKindTimeout, Error("provider said: secret detail")));
  const std::string want =
      "GENERATION_EXECUTION_FAILED: create generation message failed: timed out";
  EXPECT_EQ(Refusal(s, Matching(card)), want);
  // With the failure cleared, a new submission would succeed. Getting the old refusal again
  // therefore proves that it was read from the card.
  service_->Fail(Error());
  EXPECT_EQ(Refusal(s, Matching(card)), want) << "the recorded outcome, not a second attempt";
  EXPECT_EQ(service_->messages().size(), 1u);
}

// Covers the gap between submitting and storing the outcome. The request did reach the service, so
// the server must prefer an unknown outcome to a possible second generation.
TEST_P(GenerationMCPServerTest, AnOutcomeThatCannotBeStoredIsNeverSubmittedAgain) {
  const std::string card = SingleCard();
  BuiltGenerationServer s = Server(std::make_shared<LosingStore>(selections_));
  // The first call submits and then fails to store its outcome; the second meets a claim without
  // an outcome. The two refusals share a code but differ in wording, which tells the cases apart.
  EXPECT_EQ(Refusal(s, Matching(card)),
            "GENERATION_CONFIRMATION_OUTCOME_UNKNOWN: generation outcome could not be persisted; "
            "the request will not be submitted again");
  EXPECT_EQ(Refusal(s, Matching(card)),
            "GENERATION_CONFIRMATION_OUTCOME_UNKNOWN: this confirmed generation was already "
            "submitted and its outcome is still processing or unknown");
  EXPECT_EQ(service_->messages().size(), 1u);

  // Uses a fresh card, so the refusal comes from the store's missing claim support and not from an
  // earlier claim.
  BuiltGenerationServer reading = Server(std::make_shared<ReadingStore>(selections_));
  EXPECT_EQ(Refusal(reading, Matching(SingleCard())),
            "GENERATION_CONFIRMATION_CONTEXT_MISSING: generation confirmation store does not "
            "support atomic authorization claims");
}

TEST_P(GenerationMCPServerTest, CallsAreCheckedForContextAndProjectBeforeAnyCard) {
  // Names no card, which is enough for the cases that must be refused before a card is read.
  const GenerationMessageInput image{.kind = "image", .prompt = "a cat"};
  struct Case {
    std::string name;
    BuiltGenerationServer server;
    GenerationMessageInput input;
    std::string want;
  };
  GenerationMessageInput in_q = image;
  in_q.project_id = "q";
  // The two parts of one request name different projects. Its case runs on a server without a
  // project of its own, so the conflict between "a" and "b" is reported and not a scope error.
  GenerationMessageInput two_projects = image;
  two_projects.document_context = GenerationDocumentContext{.project_id = "a"};
  two_projects.notification_target = GenerationNotificationTarget{.project_id = "b"};
  GenerationMessageInput unknown = image;
  // The blanks are trimmed before the lookup, so the refusal quotes "nope" without them.
  unknown.confirmation_selection_id = " nope ";
  // The first two cases show that the refusal lists just what is missing: sessionId and runId when
  // both are empty, selectionStore when only the store is absent.
  const std::vector<Case> cases = {
      {"no agent context", Server(SelectionStoreOf(selections_), "p1", "", ""), image,
       "GENERATION_CONFIRMATION_CONTEXT_MISSING: agent image/video generation is missing "
       "sessionId, runId"},
      {"no store", Server(nullptr, "p1", "s1", "r1"), image,
       "GENERATION_CONFIRMATION_CONTEXT_MISSING: agent image/video generation is missing "
       "selectionStore"},
      {"no confirmation", Server(), image,
       "GENERATION_CONFIRMATION_REQUIRED: generation requires an explicit submitted "
       "confirmationSelectionId"},
      {"unknown card", Server(), unknown,
       "GENERATION_CONFIRMATION_STALE: generation confirmation \"nope\" was not found; confirm "
       "again"},
      {"another project", Server(), in_q, "projectId \"q\" is outside generation mcp scope \"p1\""},
      {"two projects named", Server(SelectionStoreOf(selections_), ""), two_projects,
       "conflicting projectId values: \"a\" and \"b\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Refusal(c.server, c.input), c.want);
  }
  EXPECT_TRUE(service_->messages().empty());

  // Audio never needs a card; a trusted manual caller needs none for an image either.
  GenerationMessageInput audio{.kind = "audio", .prompt = "rain"};
  EXPECT_EQ(Refusal(Server(SelectionStoreOf(selections_), "p1", "", ""), audio), "ok");
  EXPECT_EQ(Refusal(Server(nullptr, "p1", "", "", "trusted_manual"), image), "ok");
  ASSERT_EQ(service_->messages().size(), 2u);
  // The input named no project, so the request took the server's own.
  EXPECT_EQ(service_->messages()[0].project_id, "p1");
  // A call without a card fails with the same step and kind wording but without the
  // GENERATION_EXECUTION_FAILED prefix, which belongs to confirmed requests.
  service_->Fail(dg::WrapError(dg::kErrorKindTimeout, Error("slow")));
  EXPECT_EQ(Refusal(Server(), audio), "create generation message failed: timed out");

  // The caller mode is checked when the server is built, so a misspelt mode cannot fall back to
  // behaviour without confirmation.
  EXPECT_EQ(NewGenerationServer("/ws", "p1", service_, "manual", "", "", nullptr, "memory")
                .error()
                .Message(),
            "generation caller mode \"manual\" is invalid");
  // A missing service is accepted at construction and refused only when a call needs it.
  auto without_service =
      NewAgentGenerationServer("/ws", "p1", nullptr, "s1", "r1", nullptr, "http");
  PLUVO_ASSERT_OK(without_service);
  EXPECT_EQ(Refusal(*without_service, audio), "generation service is not configured");
}

TEST_P(GenerationMCPServerTest, CardsThatCannotAuthoriseTheCallAreRefused) {
  // Left undecided on purpose: the refusal names the wrong kind and not the pending state, so the
  // kind is checked before the status.
  auto question = selections_->Create(ctx_, "p1",
                                      {.session_id = "s1",
                                       .run_id = "r1",
                                       .kind = "pick",
                                       .title = "Pick",
                                       .options = {{"a", "A", ""}, {"b", "B", ""}}});
  PLUVO_ASSERT_OK(question);
  sel::GenerationPlanIntent single{.version = 1, .operation = "create_single"};
  single.items.push_back({.id = "i1", .kind = "image", .prompt = "a cat"});
  // Never decided, so it remains pending.
  auto pending = selections_->Create(ctx_, "p1",
                                     {.session_id = "s1",
                                      .run_id = "r1",
                                      .kind = "generation_plan",
                                      .title = "Plan",
                                      .fields = {SettingsField()},
                                      .intent = single});
  PLUVO_ASSERT_OK(pending);
  auto cancelled = selections_->Create(ctx_, "p1",
                                       {.session_id = "s1",
                                        .run_id = "r1",
                                        .kind = "generation_plan",
                                        .title = "Plan 2",
                                        .fields = {SettingsField()},
                                        .intent = single});
  PLUVO_ASSERT_OK(cancelled);
  PLUVO_ASSERT_OK(selections_->Decide(ctx_, "p1", cancelled->id, {.cancelled = true}));
  // Holds a single item, to show that the operation counts and not the number of items: a
  // create_batch card with one item still does not authorise a single request.
  sel::GenerationPlanIntent batch{.version = 1, .operation = "create_batch"};
  batch.items.push_back({.id = "i1", .kind = "image", .prompt = "a cat"});
  const std::string batch_card = SubmittedCard(batch);
  const std::string card = SingleCard();

  struct Case {
    std::string id;
    std::string run;
    std::string want;
  };
  // The texts contain the card ids, which exist only after creation, so they are put together
  // here. The r2 case uses a card that is valid in every other respect, so only the run can cause
  // its refusal.
  const std::vector<Case> cases = {
      {question->id, "r1",
       "GENERATION_CONFIRMATION_MISMATCH: selection \"" + question->id +
           "\" is not a generation_plan"},
      {card, "r2",
       "GENERATION_CONFIRMATION_MISMATCH: generation confirmation \"" + card +
           "\" belongs to a different agent run"},
      {pending->id, "r1",
       "GENERATION_CONFIRMATION_REQUIRED: generation confirmation \"" + pending->id +
           "\" is pending; wait for an explicit user submission before generating"},
      {cancelled->id, "r1",
       "GENERATION_CONFIRMATION_REQUIRED: generation confirmation \"" + cancelled->id +
           "\" is cancelled; wait for an explicit user submission before generating"},
      {batch_card, "r1",
       "GENERATION_CONFIRMATION_MISMATCH: generation confirmation \"" + batch_card +
           "\" does not authorize a single create request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Refusal(Server(SelectionStoreOf(selections_), "p1", "s1", c.run), Matching(c.id)),
              c.want);
  }
  EXPECT_TRUE(service_->messages().empty());
}

// An item tied to a document section with a resource type is matched differently: the agent's own
// prompt and resource type do not cause a mismatch, and the card's values are submitted in their
// place.
TEST_P(GenerationMCPServerTest, DocumentResourceItemsSubmitTheConfirmedPromptAndType) {
  sel::GenerationPlanIntent intent{.version = 1, .operation = "create_single"};
  intent.items.push_back({.id = "hero",
                          .kind = "image",
                          .prompt = "the hero, red coat",
                          .document_context = sel::GenerationDocumentContext{.document_id = "doc-1",
                                                                             .section_id = "sec-1"},
                          .resource_type = "character"});
  const std::string card = SubmittedCard(intent);
  GenerationMessageInput in = Matching(card);
  // Differs from the card, as does the resource type below; both would be wrong in the submitted
  // request.
  in.prompt = "anything the agent wrote";
  in.resource_type = "scene";
  // The item has no assets of its own, so only the settings' a1 is confirmed. Keeping a2 from
  // Matching would make the call a mismatch.
  in.reference_asset_ids = {"a1"};
  in.document_context = GenerationDocumentContext{.document_id = "doc-1", .section_id = "sec-1"};
  EXPECT_EQ(Refusal(Server(), in), "ok");
  ASSERT_EQ(service_->messages().size(), 1u);
  EXPECT_EQ(service_->messages()[0].prompt, "the hero, red coat");
  EXPECT_EQ(service_->messages()[0].resource_type, "character");
  ASSERT_TRUE(service_->messages()[0].document_context.has_value());
  // Neither the card nor the call gave the document context a project; it was filled from the
  // server's scope.
  EXPECT_EQ(service_->messages()[0].document_context->project_id, "p1");
}

TEST_P(GenerationMCPServerTest, ABatchIsConfirmedAsOneOrderedWholeAndClaimedOnce) {
  sel::GenerationPlanIntent intent{.version = 1, .operation = "create_batch"};
  intent.items.push_back({.id = "one", .kind = "image", .prompt = "first shot"});
  intent.items.push_back({.id = "two", .kind = "image", .prompt = "second shot"});
  const std::string card = SubmittedCard(intent);
  // Builds a child that agrees with the card. It has no confirmation id, since only the batch may
  // carry one, and lists a1 alone because the intent's items add no assets.
  auto item = [&](std::string id, std::string prompt) {
    GenerationBatchItemInput i{.id = std::move(id)};
    i.request = Matching("");
    i.request.prompt = std::move(prompt);
    i.request.reference_asset_ids = {"a1"};
    return i;
  };
  GenerationBatchInput batch{.confirmation_selection_id = card};
  batch.items = {item("one", "first shot"), item("two", "second shot")};
  BuiltGenerationServer s = Server();
  // Takes the batch by value, so the same input can be sent again or altered for the next check.
  auto refusal = [&](GenerationBatchInput b) {
    auto out = s.generation->CreateGenerationBatch(ctx_, "", std::move(b));
    return out.ok() ? "ok" : out.error().Message();
  };

  // The child repeats the batch's own card id and is still refused: a confirmation inside an item
  // is not allowed at all.
  GenerationBatchInput child = batch;
  child.items[1].request.confirmation_selection_id = card;
  EXPECT_EQ(refusal(child),
            "GENERATION_CONFIRMATION_MISMATCH: generation batch item 1 (two) must not contain a "
            "child confirmationSelectionId; use only the batch-level confirmation");
  GenerationBatchInput short_batch = batch;
  short_batch.items.pop_back();
  EXPECT_EQ(refusal(short_batch),
            "GENERATION_CONFIRMATION_MISMATCH: generation batch item count 1 does not match the 2 "
            "confirmed items");
  // Items are compared by position. After the swap, index 0 holds "two" where the card confirms
  // "one", although the set of items is unchanged.
  GenerationBatchInput reordered = batch;
  std::swap(reordered.items[0], reordered.items[1]);
  EXPECT_EQ(refusal(reordered),
            "GENERATION_CONFIRMATION_MISMATCH: generation batch item 0 id \"two\" does not match "
            "confirmed id \"one\"");
  // None of the three refusals claimed the card either, as the accepted call that follows shows.
  EXPECT_EQ(service_->batch_calls(), 0u);

  auto first = s.generation->CreateGenerationBatch(ctx_, "", batch);
  PLUVO_ASSERT_OK(first);
  EXPECT_EQ(first->items.size(), 2u);
  auto again = s.generation->CreateGenerationBatch(ctx_, "", batch);
  PLUVO_ASSERT_OK(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(service_->batch_calls(), 1u);
  // The same items under a batch-level kind are another confirmed request.
  GenerationBatchInput typed = batch;
  // The items still match the card, so the call passes the comparison, but its fingerprint differs
  // from the one that holds the claim. The refusal is therefore CONSUMED and not MISMATCH.
  typed.kind = "image";
  EXPECT_EQ(refusal(typed),
            "GENERATION_CONFIRMATION_CONSUMED: this confirmation has already been consumed by "
            "another generation request");
}

// Runs every TEST_P above once for each engine. The plain TEST cases below need no database and
// run once.
INSTANTIATE_TEST_SUITE_P(Engines, GenerationMCPServerTest, kEngines, EngineName);

TEST(GenerationMCPPlanTest, SubmittedSettingsThatNoLongerValidateNameTheirFault) {
  // Builds the record in memory, without the selection service, so that it can hold values the
  // tests want rejected. By default it has one image settings field with the id "plan".
  auto card = [](std::string values, std::string fields = R"([{"id":"plan","label":"S",)"
                                                          R"("type":"generation_settings",)"
                                                          R"("kind":"image"}])") {
    sel::Record r;
    for (const auto& f : nlohmann::ordered_json::parse(fields)) r.fields.push_back(json::Value(f));
    r.decision = sel::Decision{.values = json::Parse(values).value()};
    return r;
  };
  // The inside of a plan without its braces, so that a case can add one more key after it and have
  // that key as its only fault.
  const std::string ok_plan =
      R"("kind":"image","routeId":"r","params":{},"referenceAssetIds":[],"promptSupplements":[])";
  struct Case {
    sel::Record record;
    std::string want;
  };
  // Each case expects the first fault to be named. Mere presence of promptOptimization is refused,
  // even as null; a blank referencePrompt counts as absent; and the video plan lacks most keys,
  // yet its kind is what gets reported.
  const std::vector<Case> cases = {
      {card(R"({"plan":{)" + ok_plan + R"(,"promptOptimization":null}})"),
       "prompt optimization has been retired; request a new confirmation"},
      {card(R"({"plan":{"kind":"image","routeId":"r","params":null,"referenceAssetIds":[],)"
            R"("promptSupplements":[]}})"),
       "submitted field \"plan\" expects params to be an object"},
      {card(R"({"plan":{"kind":"image","routeId":"r","params":{},"referenceAssetIds":[],)"
            R"("promptSupplements":[{"referenceName":"","referencePrompt":" "}]}})"),
       "submitted field \"plan\" promptSupplements: requires item 0 referenceId or "
       "referencePrompt"},
      {card(R"({"plan":{"kind":"image","routeId":"r","params":{},"referenceAssetIds":[1],)"
            R"("promptSupplements":[]}})"),
       "submitted field \"plan\" referenceAssetIds: expects an array of media asset ids"},
      {card(R"({"plan":{)" + ok_plan + R"(},"extra":1})"),
       "submitted values contain unknown field \"extra\""},
      {card(R"({"plan":{"kind":"video","routeId":"r"}})"),
       "submitted field \"plan\" requires kind=image"},
      {card(R"({})", "[]"), "generation_plan requires one generation_settings field"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto plan = SubmittedGenerationPlanFromRecord(c.record);
    ASSERT_FALSE(plan.ok());
    EXPECT_EQ(plan.error().Message(), c.want);
  }
  // Has neither a decision nor fields, and the missing decision is the fault reported, so it is
  // checked first.
  sel::Record no_decision;
  EXPECT_EQ(SubmittedGenerationPlanFromRecord(no_decision).error().Message(),
            "submitted decision is missing");
  // Valid but untidy values are cleaned. The assets " x", "x" and "" are trimmed, the repeat and
  // the blank are dropped, and one "x" remains. The supplement needs no referenceId, because its
  // prompt is not blank.
  auto plan = SubmittedGenerationPlanFromRecord(card(
      R"({"plan":{"kind":" image ","routeId":" r ","params":{"a":1},"referenceAssetIds":)"
      R"([" x","x",""],"promptSupplements":[{"referenceName":"n","referencePrompt":" p "}]}})"));
  PLUVO_ASSERT_OK(plan);
  EXPECT_EQ(plan->route_id, "r");
  EXPECT_THAT(plan->reference_asset_ids, ::testing::ElementsAre("x"));
  EXPECT_EQ(plan->prompt_supplements[0].reference_prompt, "p");
}

// Cleaning differs by field on the way to the service: the kind and the binding's label are
// trimmed, while reference URLs and section markdown keep their blanks.
TEST(GenerationMCPPlanTest, ServiceRequestsKeepWhatTheCanonicalFormTrims) {
  GenerationMessageInput in{.kind = " image ", .prompt = " p "};
  in.reference_urls = {" https://x/a.png "};
  in.reference_bindings = {{.label = " L ", .url = "mention://d"}};
  in.notification_target = GenerationNotificationTarget{.section = {.markdown = " # h "}};
  const dg::GenerationMessageRequest r = GenerationMessageRequestFromMCP("p1", in);
  EXPECT_EQ(r.kind, "image");
  EXPECT_EQ(r.project_id, "p1");
  EXPECT_THAT(r.reference_urls, ::testing::ElementsAre(" https://x/a.png "));
  ASSERT_EQ(r.reference_bindings.size(), 1u) << "nothing is dropped on the way to the service";
  EXPECT_EQ(r.reference_bindings[0].label, "L");
  // The notification target came without a project and receives the one passed to the conversion.
  EXPECT_EQ(r.notification_target->project_id, "p1");
  EXPECT_EQ(r.notification_target->section.markdown, " # h ");

  // With only the id set, the output still writes its other fields: empty strings, zero token
  // counts, and null for the empty asset list.
  dg::GenerationMessageResponse answer{.id = "t"};
  EXPECT_EQ(
      json::MarshalChecked(GenerationMessageOutputFromService(answer)).value(),
      R"({"id":"t","role":"","status":"","message":"","assets":null,"usage":{"inputTokens":0,)"
      R"("outputTokens":0,"totalTokens":0,"reasoningTokens":0,"cachedTokens":0}})");
  // The width is set here but does not appear in the expected text, whose closing brackets show
  // that nothing follows slotIndex.
  answer.assets.push_back({.asset_id = "a", .kind = "image", .width = 640, .slot_index = 1});
  EXPECT_THAT(json::MarshalChecked(GenerationMessageOutputFromService(answer)).value(),
              HasSubstr(R"("assets":[{"assetId":"a","kind":"image","slotIndex":1}])"));
}

TEST(GenerationMCPOutcomeTest, FailureTextsNameOnlyTheStepAndTheKind) {
  const std::vector<std::pair<std::string_view, std::string>> kinds = {
      {dg::kErrorKindDenied, "access denied"},       {dg::kErrorKindTimeout, "timed out"},
      {dg::kErrorKindConflict, "conflict"},          {dg::kErrorKindUpstream, "upstream failure"},
      {dg::kErrorKindNotFound, "not found"},         {dg::kErrorKindUnavailable, "unavailable"},
      {dg::kErrorKindInvalidInput, "invalid input"}, {dg::kErrorKindInternal, "internal error"},
  };
  for (const auto& [kind, wording] : kinds) {
    // The step is passed with blanks around it and appears trimmed. The wrapped text must not
    // appear at all, which the comparison of the whole message ensures.
    EXPECT_EQ(GenerationExecutionFailureMessage(" create generation batch ",
                                                dg::WrapError(kind, Error("key sk-123 refused"))),
              "create generation batch failed: " + wording);
  }
  // The fallbacks: an empty step reads "generation", and an error without a kind counts as
  // internal.
  EXPECT_EQ(GenerationExecutionFailureMessage("", Error("plain")),
            "generation failed: internal error");
}

TEST(GenerationMCPOutcomeTest, OnlyAWellFormedEnvelopeReplays) {
  const std::string invalid =
      "GENERATION_CONFIRMATION_OUTCOME_UNKNOWN: persisted generation outcome is invalid and "
      "cannot be replayed safely";
  // The first four are refused as envelopes: an unknown version, a failure together with an
  // output, a batch outcome read as a message, and text that is not JSON. A failure with a blank
  // message has its own wording. The last is well formed, and its replay is still an error, namely
  // the recorded one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"version":2,"type":"generation_message","failure":{"code":"X","message":"m"}})",
       invalid},
      {R"({"version":1,"type":"generation_message","failure":{"code":"X","message":"m"},)"
       R"("output":{"id":"t","role":"","status":"","message":"","assets":null,"usage":{}}})",
       invalid},
      {R"({"version":1,"type":"generation_batch","failure":{"code":"X","message":"m"}})", invalid},
      {"not json", invalid},
      {R"({"version":1,"type":"generation_message","failure":{"code":"X","message":" "}})",
       "GENERATION_CONFIRMATION_OUTCOME_UNKNOWN: persisted generation failure is invalid and "
       "cannot be replayed safely"},
      {R"({"version":1,"type":"generation_message","failure":{"code":"GENERATION_EXECUTION_FAILED",)"
       R"("message":"create generation message failed: timed out"}})",
       "GENERATION_EXECUTION_FAILED: create generation message failed: timed out"},
  };
  for (const auto& [stored, want] : cases) {
    SCOPED_TRACE(stored);
    auto out = ReplayGenerationMessageOutcome(stored);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().Message(), want);
  }
  // The success path: an output without a failure is returned as the answer, and an empty item
  // list with zero counts is accepted.
  auto batch = ReplayGenerationBatchOutcome(
      R"({"version":1,"type":"generation_batch","output":{"id":"b","status":"submitted","total":0,)"
      R"("accepted":0,"failed":0,"items":[]}})");
  PLUVO_ASSERT_OK(batch);
  EXPECT_EQ(batch->id, "b");
}

}  // namespace
}  // namespace pluvo::mcpservers::generationtools
