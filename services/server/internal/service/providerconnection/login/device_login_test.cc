/*
 * Exercises DeviceLogin through its public calls, mostly against an in-memory tool and account,
 * and once against a scripted plug-in process. The fixture keeps shared handles to the fakes, so a
 * test can change what the tool answers between Begin and Poll and then read what the login did to
 * the account. Expiry is driven by a manual clock, while the gate test uses real threads and short
 * real waits. Between them the tests cover a full sign-in, replaced and expired attempts, the
 * account lock held by outstanding tasks, sign-out, reported failures and closing.
 */
#include "services/server/internal/service/providerconnection/login/device_login.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "packages/base/format.h"
#include "packages/base/testing/eventually.h"
#include "packages/base/testing/manual_clock.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/generationengine/failures.h"
#include "packages/generationengine/pluginrpc/fake_plugin.h"
#include "packages/generationengine/pluginrpc/remote_setup.h"
#include "services/server/internal/service/providerconnection/login/login_test_support.h"

namespace pluvo::service::providerconnection::login {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::MemoryAccount;
using testing::ScriptedTool;

// Written out here instead of taken from the sentinel, so a change to the text users see fails the
// tests.
constexpr char kDeviceExpired[] = "登录操作已过期，请重新登录 / Sign-in expired; start again";

class DeviceLoginTest : public ::testing::Test {
 protected:
  // Each login made here shares the fixture's tool, account and clock, so two logins in one test
  // see the same remembered identity. A null gate is passed on unchanged.
  std::unique_ptr<DeviceLogin> Make(std::shared_ptr<Gate> gate = nullptr) {
    LoginConfig config{.provider_id = "codex-cli",
                       .setup = testing::DeviceSetup(tool_),
                       .gate = std::move(gate),
                       .busy = testing::Outstanding(outstanding_),
                       .account = account_};
    // Only the clock is replaced; the ten-minute lifetime the tests measure is the default of the
    // timing settings.
    config.timing.clock = &clock_;
    return std::make_unique<DeviceLogin>(std::move(config));
  }

  // Held by shared_ptr because the login keeps using the tool after Make returns; flags set later,
  // such as poll_completes, take effect on its next call.
  std::shared_ptr<ScriptedTool> tool_ = std::make_shared<ScriptedTool>();
  std::shared_ptr<MemoryAccount> account_ = std::make_shared<MemoryAccount>();
  std::shared_ptr<std::atomic<bool>> outstanding_ = std::make_shared<std::atomic<bool>>(false);
  testsupport::ManualClock clock_;
  const Context ctx_ = Context::Background();
};

// Walks one attempt from start to finish with a single login: open, checked too early, completed,
// then used up.
TEST_F(DeviceLoginTest, BeginHandsOutADeviceCodeThatAChecksCompletesAndRemembers) {
  auto login = Make();
  Result<PluginLoginResult> begun = login->Begin(ctx_, false);
  PLUVO_ASSERT_OK(begun);
  EXPECT_EQ(begun->challenge.status, "pending");
  EXPECT_EQ(begun->challenge.verification_uri, "https://example.com/device");
  EXPECT_EQ(begun->challenge.user_code, "AB-12");
  EXPECT_THAT(begun->challenge.device_code, MatchesRegex("plugin-login-[0-9a-f]{16}"));
  EXPECT_EQ(begun->challenge.message,
            "请完成授权，然后检查登录状态 / Complete authorization, then check sign-in status");
  EXPECT_TRUE(login->Pending());
  // While an attempt is open the account is not even reported, since it may be about to change.
  EXPECT_EQ(login->CurrentAccount(ctx_).error().Message(), "请完成登录 / Finish signing in");

  // Not complete yet: the same challenge again.
  Result<PluginLoginResult> waiting = login->Poll(ctx_, begun->challenge.device_code);
  PLUVO_ASSERT_OK(waiting);
  // Compares the whole challenge, device code included: an early check must not issue a new code
  // or lose the address.
  EXPECT_EQ(waiting->challenge, begun->challenge);

  tool_->poll_completes = true;
  Result<PluginLoginResult> done = login->Poll(ctx_, begun->challenge.device_code);
  PLUVO_ASSERT_OK(done);
  EXPECT_EQ(done->challenge.status, "completed");
  EXPECT_EQ(done->challenge.message, "signed in as acct-a");
  EXPECT_EQ(done->account_key, "acct-a");
  EXPECT_FALSE(login->Pending());
  EXPECT_EQ(account_->identity(), "acct-a");
  EXPECT_TRUE(account_->signed_in());
  // AccountKey answers only now that Pending is false.
  EXPECT_THAT(login->AccountKey(ctx_), testsupport::IsOkAndHolds(std::string("acct-a")));
  // The attempt is used up.
  EXPECT_EQ(login->Poll(ctx_, begun->challenge.device_code).error().Message(), kDeviceExpired);
}

// Covers both ways an attempt dies: a later Begin replaces it, or its time runs out.
TEST_F(DeviceLoginTest, OnlyTheLatestAttemptCountsAndOnlyForTenMinutes) {
  auto login = Make();
  Result<PluginLoginResult> first = login->Begin(ctx_, false);
  PLUVO_ASSERT_OK(first);
  Result<PluginLoginResult> second = login->Begin(ctx_, false);
  PLUVO_ASSERT_OK(second);
  EXPECT_NE(first->challenge.device_code, second->challenge.device_code);
  // The first code fails although no time has passed on the manual clock, so replacement alone
  // ends it.
  EXPECT_TRUE(Is(login->Poll(ctx_, first->challenge.device_code).error(), ErrLoginExpired()));

  clock_.Advance(9min);
  EXPECT_TRUE(login->WorkspaceBusy()) << "an unexpired attempt keeps the workspace busy";
  // 9 min + 1 min lands exactly on the expiry time, which still counts as valid.
  clock_.Advance(1min);
  // The baseline tells a refusal by the login itself from one that reached the plug-in.
  const int polls = tool_->Polls();
  PLUVO_EXPECT_OK(login->Poll(ctx_, second->challenge.device_code));
  EXPECT_EQ(tool_->Polls(), polls + 1) << "exactly 10 minutes after the start still polls";

  // One nanosecond past the limit is enough to expire the attempt.
  clock_.Advance(1ns);
  EXPECT_FALSE(login->WorkspaceBusy());
  EXPECT_EQ(login->Poll(ctx_, second->challenge.device_code).error().Message(), kDeviceExpired);
  // The count has not moved since the last valid check: an expired code is turned away without
  // asking the plug-in.
  EXPECT_EQ(tool_->Polls(), polls + 1);
  // Still expired, so AccountKey waits for a new sign-in.
  EXPECT_TRUE(login->Pending());
}

TEST_F(DeviceLoginTest, OutstandingTasksKeepTheAccountTheyWereSubmittedWith) {
  *outstanding_ = true;
  auto login = Make();
  // Without a remembered identity no sign-in may start.
  EXPECT_EQ(login->Begin(ctx_, false).error().Message(),
            "请先恢复提交任务时的账号 / Restore the account used by outstanding tasks");
  // A forced one fails before anything is reset.
  account_->Remember("acct-a");
  // Forcing is refused even though an identity is now remembered, because a forced start would
  // reset the account the tasks depend on.
  EXPECT_TRUE(Is(login->Begin(ctx_, true).error(), ErrSwitchBlocked()));
  EXPECT_EQ(account_->resets(), 0);
  // Neither refusal got as far as the plug-in.
  EXPECT_EQ(tool_->Starts(), 0);

  // An ordinary start is allowed now: acct-a is remembered, so the login knows which account to
  // insist on.
  Result<PluginLoginResult> begun = login->Begin(ctx_, false);
  PLUVO_ASSERT_OK(begun);
  tool_->poll_completes = true;
  // The tool finishes the sign-in, but with acct-b where acct-a is expected, so the check must
  // fail without touching the stored identity.
  tool_->Report("ready", "acct-b");
  EXPECT_EQ(login->Poll(ctx_, begun->challenge.device_code).error().Message(),
            "请恢复提交任务时的原账号 / Restore the original task account");
  // The attempt survives the mismatch; otherwise the Poll below with the same code would report it
  // as expired.
  EXPECT_TRUE(login->Pending());
  EXPECT_EQ(account_->identity(), "acct-a");

  // The user switches back: the kept attempt completes.
  tool_->Report("ready", "acct-a");
  Result<PluginLoginResult> done = login->Poll(ctx_, begun->challenge.device_code);
  PLUVO_ASSERT_OK(done);
  EXPECT_EQ(done->account_key, "acct-a");
  EXPECT_FALSE(login->Pending());
  EXPECT_TRUE(Is(login->Logout(ctx_), ErrSignOutBlocked()));
}

// The scenarios use fresh logins but share tool_ and account_, so each one puts back the tool
// flags it sets before the next begins.
TEST_F(DeviceLoginTest, StartOutcomesAndSignOut) {
  {
    SCOPED_TRACE("a plug-in that completes at once");
    tool_->start_completes = true;
    auto login = Make();
    Result<PluginLoginResult> begun = login->Begin(ctx_, false);
    PLUVO_ASSERT_OK(begun);
    EXPECT_EQ(begun->challenge.status, "completed");
    EXPECT_EQ(begun->challenge.message, "signed in as acct-a");
    // Nothing is left to check, so no device code is handed out.
    EXPECT_TRUE(begun->challenge.device_code.empty());
    EXPECT_FALSE(login->Pending());
    tool_->start_completes = false;
  }
  {
    SCOPED_TRACE("failed starts");
    tool_->start_error = Error("tool crashed");
    auto login = Make();
    EXPECT_EQ(login->Begin(ctx_, false).error().Message(), "tool crashed");
    EXPECT_FALSE(login->Pending()) << "an ordinary start puts pending back";
    EXPECT_EQ(login->Begin(ctx_, true).error().Message(), "tool crashed");
    EXPECT_TRUE(login->Pending()) << "a forced start has reset the account already";
    tool_->start_error = Error();
  }
  {
    SCOPED_TRACE("sign-out forgets the identity");
    // Remembered again because the forced start in the previous scenario has reset the account.
    account_->Remember("acct-a");
    auto login = Make();
    // Leaves an attempt open on purpose, so Logout has to end it as well as forget the identity.
    PLUVO_ASSERT_OK(login->Begin(ctx_, false));
    PLUVO_ASSERT_OK(login->Logout(ctx_));
    EXPECT_FALSE(login->Pending());
    EXPECT_EQ(account_->identity(), "");
    EXPECT_FALSE(login->WorkspaceBusy());
    // So any account may sign in next.
    tool_->start_completes = true;
    // A different account from the one just forgotten; it would be refused if the old identity
    // still bound the sign-in.
    tool_->Report("ready", "acct-z");
    Result<PluginLoginResult> next = login->Begin(ctx_, false);
    PLUVO_ASSERT_OK(next);
    EXPECT_EQ(next->account_key, "acct-z");
  }
}

// Checks the error in its two forms: the public failure with code and reason, and the shorter one
// shown to users.
TEST_F(DeviceLoginTest, InspectionFailuresTheToolReports) {
  auto login = Make();
  tool_->Report("login_required", "");
  Error err = login->CurrentAccount(ctx_).error();
  std::optional<generationengine::PublicError> shown = generationengine::PublicFailure(err);
  ASSERT_TRUE(shown.has_value()) << err.Message();
  // The code is the provider id plus a suffix: "codex-cli" + "_authentication".
  EXPECT_EQ(shown->code, "codex-cli_authentication");
  EXPECT_EQ(shown->reason, "authentication");
  EXPECT_EQ(shown->message,
            "尚未登录或登录已失效，请重新登录 / Sign in again to restore the connection");
  // Wrapped with %w to show that the failure is still found beneath added context.
  std::optional<ShownFailure> for_users = ShownFailureOf(Errorf("check: %w", err));
  ASSERT_TRUE(for_users.has_value());
  EXPECT_TRUE(for_users->authentication);
  EXPECT_EQ(for_users->message, shown->message);
  EXPECT_FALSE(ShownFailureOf(Error("plain")).has_value());

  // Ready is not enough on its own: with an empty account key there is nothing to compare or
  // remember.
  tool_->Report("ready", "");
  EXPECT_EQ(login->CurrentAccount(ctx_).error().Message(),
            "尚未确认登录账号 / Account identity is not confirmed");
}

// Two logins on one gate stand for two plug-ins of the same host: a call admitted by one holds
// back the sign-in of the other.
TEST_F(DeviceLoginTest, SignInStepsWaitForGenerationCallsOnTheSharedGate) {
  auto gate = std::make_shared<Gate>();
  auto generating = Make(gate);
  auto other = Make(gate);
  Result<Admission> use = generating->Use(ctx_);
  PLUVO_ASSERT_OK(use);

  std::atomic<bool> begun{false};
  // Captures locals by reference, so the thread must be joined before the test returns.
  std::thread step([&] {
    PLUVO_EXPECT_OK(other->Begin(ctx_, false));
    begun = true;
  });
  // The sleep gives the thread time to reach the gate. A slow thread cannot fail the check below,
  // since begun is then still false.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(begun) << "a sign-in step of any plug-in of the host waits for the call";
  EXPECT_TRUE(generating->WorkspaceBusy());
  use->release();
  step.join();
  EXPECT_TRUE(begun);

  // A step whose request ends while waiting gives up.
  Result<Admission> again = generating->Use(ctx_);
  PLUVO_ASSERT_OK(again);
  // This timeout runs in real time; clock_ is never advanced in this test.
  auto [short_ctx, cancel] = WithTimeout(ctx_, 30ms);
  EXPECT_TRUE(Is(other->Begin(short_ctx, false).error(), ErrDeadlineExceeded()));
  again->release();

  // After Close every entry fails.
  PLUVO_ASSERT_OK(generating->Close(ctx_));
  // A closed login reports itself as pending although no attempt is open on it.
  EXPECT_TRUE(generating->Pending());
  EXPECT_TRUE(Is(generating->Use(ctx_).error(), ErrClosing()));
  EXPECT_TRUE(Is(generating->Begin(ctx_, false).error(), ErrClosing()));
}

// The real plug-in protocol: a script plug-in that starts a device sign-in, completes on
// the second step and reports its account.
constexpr char kDevicePluginScript[] = R"py(
req = json.loads(request)
method = req["method"]
def reply(setup):
    print(json.dumps({"protocol":1,"done":True,"setup":setup}), flush=True)
if method == "auth.start":
    reply({"privateState":{"step":1},
           "login":{"VerificationURL":"https://example.com/device","UserCode":"WX-34"}})
elif method == "auth.poll":
    reply({"login":{"Complete":req.get("privateState",{}).get("step") == 1}})
elif method == "setup.inspect":
    reply({"accountKey":"acct-real","status":{"state":"ready","message":"ready as real"}})
else:
    reply({})
)py";

// The script completes auth.poll only if step 1 comes back in privateState, so the test also
// proves that the state returned by auth.start is kept and sent with the check. If it were lost,
// Poll would still answer pending.
TEST_F(DeviceLoginTest, ARealPluginProcessSignsInAndReportsItsAccount) {
  generationengine::pluginrpc::testing::FakePlugin plugin({}, kDevicePluginScript);
  generationengine::pluginrpc::Client client{.executable = plugin.executable()};
  // No gate and no manual clock here: the login runs on its defaults.
  LoginConfig config{.provider_id = "script-cli",
                     .setup = generationengine::pluginrpc::RemoteSetup(client, "device", {}),
                     .busy = testing::Outstanding(outstanding_),
                     .account = account_};
  DeviceLogin login(std::move(config));
  Result<PluginLoginResult> begun = login.Begin(ctx_, false);
  PLUVO_ASSERT_OK(begun);
  EXPECT_EQ(begun->challenge.user_code, "WX-34");
  Result<PluginLoginResult> done = login.Poll(ctx_, begun->challenge.device_code);
  PLUVO_ASSERT_OK(done);
  EXPECT_EQ(done->challenge.status, "completed");
  EXPECT_EQ(done->challenge.message, "ready as real");
  EXPECT_EQ(done->account_key, "acct-real");
  EXPECT_EQ(account_->identity(), "acct-real");
  // Asks the process again through setup.inspect and must get the account that was just
  // remembered.
  EXPECT_THAT(login.CurrentAccount(ctx_), testsupport::IsOkAndHolds(std::string("acct-real")));
}

}  // namespace
}  // namespace pluvo::service::providerconnection::login
