// Onboarding against the fake Feishu on loopback (its registration endpoint and the open
// platform calls that enabling the new app makes), over a real SQLite workspace database,
// with a manual wall clock for the poll pace and the expiry.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "packages/base/json.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/sqldb/testing/temp_dir.h"
#include "services/server/internal/platform/feishu/errors.h"
#include "services/server/internal/platform/feishu/fake_open_platform.h"
#include "services/server/internal/repository/schema_create.h"
#include "services/server/internal/repository/sqlite_open.h"
#include "services/server/internal/service/feishu/service.h"

namespace pluvo::service::feishu {
namespace {

using Json = nlohmann::json;
using platform::feishu::FeishuOnboarding;
using platform::feishu::FeishuOnboardingInput;

// The fixture registers this answer for "init" in SetUp, so a test has to script only "begin" and
// "poll" itself.
constexpr char kInitAnswer[] = R"({"supported_auth_methods":["client_secret","pkce"]})";

// Builds the answer to "begin", with interval and expire_in in seconds. An interval of 2 shows up
// in the view as a poll_after_ms of 2000.
std::string TicketAnswer(int interval, int expire_in = 600,
                         const std::string& link = "https://open.feishu.cn/page/ob?c=1") {
  // This device code doubles as a marker: the first test searches the serialized view for it, so
  // the text must not occur in any other field.
  return Json{{"device_code", "dc-never-shown"},
              {"verification_uri_complete", link},
              {"interval", interval},
              {"expire_in", expire_in}}
      .dump();
}

// The answer of an approved registration. client_id and client_secret become the app id and secret
// of the saved configuration, and the open_id becomes its single authorized user. The same shape
// with the brand "lark" and no credentials ends an attempt as unsupported.
std::string Approval() {
  return Json{{"client_id", "cli_new"},
              {"client_secret", "app-s3cret"},
              {"user_info", {{"open_id", "ou_owner"}, {"tenant_brand", "feishu"}}}}
      .dump();
}

// The bridges of a test share this fixture's database, settings, credentials, clock and fake
// platform. Their callbacks capture the fixture by pointer, so a bridge must not be used after its
// test has ended; the tests keep it in a local variable.
class FeishuOnboardingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = repository::OpenSQLite(ctx_, dir_.path() + "/ws.db");
    PLUVO_ASSERT_OK(db);
    db_ = *db;
    PLUVO_ASSERT_OK(repository::EnsureWorkspaceSchema(ctx_, *db_));
    // Needed by the test that switches the bridge on, which expects this open_id as the
    // configuration's bot_open_id.
    fake_.Answer("/open-apis/bot/v3/info",
                 R"({"code":0,"bot":{"open_id":"ou_bot","app_name":"Pluvo"}})");
    fake_.AnswerRegistration("init", {kInitAnswer});
  }

  // With with_models the bridge can inspect a single model, "gpt", whose default reasoning is
  // "medium". Without it the inspect dependency stays unset, and an approved app is saved but not
  // switched on.
  std::shared_ptr<Service> NewBridge(bool with_models) {
    Dependencies d;
    d.store = std::make_shared<repository::feishu::Store>(db_);
    // A missing key is a successful result holding an empty optional, which keeps "not set" apart
    // from a failed read.
    d.get_setting = [this](std::string_view key) -> Result<std::optional<std::string>> {
      std::lock_guard lock(mu_);
      auto it = settings_.find(std::string(key));
      if (it == settings_.end()) return std::optional<std::string>();
      return std::optional<std::string>(it->second);
    };
    d.set_setting = [this](std::string_view key, std::string_view value) {
      std::lock_guard lock(mu_);
      settings_[std::string(key)] = std::string(value);
      return Error();
    };
    d.get_credential = [this](std::string_view ref) -> Result<std::string> {
      std::lock_guard lock(mu_);
      auto it = credentials_.find(std::string(ref));
      return it == credentials_.end() ? std::string() : it->second;
    };
    // Fails before touching the map while fail_credential_saves_ is set, so a failed save leaves
    // no credential behind.
    d.set_credential = [this](std::string_view ref, std::string_view secret) {
      std::lock_guard lock(mu_);
      if (fail_credential_saves_) return Error("credential store is read-only");
      credentials_[std::string(ref)] = std::string(secret);
      return Error();
    };
    d.clear_credential = [this](std::string_view ref) {
      std::lock_guard lock(mu_);
      credentials_.erase(std::string(ref));
      return Error();
    };
    // Copied into a local so that the factory captures the URL by value and does not depend on the
    // fixture pointer.
    const std::string base = fake_.url();
    d.factory = [base](const std::string& app_id, const std::string& secret) {
      return platform::feishu::New(app_id, secret, {.base_url = base});
    };
    d.registrar = std::make_shared<platform::feishu::RegistrationClient>(
        platform::feishu::RegistrationOptions{.base_url = base});
    // The bridge reads this clock while holding its attempt mutex, so mu_ is taken inside that
    // one. Calling the bridge with mu_ held would lock mu_ twice on the same thread.
    d.now = [this] {
      std::lock_guard lock(mu_);
      return now_;
    };
    d.workspace_dir = "/work/space";
    d.connection_lock_dir = dir_.path() + "/locks";
    if (with_models) {
      d.inspect = [](const Context&, const std::string&) -> Result<std::vector<ModelOption>> {
        return std::vector<ModelOption>{
            {.value = "gpt", .default_reasoning = "medium", .reasoning_options = {"medium"}}};
      };
    }
    // A failure is recorded with EXPECT and answered with a null pointer, because the ASSERT
    // macros only work in functions that return void.
    auto bridge = Service::New(std::move(d));
    EXPECT_TRUE(bridge.ok());
    return bridge.ok() ? *bridge : nullptr;
  }

  // Moves the manual clock without sleeping. Poll pace and expiry depend on it alone, so a test
  // must advance it by at least the announced interval before a poll reaches the fake.
  void Advance(std::chrono::seconds d) {
    std::lock_guard lock(mu_);
    now_ = now_.Add(d);
  }

  // The revision must equal that of the current configuration, which is 0 until something is
  // saved. On an error the test fails and gets an empty view, so the checks that follow fail too
  // instead of reading a missing value.
  FeishuOnboarding Begin(Service& bridge, uint64_t revision = 0, bool replace = false) {
    Result<FeishuOnboarding> view = bridge.BeginOnboarding(ctx_, {revision, replace});
    EXPECT_TRUE(view.ok()) << (view.ok() ? "" : view.error().Message());
    return view.ok() ? *view : FeishuOnboarding{};
  }

  FeishuOnboarding Poll(Service& bridge, const std::string& id) {
    Result<FeishuOnboarding> view = bridge.PollOnboarding(ctx_, id);
    EXPECT_TRUE(view.ok()) << (view.ok() ? "" : view.error().Message());
    return view.ok() ? *view : FeishuOnboarding{};
  }

  Context ctx_;
  sqldb::testing::TempDir dir_;
  std::shared_ptr<sqldb::DB> db_;
  platform::feishu::testing::FakeOpenPlatform fake_;
  // Guards the maps and the clock, which the callbacks may use from another thread, as in the test
  // that polls from its own thread.
  std::mutex mu_;
  std::map<std::string, std::string> settings_;
  std::map<std::string, std::string> credentials_;
  bool fail_credential_saves_ = false;
  Time now_ = Time::FromUnix(1800000000);
};

// The answer asks for a 1 second interval and 3600 seconds of life, yet the view shows 2000 ms and
// 600 seconds. BeginOnboarding copies both values from the ticket as they are, so these limits are
// applied by the registration client.
TEST_F(FeishuOnboardingTest, BeginShowsTheLinkAsAQRCodeAtTheAnnouncedPace) {
  auto bridge = NewBridge(false);
  fake_.AnswerRegistration("begin", {TicketAnswer(1, 3600)});
  const FeishuOnboarding view = Begin(*bridge);
  EXPECT_EQ(view.state, "pending");
  EXPECT_EQ(view.id.size(), 32u);
  EXPECT_EQ(view.poll_after_ms, 2000);
  EXPECT_EQ(view.url, "https://open.feishu.cn/page/ob?c=1");
  EXPECT_EQ(view.expires_at.Sub(now_), std::chrono::seconds(600));
  EXPECT_TRUE(view.issue.empty());

  const std::string prefix = "data:image/png;base64,";
  // rfind from position 0 is a starts-with check. It is an ASSERT because substr below throws if
  // the text is shorter than the prefix. The 32 base64 characters compared there hold 24 bytes: 8
  // of signature, 4 of chunk length, 4 of chunk type and 4 each for width and height.
  ASSERT_EQ(view.qr_code.rfind(prefix, 0), 0u);
  // "\x89PNG\r\n\x1a\n", then IHDR with a width and height of 256.
  EXPECT_EQ(view.qr_code.substr(prefix.size(), 32), "iVBORw0KGgoAAAANSUhEUgAAAQAAAAEA");

  // Searches the whole serialized view, so a field added later that carried the device code would
  // be caught as well.
  const std::string shown = json::Marshal(view);
  EXPECT_EQ(shown.find("dc-never-shown"), std::string::npos) << shown;

  // The same revision within the expiry continues the same attempt.
  EXPECT_EQ(Begin(*bridge).id, view.id);
  EXPECT_EQ(fake_.RegistrationCalls("begin"), 1);
}

TEST_F(FeishuOnboardingTest, IntervalsAreClampedAndSlowDownRaisesThemToThirtySeconds) {
  auto bridge = NewBridge(false);
  // An interval of 0 becomes the default 5 seconds and 60 is cut to 30.
  for (const auto& [interval, want] : {std::pair{0, 5000}, std::pair{60, 30000}}) {
    fake_.AnswerRegistration("begin", {TicketAnswer(interval)});
    auto view = bridge->BeginOnboarding(ctx_, {0, false});
    PLUVO_ASSERT_OK(view);
    // Ends the attempt so that the next Begin asks the fake again; a live attempt of the same
    // revision would be returned with its old interval. The view checked below is a copy, which
    // cancelling does not change.
    bridge->CancelOnboarding(view->id).error().Ignore();
    EXPECT_EQ(view->poll_after_ms, want) << interval;
  }

  // 28 seconds lies within the limits and is close enough to the maximum to show the cap:
  // slow_down adds 5, and min(33, 30) gives 30.
  fake_.AnswerRegistration("begin", {TicketAnswer(28)});
  fake_.AnswerRegistration("poll", {R"({"error":"slow_down"})"});
  const FeishuOnboarding begun = Begin(*bridge);
  EXPECT_EQ(begun.poll_after_ms, 28000);

  // Too early: the view answers unchanged without asking Feishu.
  Advance(std::chrono::seconds(27));
  EXPECT_EQ(Poll(*bridge, begun.id).poll_after_ms, 28000);
  EXPECT_EQ(fake_.RegistrationCalls("poll"), 0);

  // The clock now stands exactly at the announced time. Only an earlier time is refused, so this
  // poll goes out.
  Advance(std::chrono::seconds(1));
  const FeishuOnboarding slowed = Poll(*bridge, begun.id);
  EXPECT_EQ(slowed.state, "pending");
  EXPECT_EQ(slowed.poll_after_ms, 30000);
  EXPECT_EQ(fake_.RegistrationCalls("poll"), 1);
  // 29 seconds tells the two paces apart: the old interval of 28 would allow a poll here, the
  // raised one of 30 does not.
  Advance(std::chrono::seconds(29));
  Poll(*bridge, begun.id);
  EXPECT_EQ(fake_.RegistrationCalls("poll"), 1);
}

TEST_F(FeishuOnboardingTest, ApprovalWithoutAModelSavesTheAppDisabled) {
  auto bridge = NewBridge(false);
  fake_.AnswerRegistration("begin", {TicketAnswer(2)});
  // The answers are used in order, the first poll getting "pending" and the second the approval.
  fake_.AnswerRegistration("poll", {R"({"error":"authorization_pending"})", Approval()});
  const FeishuOnboarding begun = Begin(*bridge);

  Advance(std::chrono::seconds(2));
  EXPECT_EQ(Poll(*bridge, begun.id).state, "pending");
  Advance(std::chrono::seconds(2));
  // This one poll fetches the approval, saves the app disabled and then tries to switch it on. The
  // last step fails here, which still completes the attempt, with the issue "setup_required".
  const FeishuOnboarding done = Poll(*bridge, begun.id);
  EXPECT_EQ(done.state, "completed");
  EXPECT_EQ(done.issue, "setup_required");
  EXPECT_TRUE(done.config_saved);
  EXPECT_FALSE(done.enabled);
  EXPECT_TRUE(done.url.empty());
  EXPECT_TRUE(done.qr_code.empty());

  const platform::feishu::FeishuConfig config = bridge->Config();
  EXPECT_EQ(config.app_id, "cli_new");
  EXPECT_EQ(config.authorized_users, std::vector<std::string>{"ou_owner"});
  // The starting configuration had no permission mode, so the save filled in "ask".
  EXPECT_EQ(config.runtime.permission, "ask");
  EXPECT_FALSE(config.enabled);
  EXPECT_TRUE(config.secret_configured);
  // Only the save counted; the failed switch-on left the revision alone.
  EXPECT_EQ(config.revision, 1u);
  // The secret lives only in the credential store.
  ASSERT_EQ(credentials_.size(), 1u);
  // The credential reference begins with the account id that the save generated, which ties the
  // secret to this very configuration.
  EXPECT_EQ(credentials_.begin()->first.rfind("feishu/" + config.account_id + "/", 0), 0u);
  EXPECT_EQ(credentials_.begin()->second, "app-s3cret");
  const std::string stored = settings_[bridge->SettingKey()];
  EXPECT_EQ(stored.find("app-s3cret"), std::string::npos) << stored;
  EXPECT_EQ(json::Marshal(done).find("app-s3cret"), std::string::npos);

  // A finished attempt stays readable and is not polled again.
  EXPECT_EQ(Poll(*bridge, begun.id).state, "completed");
  EXPECT_EQ(fake_.RegistrationCalls("poll"), 2);
}

TEST_F(FeishuOnboardingTest, ApprovalWithAModelEnablesTheBridge) {
  auto bridge = NewBridge(true);
  // A configuration without an app that already names the model.
  platform::feishu::FeishuConfigInput model;
  // This save brings the revision to 1, which Begin must name below. With no app id in it the
  // configuration does not count as configured, so replace stays false.
  model.runtime.model = "gpt";
  PLUVO_ASSERT_OK(bridge->SaveConfig(ctx_, model));
  fake_.AnswerRegistration("begin", {TicketAnswer(2)});
  fake_.AnswerRegistration("poll", {Approval()});
  const FeishuOnboarding begun = Begin(*bridge, 1);
  Advance(std::chrono::seconds(2));
  const FeishuOnboarding done = Poll(*bridge, begun.id);
  EXPECT_EQ(done.state, "completed");
  EXPECT_TRUE(done.issue.empty()) << done.issue;
  EXPECT_TRUE(done.enabled);
  const platform::feishu::FeishuConfig config = bridge->Config();
  EXPECT_TRUE(config.enabled);
  EXPECT_EQ(config.bot_open_id, "ou_bot");
  // No reasoning was chosen, so this is the default of the inspected model. The model itself
  // survived because the save copies the runtime of the configuration the attempt began from.
  EXPECT_EQ(config.runtime.reasoning, "medium");
  // The model was saved as revision 1, the approved app as 2 and the switch-on as 3.
  EXPECT_EQ(config.revision, 3u);
}

TEST_F(FeishuOnboardingTest, ASaveThatFailsIsRetriedWithTheKeptCredentials) {
  auto bridge = NewBridge(false);
  fake_.AnswerRegistration("begin", {TicketAnswer(2)});
  fake_.AnswerRegistration("poll", {Approval()});
  const FeishuOnboarding begun = Begin(*bridge);
  fail_credential_saves_ = true;
  Advance(std::chrono::seconds(2));
  const FeishuOnboarding failed = Poll(*bridge, begun.id);
  // "saving" is still a live state: the approval and its credentials stay in the attempt, and a
  // later poll can try the save again.
  EXPECT_EQ(failed.state, "saving");
  EXPECT_EQ(failed.issue, "save_failed");
  EXPECT_FALSE(failed.config_saved);

  fail_credential_saves_ = false;
  // The failed poll had already moved the next one 2 seconds ahead, so the retry has to wait for
  // it like any other poll.
  Advance(std::chrono::seconds(2));
  EXPECT_EQ(Poll(*bridge, begun.id).state, "completed");
  // Still one call, since the retry used the kept credentials instead of asking Feishu.
  EXPECT_EQ(fake_.RegistrationCalls("poll"), 1);
  EXPECT_EQ(bridge->Config().app_id, "cli_new");
}

TEST_F(FeishuOnboardingTest, APollInFlightIsNotRepeatedAndCancellingAbortsIt) {
  auto bridge = NewBridge(false);
  fake_.AnswerRegistration("begin", {TicketAnswer(2)});
  fake_.AnswerRegistration("poll", {Approval()});
  const FeishuOnboarding begun = Begin(*bridge);
  Advance(std::chrono::seconds(2));
  fake_.HoldRegistration("poll");
  // Written by the poller thread and read only after join, so it needs no lock.
  std::optional<Result<FeishuOnboarding>> first;
  std::thread poller([&] { first = bridge->PollOnboarding(ctx_, begun.id); });
  // Waits until the poll has reached the fake. Advancing the clock or cancelling earlier could
  // overtake the thread before it marked the attempt as in flight.
  fake_.AwaitRegistration("poll");

  // Past the announced pace, but the first poll is still at Feishu: no second call.
  Advance(std::chrono::seconds(10));
  EXPECT_EQ(Poll(*bridge, begun.id).state, "pending");
  EXPECT_EQ(fake_.RegistrationCalls("poll"), 1);

  // Cancelling aborts the call in flight; the approval it would have brought is never saved.
  auto cancelled = bridge->CancelOnboarding(begun.id);
  PLUVO_ASSERT_OK(cancelled);
  EXPECT_EQ(cancelled->state, "cancelled");
  // Joined before the held answer is released, so the poll can return only because cancelling
  // aborted it.
  poller.join();
  fake_.ReleaseRegistration("poll");
  ASSERT_TRUE(first.has_value());
  PLUVO_ASSERT_OK(*first);
  // After its call the first poll finds the attempt no longer live and returns the cancelled view
  // without looking at the result.
  EXPECT_EQ((*first)->state, "cancelled");
  EXPECT_TRUE(bridge->Config().app_id.empty());
  EXPECT_TRUE(credentials_.empty());
}

TEST_F(FeishuOnboardingTest, FinalAnswersEndTheAttempt) {
  struct Case {
    std::string answer;
    const char* state;
    const char* issue;
  };
  for (const Case& c :
       {Case{R"({"error":"expired_token"})", "expired", "expired"},
        Case{R"({"error":"access_denied"})", "denied", "denied"},
        Case{R"({"error":"boom"})", "failed", "failed"},
        Case{R"({"user_info":{"tenant_brand":"lark"}})", "unsupported", "unsupported"}}) {
    SCOPED_TRACE(c.answer);
    // A new bridge for each case, over the same settings. None of these answers saves anything, so
    // the revision stays 0 and the plain Begin keeps working.
    auto bridge = NewBridge(false);
    fake_.AnswerRegistration("begin", {TicketAnswer(2)});
    fake_.AnswerRegistration("poll", {c.answer});
    const FeishuOnboarding begun = Begin(*bridge);
    Advance(std::chrono::seconds(2));
    const FeishuOnboarding ended = Poll(*bridge, begun.id);
    EXPECT_EQ(ended.state, c.state);
    // An ending that Feishu reports uses its state as the issue too. This tells an expired token
    // from the attempt's own expiry, which leaves the issue empty.
    EXPECT_EQ(ended.issue, c.issue);
    EXPECT_TRUE(ended.url.empty());
    EXPECT_FALSE(ended.config_saved);
  }
}

TEST_F(FeishuOnboardingTest, ExpiryNetworkFailuresAndABadLink) {
  auto bridge = NewBridge(false);
  // A lifetime of 60 seconds. The clock moves by 2 and then by 60, so the last poll comes at 62
  // and is past it.
  fake_.AnswerRegistration("begin", {TicketAnswer(2, 60)});
  fake_.Answer("/oauth/v1/app/registration#poll", "{}", 503);
  const FeishuOnboarding begun = Begin(*bridge);
  Advance(std::chrono::seconds(2));
  const FeishuOnboarding offline = Poll(*bridge, begun.id);
  // A failed call is not final: the state and the link stay, and only the issue tells the user
  // about it.
  EXPECT_EQ(offline.state, "pending");
  EXPECT_EQ(offline.issue, "network");
  EXPECT_FALSE(offline.url.empty());
  // The attempt's own expiry ends it without an issue.
  Advance(std::chrono::seconds(60));
  const FeishuOnboarding expired = Poll(*bridge, begun.id);
  EXPECT_EQ(expired.state, "expired");
  EXPECT_TRUE(expired.issue.empty());

  // One link each with a wrong scheme, a user part, an explicit port and a foreign host. The
  // failed attempt is no longer live, so each Begin starts a new one.
  for (const char* link : {"http://open.feishu.cn/x", "https://u@open.feishu.cn/x",
                           "https://open.feishu.cn:8443/x", "https://feishu.example/x"}) {
    SCOPED_TRACE(link);
    fake_.AnswerRegistration("begin", {TicketAnswer(2, 600, link)});
    const FeishuOnboarding failed = Begin(*bridge);
    EXPECT_EQ(failed.state, "failed");
    EXPECT_EQ(failed.issue, "unavailable");
    EXPECT_TRUE(failed.url.empty());
  }
}

TEST_F(FeishuOnboardingTest, ConflictsCancellationAndUnknownAttempts) {
  auto bridge = NewBridge(false);
  EXPECT_TRUE(
      Is(bridge->BeginOnboarding(ctx_, {5, false}).error(), platform::feishu::ErrFeishuConflict));

  // A configured app is replaced only when asked.
  platform::feishu::FeishuConfigInput manual;
  manual.app_id = "cli_manual";
  PLUVO_ASSERT_OK(bridge->SaveConfig(ctx_, manual));
  EXPECT_TRUE(
      Is(bridge->BeginOnboarding(ctx_, {1, false}).error(), platform::feishu::ErrFeishuConflict));
  fake_.AnswerRegistration("begin", {TicketAnswer(2)});
  const FeishuOnboarding begun = Begin(*bridge, 1, true);
  EXPECT_EQ(begun.state, "pending");

  // An id of the right length that belongs to no attempt is answered like the malformed one below.
  EXPECT_TRUE(Is(bridge->PollOnboarding(ctx_, "0123456789abcdef0123456789abcdef").error(),
                 platform::feishu::ErrFeishuNotFound));
  EXPECT_TRUE(Is(bridge->CancelOnboarding("other").error(), platform::feishu::ErrFeishuNotFound));

  // A configuration saved meanwhile ends the attempt as a conflict.
  manual.expected_revision = 1;
  manual.app_id = "cli_other";
  PLUVO_ASSERT_OK(bridge->SaveConfig(ctx_, manual));
  // The clock has not moved since Begin, so this poll is too early to reach Feishu. The conflict
  // shows all the same because expiry and revision are checked before the pace.
  const FeishuOnboarding conflict = Poll(*bridge, begun.id);
  EXPECT_EQ(conflict.state, "conflict");
  EXPECT_EQ(conflict.issue, "config_changed");

  // A new attempt replaces it; cancelling answers the view.
  const FeishuOnboarding second = Begin(*bridge, 2, true);
  EXPECT_NE(second.id, begun.id);
  auto cancelled = bridge->CancelOnboarding(second.id);
  PLUVO_ASSERT_OK(cancelled);
  EXPECT_EQ(cancelled->state, "cancelled");
  EXPECT_TRUE(cancelled->url.empty());
  // Cancelling keeps the attempt as the current one, so its id can still be polled and answers
  // with the final state.
  EXPECT_EQ(Poll(*bridge, second.id).state, "cancelled");
}

}  // namespace
}  // namespace pluvo::service::feishu
