// The Feishu bridge as serve assembles it, against the loopback Feishu open platform: a chat
// message reaches the real agent application and the bridge's answer goes back to the chat.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/testing/assert_assign.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/app/app_test_support.h"
#include "services/server/internal/app/features/feishu/external.h"
#include "services/server/internal/platform/feishu/errors.h"
#include "services/server/internal/platform/feishu/fake_open_platform.h"
#include "services/server/internal/repository/agents/selection_test_support.h"
#include "services/server/internal/repository/generationstore/generation_test_support.h"
#include "services/server/internal/repository/sqlite_open.h"

namespace pluvo::app {
namespace {

using feishumodule::FeishuExternalActions;
using feishumodule::FeishuExternalPending;
using feishumodule::ResolveFeishuExternal;
using testing::AppTest;

// Polls the condition every 25 ms for up to ten seconds, then asks once more after the deadline,
// so a condition that turned true during the last sleep still counts. The steady clock keeps the
// limit unaffected by changes of the wall clock.
bool EventuallyTrue(const std::function<bool()>& ok) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return ok();
}

// Collects the texts posted to the chat, in the order the fake lists its requests. The request
// body is JSON whose "content" is itself JSON packed in a string, so it is parsed twice:
// {"content":"{\"text\":\"hi\"}"} yields hi. Content without a string "text" is kept in its dumped
// form, so it still shows up in a failure message.
std::vector<std::string> FeishuSentTexts(platform::feishu::testing::FakeOpenPlatform& fake) {
  std::vector<std::string> out;
  for (const platform::feishu::testing::Seen& s : fake.Requests()) {
    // rfind with position 0 matches only at the start of the target, so this is a prefix test that
    // also accepts longer paths and query strings.
    if (s.method != "POST" || s.target.rfind("/open-apis/im/v1/messages", 0) != 0) continue;
    // With exceptions off, a body that is not JSON becomes a discarded value; that is not an
    // object, so the next check skips it instead of throwing.
    const nlohmann::json body = nlohmann::json::parse(s.body, nullptr, false);
    if (!body.is_object() || !body["content"].is_string()) continue;
    const nlohmann::json inner =
        nlohmann::json::parse(body["content"].get<std::string>(), nullptr, false);
    out.push_back(inner.is_object() && inner["text"].is_string() ? inner["text"].get<std::string>()
                                                                 : body["content"].dump());
  }
  return out;
}

// Serve runs against a fake open platform that belongs to the fixture. The canned answers and the
// base URL are set in SetUp, before a test body calls Serve, so the bridge finds the fake from its
// first request.
class FeishuServeTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    fake_.Answer("/open-apis/bot/v3/info",
                 R"({"code":0,"bot":{"open_id":"ou_bot","app_name":"Pluvo"}})");
    fake_.Answer("/open-apis/im/v1/messages", R"({"code":0,"data":{"message_id":"om_1"}})");
    ::setenv("QUORVEL_FEISHU_OPEN_BASE_URL", fake_.url().c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir_ + "/cache").c_str(), 1);
  }
  // The app is torn down first, while the fake still exists: members are destroyed only after
  // TearDown. Removing the variable keeps the fake's address from reaching later tests in the same
  // process.
  void TearDown() override {
    AppTest::TearDown();
    ::unsetenv("QUORVEL_FEISHU_OPEN_BASE_URL");
  }

  platform::feishu::testing::FakeOpenPlatform fake_;
};

// The saved bot is switched on in its stored setting, since turning it on through the settings
// route also asks the agent runtime for the chosen model, and no pi runs here. The message then
// creates the chat's session in the agent application and is answered in the chat.
TEST_F(FeishuServeTest, AChatMessageReachesTheAgentApplication) {
  const Context ctx = Context::Background();
  PLUVO_ASSERT_OK(Serve(BaseConfig()).Start(ctx));
  auto [status, current] = Get("/api/v1/settings/feishu");
  ASSERT_EQ(status, 200) << current.dump();
  // The save echoes the revision just read. The authorized user ou_b and the app id cli_app must
  // match the sender and the app_id of the message pushed later.
  const nlohmann::json input = {{"appId", "cli_app"},
                                {"appSecret", "s3cret"},
                                {"enabled", false},
                                {"expectedRevision", current["data"]["revision"]},
                                {"authorizedUsers", {"ou_b"}},
                                {"runtime", {{"model", "m1"}}}};
  httplib::Result saved = Client().Put("/api/v1/settings/feishu", input.dump(), "application/json");
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->status, 200) << saved->body;
  // The app is closed before its database is edited by hand; the second Serve below then starts
  // from the changed row.
  PLUVO_ASSERT_OK(app_->Close(ctx));
  {
    auto db = repository::OpenSQLite(ctx, dir_ + "/workspace/.quorvel-pluvo/db/settings.db");
    PLUVO_ASSERT_OK(db);
    auto rows = (*db)->Select<std::string>(
        ctx, "SELECT setting_value FROM app_settings WHERE setting_key LIKE 'feishu.%'");
    PLUVO_ASSERT_OK(rows);
    // The update below uses the same LIKE pattern and writes one value to every match, so a second
    // feishu row would be overwritten with the wrong content. This check rules that out.
    ASSERT_EQ(rows->size(), 1u);
    // Parsing as ordered_json keeps the stored key order, so the row written back differs only in
    // the enabled flag.
    nlohmann::ordered_json config = nlohmann::ordered_json::parse(rows->front());
    config["enabled"] = true;
    PLUVO_ASSERT_OK((*db)
                        ->Exec(ctx,
                               "UPDATE app_settings SET setting_value = ? WHERE setting_key "
                               "LIKE 'feishu.%'",
                               config.dump())
                        .error());
  }

  PLUVO_ASSERT_OK(Serve(BaseConfig()).Start(ctx));
  // The event is pushed only once the bridge has a connection open; before that there would be
  // nothing to receive the frame.
  ASSERT_TRUE(EventuallyTrue([&] { return fake_.Connections() >= 1; }));
  // The event comes from the authorized user in a direct chat. Its content is again JSON inside a
  // string, and create_time is the current time in milliseconds, written as a string.
  const nlohmann::ordered_json message = {
      {"schema", "2.0"},
      {"header",
       {{"event_type", "im.message.receive_v1"}, {"app_id", "cli_app"}, {"tenant_key", "t1"}}},
      {"event",
       {{"sender",
         {{"sender_id", {{"open_id", "ou_b"}}}, {"sender_type", "user"}, {"tenant_key", "t1"}}},
        {"message",
         {{"message_id", "om_serve"},
          {"chat_id", "oc_dm_ou_b"},
          {"chat_type", "p2p"},
          {"message_type", "text"},
          {"content", R"({"text":"写一段旁白"})"},
          {"create_time", std::to_string(Time::Now().UnixMilli())}}}}}};
  fake_.Push(platform::feishu::testing::DataFrame("event", message.dump(), "msg-serve"));

  // Without pi the runtime inspector offers no models, so the run is refused with the model
  // notice, after the agent application made the chat's session.
  ASSERT_TRUE(EventuallyTrue([&] {
    const std::vector<std::string> sent = FeishuSentTexts(fake_);
    // Searches all the sent texts rather than the last one, so other messages from the bridge
    // neither satisfy nor disturb the check.
    return std::find(sent.begin(), sent.end(),
                     "Agent 模型配置不可用，请在 Pluvo 的飞书设置中更新。") != sent.end();
  })) << ::testing::PrintToString(FeishuSentTexts(fake_));
  auto [listed, sessions] = Get("/api/v1/agent/sessions");
  EXPECT_EQ(listed, 200) << sessions.dump();
  EXPECT_THAT(sessions.dump(), ::testing::HasSubstr("飞书会话"));
  // The quote before fs- ties the match to the start of a JSON string, so the same letters inside
  // a longer value do not count.
  EXPECT_THAT(sessions.dump(), ::testing::HasSubstr("\"fs-"));
  PLUVO_ASSERT_OK(app_->Close(ctx));
}

// One stored selection card, and the decisions asked of it.
class OneSelection : public service::selections::SelectionStore {
 public:
  // Logs the request and leaves the card as it is: no check of project, status or run, and no
  // change to "decided". A refusal seen through this store therefore comes from the code under
  // test, and tests that need a decided card set the status themselves.
  Result<service::selections::Record> Decide(
      const Context&, std::string_view, std::string_view id,
      const service::selections::DecisionRequest& request) const override {
    decisions.push_back(request);
    return record ? *record : service::selections::Record{.id = std::string(id)};
  }
  // A card that is absent, or stored under another project or id, is an empty optional and not an
  // error. The "unknown card" case below relies on this to get a conflict.
  Result<std::optional<service::selections::Record>> Get(const Context&, std::string_view project,
                                                         std::string_view id) const override {
    if (!record || record->project_id != project || record->id != id) return std::nullopt;
    return record;
  }
  // This and the two generation methods only complete the interface; they succeed with empty
  // results.
  Result<std::vector<service::selections::Record>> ListPending(const Context&,
                                                               std::string_view) const override {
    return std::vector<service::selections::Record>{};
  }
  Result<service::selections::UseClaimResult> ClaimGenerationUse(const Context&, std::string_view,
                                                                 std::string_view, std::string_view,
                                                                 std::string_view,
                                                                 std::string_view) const override {
    return service::selections::UseClaimResult{};
  }
  Error CompleteGenerationUse(const Context&, std::string_view, std::string_view, std::string_view,
                              std::string_view) const override {
    return Error();
  }

  std::optional<service::selections::Record> record;
  // Mutable because the interface makes Decide const while the tests need its requests recorded.
  mutable std::vector<service::selections::DecisionRequest> decisions;
};

// Expected whenever the chat cannot take the answer: alone, or on the line after the card's title.
constexpr const char* kWaiting = "Agent 正在等待确认，请在 Pluvo 中查看完整内容并处理。";

// The ids agree with those in SelectionEvent and in the presses below; changing one alone turns
// the matching cases into mismatches. Option b has no description on purpose, to cover the line
// that shows only a label.
service::selections::Record PendingSelection() {
  service::selections::Record r{.id = "sel-1",
                                .project_id = "p1",
                                .session_id = "fs-1",
                                .run_id = "fs-run-1",
                                .title = "选风格",
                                .prompt = "哪一种？",
                                .status = "pending"};
  r.options = {{.id = "a", .label = "写实", .description = "照片感"}, {.id = "b", .label = "卡通"}};
  return r;
}

// Builds an event that carries both a selection reference and a form, so one payload serves every
// kind under test. The kind is spliced into the JSON without escaping, so pass a plain word.
service::agentcontracts::AgentEvent SelectionEvent(std::string_view kind = "selection") {
  service::agentcontracts::AgentEvent ev{.session_id = "fs-1", .run_id = "fs-run-1"};
  ev.card = ::pluvo::json::Raw(
      std::string(R"({"version":1,"kind":")") + std::string(kind) +
      R"(","selection":{"id":"sel-1","projectId":"p1","sessionId":"fs-1","runId":"fs-run-1"},"form":{"selectionId":"sel-1","title":"表单","fields":[]}})");
  return ev;
}

// The steps share one stored card and build on each other: allow_custom, once set, stays on, and
// fields and kind are reset only where a later step needs it. Reordering steps changes the
// expected counts.
TEST(FeishuExternalTest, SelectionCardsBecomeChoicesOrTheWaitingText) {
  OneSelection store;
  store.record = PendingSelection();
  const platform::feishu::FeishuConversation conv{.session_id = "fs-1", .project_id = "p1"};
  const Context ctx = Context::Background();

  Result<service::feishu::Dependencies::ExternalCard> card =
      FeishuExternalActions(store, ctx, conv, SelectionEvent());
  PLUVO_ASSERT_OK(card);
  // The text is the title, the prompt and one line per option. Option a joins label and
  // description with a full-width colon, while b, without a description, is its label alone.
  EXPECT_EQ(card->text, "选风格\n哪一种？\n写实：照片感\n卡通");
  ASSERT_EQ(card->choices.size(), 2u);
  EXPECT_EQ(card->choices[0].kind, "selection");
  EXPECT_EQ(card->choices[0].request_id, "sel-1");
  EXPECT_EQ(card->choices[1].action_id, "b");

  store.record->allow_custom = true;
  store.record->fields = {::pluvo::json::Value(nlohmann::ordered_json{
      {"id", "note"}, {"label", "备注"}, {"type", "text"}, {"required", true}})};
  card = FeishuExternalActions(store, ctx, conv, SelectionEvent());
  PLUVO_ASSERT_OK(card);
  // Two options, one form choice and one custom answer make four, in that order.
  ASSERT_EQ(card->choices.size(), 4u);
  EXPECT_EQ(card->choices[2].kind, "selection_form");
  ASSERT_EQ(card->choices[2].fields.size(), 1u);
  // Label and description are joined by a newline, so a field without a description keeps the
  // trailing newline. With one, the result is "字段\n说明", as checked further down.
  EXPECT_EQ(card->choices[2].fields[0].label, "备注\n");
  EXPECT_TRUE(card->choices[2].fields[0].required);
  EXPECT_EQ(card->choices[3].kind, "selection_custom");
  EXPECT_EQ(card->choices[3].fields[0].name, "customText");

  // A field the chat cannot show drops every choice; the title stays.
  store.record->fields.push_back(::pluvo::json::Value(
      nlohmann::ordered_json{{"id", "n"}, {"label", "数"}, {"type", "number"}}));
  card = FeishuExternalActions(store, ctx, conv, SelectionEvent());
  PLUVO_ASSERT_OK(card);
  // The fallback also leaves out the prompt and the options, not just the buttons.
  EXPECT_EQ(card->text, std::string("选风格\n") + kWaiting);
  EXPECT_TRUE(card->choices.empty());

  // Up to five text fields are asked in the chat; a sixth makes the card fall back.
  store.record->fields.clear();
  // The card is rendered again after each added field, so i = 4 tests five fields and i = 5 the
  // sixth. The trace prints i + 1, the number of fields.
  for (int i = 0; i < 6; ++i) {
    store.record->fields.push_back(
        ::pluvo::json::Value(nlohmann::ordered_json{{"id", "f" + std::to_string(i)},
                                                    {"label", "字段"},
                                                    {"type", "text"},
                                                    {"description", "说明"}}));
    card = FeishuExternalActions(store, ctx, conv, SelectionEvent());
    PLUVO_ASSERT_OK(card);
    SCOPED_TRACE(i + 1);
    if (i < 5) {
      // The count stays at four however many fields there are, because they all go into the single
      // form choice: two options, the form and the custom answer.
      ASSERT_EQ(card->choices.size(), 4u);
      EXPECT_EQ(card->choices[2].fields.size(), static_cast<size_t>(i + 1));
      EXPECT_EQ(card->choices[2].fields[0].label, "字段\n说明");
      EXPECT_EQ(card->choices[3].label, "提交自定义回答");
    } else {
      EXPECT_EQ(card->text, std::string("选风格\n") + kWaiting);
      EXPECT_TRUE(card->choices.empty());
    }
  }
  // A field of another kind falls back too, as does a card with a kind of its own.
  store.record->fields = {::pluvo::json::Value(
      nlohmann::ordered_json{{"id", "f"}, {"type", "text"}, {"kind", "asset"}})};
  // The field's type is still "text"; its separate "kind" alone causes the fallback.
  card = FeishuExternalActions(store, ctx, conv, SelectionEvent());
  PLUVO_ASSERT_OK(card);
  EXPECT_TRUE(card->choices.empty());
  // With the fields cleared, the fallback that follows can only come from the card's own kind.
  store.record->fields.clear();
  store.record->kind = "generation";
  card = FeishuExternalActions(store, ctx, conv, SelectionEvent());
  PLUVO_ASSERT_OK(card);
  EXPECT_EQ(card->text, std::string("选风格\n") + kWaiting);
  EXPECT_TRUE(card->choices.empty());
  // The kind is reset so that the cases below do not pass merely because of the earlier fallback.
  store.record->kind.clear();

  // Cards the chat cannot answer: only the waiting text, or nothing for a legacy card.
  service::agentcontracts::AgentEvent other_kind = SelectionEvent("approval");
  card = FeishuExternalActions(store, ctx, conv, other_kind);
  PLUVO_ASSERT_OK(card);
  // An unrecognised kind shows no title, although the payload holds a form that has one.
  EXPECT_EQ(card->text, kWaiting);
  card = FeishuExternalActions(store, ctx, conv, SelectionEvent("legacy"));
  PLUVO_ASSERT_OK(card);
  EXPECT_TRUE(card->text.empty() && card->choices.empty());

  card = FeishuExternalActions(store, ctx, conv, SelectionEvent("form"));
  PLUVO_ASSERT_OK(card);
  // The title here comes from the form inside the event, not from the stored card, whose title is
  // "选风格".
  EXPECT_EQ(card->text, std::string("表单\n") + kWaiting);

  // Another session's conversation, or a card no longer pending, shows nothing.
  const platform::feishu::FeishuConversation other{.session_id = "fs-2", .project_id = "p1"};
  // The event belongs to fs-1 and the conversation to fs-2, so not even the title may leak into
  // the other chat.
  card = FeishuExternalActions(store, ctx, other, SelectionEvent());
  PLUVO_ASSERT_OK(card);
  EXPECT_EQ(card->text, "");
  // The event is unchanged; the stored status is what counts. An event that arrives after the
  // decision therefore offers nothing to press.
  store.record->status = "decided";
  card = FeishuExternalActions(store, ctx, conv, SelectionEvent());
  PLUVO_ASSERT_OK(card);
  EXPECT_TRUE(card->text.empty() && card->choices.empty());
}

// Resolve hands a valid press to the store, and Pending only asks whether it could still be taken.
// The store never changes the card's status, so several presses in a row can be accepted here; the
// test over the real service below covers the status change.
TEST(FeishuExternalTest, PressesDecideOnlyThePendingCardOfTheirRun) {
  OneSelection store;
  store.record = PendingSelection();
  const Context ctx = Context::Background();
  platform::feishu::FeishuAction press{.project_id = "p1",
                                       .session_id = "fs-1",
                                       .run_id = "fs-run-1",
                                       .kind = "selection",
                                       .request_id = "sel-1",
                                       .action_id = "b"};
  PLUVO_ASSERT_OK_AND_ASSIGN(bool pending, FeishuExternalPending(store, ctx, press));
  EXPECT_TRUE(pending);
  PLUVO_ASSERT_OK(ResolveFeishuExternal(store, ctx, press));
  ASSERT_EQ(store.decisions.size(), 1u);
  EXPECT_EQ(store.decisions[0].option_id, "b");

  // The copy still carries action_id "b". The empty option_id checked below shows that the press's
  // kind decides which part of the request is filled, not whichever fields happen to be set.
  platform::feishu::FeishuAction custom = press;
  custom.kind = "selection_custom";
  custom.values = R"({"customText":"水彩"})";
  PLUVO_ASSERT_OK(ResolveFeishuExternal(store, ctx, custom));
  EXPECT_EQ(store.decisions.back().custom_text, "水彩");
  EXPECT_EQ(store.decisions.back().option_id, "");
  // A custom answer that is not text records an empty text; a form answer keeps its object.
  custom.values = R"({"customText":42})";
  PLUVO_ASSERT_OK(ResolveFeishuExternal(store, ctx, custom));
  EXPECT_EQ(store.decisions.back().custom_text, "");
  // An empty answer is still an answer and must not be recorded as a cancellation.
  EXPECT_FALSE(store.decisions.back().cancelled);
  platform::feishu::FeishuAction form = press;
  form.kind = "selection_form";
  form.values = R"({"note":"暖色"})";
  PLUVO_ASSERT_OK(ResolveFeishuExternal(store, ctx, form));
  EXPECT_EQ(store.decisions.back().values.get(), nlohmann::ordered_json({{"note", "暖色"}}));
  EXPECT_EQ(store.decisions.back().option_id, "");

  // Each case changes a fresh copy of the valid press in one respect, so the expected error has a
  // single cause.
  struct Case {
    const char* name;
    std::function<void(platform::feishu::FeishuAction&)> change;
    Error want;
  };
  // Two errors are told apart: invalid for a press whose kind or values cannot be used, conflict
  // for a well-formed press that does not hit a pending card of its own run.
  const std::vector<Case> cases = {
      {"native kind", [](auto& a) { a.kind = "native"; }, platform::feishu::ErrFeishuInvalid},
      {"form values not an object",
       [](auto& a) {
         a.kind = "selection_form";
         a.values = "[1]";
       },
       platform::feishu::ErrFeishuInvalid},
      {"another run", [](auto& a) { a.run_id = "fs-run-2"; }, platform::feishu::ErrFeishuConflict},
      {"unknown card", [](auto& a) { a.request_id = "sel-9"; },
       platform::feishu::ErrFeishuConflict},
      {"custom values not JSON",
       [](auto& a) {
         a.kind = "selection_custom";
         a.values = "not json";
       },
       platform::feishu::ErrFeishuInvalid},
  };
  // Remembered so that the check after the refusals can prove that none of them reached Decide.
  const size_t decided = store.decisions.size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::feishu::FeishuAction a = press;
    c.change(a);
    EXPECT_TRUE(Is(ResolveFeishuExternal(store, ctx, a), c.want));
  }
  // A card decided meanwhile (in the studio, or by another press) is a conflict too.
  store.record->status = "decided";
  EXPECT_TRUE(Is(ResolveFeishuExternal(store, ctx, press), platform::feishu::ErrFeishuConflict));
  // For the same decided card, Resolve returns an error while Pending succeeds with false.
  PLUVO_ASSERT_OK_AND_ASSIGN(bool still_pending, FeishuExternalPending(store, ctx, press));
  EXPECT_FALSE(still_pending);
  // Back to pending, so the false results below come from the foreign run and the native kind and
  // not from the status.
  store.record->status = "pending";
  EXPECT_EQ(store.decisions.size(), decided);

  platform::feishu::FeishuAction foreign = press;
  foreign.run_id = "fs-run-2";
  PLUVO_ASSERT_OK_AND_ASSIGN(pending, FeishuExternalPending(store, ctx, foreign));
  EXPECT_FALSE(pending);
  foreign = press;
  foreign.kind = "native";
  // The native kind is simply "not pending" here, whereas Resolve rejects it as invalid.
  PLUVO_ASSERT_OK_AND_ASSIGN(pending, FeishuExternalPending(store, ctx, foreign));
  EXPECT_FALSE(pending);
}

// Presses against the real selection service over a real database: a card decided meanwhile
// is a conflict and keeps its first answer; the pending card of the run takes the press.
class FeishuSelectionStoreTest
    : public repository::generationstore::testing::GenerationDatabaseTest {
 protected:
  void SetUp() override {
    GenerationDatabaseTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it must be
    // checked here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    AddProject("p1");
    selections_ = service::selections::NewService(
        std::make_shared<repository::agents::AgentSelectionRepository>(db_), Error());
  }
  // Stores a card of run fs-run-1 with options a and b. Any status other than "pending" also gets
  // a decision for option a and a decision time, so the row looks like one that was really
  // answered.
  void Seed(const std::string& id, const std::string& status) {
    repository::agents::AgentSelectionModel row =
        repository::agents::testing::PendingCard("p1", id, "fs-1", 0, 100LL * 365 * 24 * 3600);
    row.run_id = "fs-run-1";
    row.options_json = R"([{"id":"a","label":"A"},{"id":"b","label":"B"}])";
    row.status = status;
    if (status != "pending") {
      row.decision_json = R"({"optionId":"a"})";
      row.decided_at = repository::generationstore::testing::At(5);
    }
    PLUVO_ASSERT_OK(repository::agents::testing::SeedSelection(ctx_, *db_, row));
  }

  std::shared_ptr<service::selections::Service> selections_;
};

// The press asks for b while the decided card holds a, so an overwrite would be visible in the
// stored answer.
TEST_P(FeishuSelectionStoreTest, OnlyThePendingCardOfTheRunTakesAPress) {
  Seed("done", "selected");
  Seed("live", "pending");
  platform::feishu::FeishuAction press{.project_id = "p1",
                                       .session_id = "fs-1",
                                       .run_id = "fs-run-1",
                                       .kind = "selection",
                                       .request_id = "done",
                                       .action_id = "b"};
  // The error alone would not prove the row untouched, so the card is read back and its status and
  // option are compared.
  EXPECT_TRUE(
      Is(ResolveFeishuExternal(*selections_, ctx_, press), platform::feishu::ErrFeishuConflict));
  PLUVO_ASSERT_OK_AND_ASSIGN(std::optional<service::selections::Record> done,
                             selections_->Get(ctx_, "p1", "done"));
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->status, "selected");
  ASSERT_TRUE(done->decision.has_value());
  EXPECT_EQ(done->decision->option_id, "a");
  PLUVO_ASSERT_OK_AND_ASSIGN(bool pending, FeishuExternalPending(*selections_, ctx_, press));
  EXPECT_FALSE(pending);

  press.request_id = "live";
  PLUVO_ASSERT_OK_AND_ASSIGN(pending, FeishuExternalPending(*selections_, ctx_, press));
  EXPECT_TRUE(pending);
  PLUVO_ASSERT_OK(ResolveFeishuExternal(*selections_, ctx_, press));
  PLUVO_ASSERT_OK_AND_ASSIGN(std::optional<service::selections::Record> live,
                             selections_->Get(ctx_, "p1", "live"));
  ASSERT_TRUE(live.has_value());
  // Unlike OneSelection, the real service moves the card out of pending, and that is what makes
  // the second press below fail.
  EXPECT_EQ(live->status, "selected");
  // A second press of the same card is now a conflict.
  press.action_id = "a";
  EXPECT_TRUE(
      Is(ResolveFeishuExternal(*selections_, ctx_, press), platform::feishu::ErrFeishuConflict));
  PLUVO_ASSERT_OK_AND_ASSIGN(live, selections_->Get(ctx_, "p1", "live"));
  // The second press asked for a; b still being stored shows that the first answer stands.
  EXPECT_EQ(live->decision->option_id, "b");
}

// Runs the suite once for each entry of kEngines and names each run with EngineName.
INSTANTIATE_TEST_SUITE_P(Engines, FeishuSelectionStoreTest, repository::projects::testing::kEngines,
                         repository::projects::testing::EngineName);

}  // namespace
}  // namespace pluvo::app
