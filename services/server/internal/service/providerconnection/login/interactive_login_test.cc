/*
 * Drives a sign-in through its whole life against a scripted browser flow, and once against a real
 * plug-in process. The flow, the tool, the account and the outstanding flag are shared with the
 * login by pointer, so a test steers an operation while it runs: it chooses whether an address is
 * published, fires the finish, then reads what the account remembered. What Make copies, such as
 * the begin wait, has to be set before it is called. Outcomes are recorded on the operation's own
 * thread, so a test polls for them unless Begin itself has answered.
 */
#include "services/server/internal/service/providerconnection/login/interactive_login.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "packages/base/one_shot.h"
#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/generationengine/pluginrpc/fake_plugin.h"
#include "packages/generationengine/pluginrpc/remote_setup.h"
#include "services/server/internal/service/providerconnection/login/login_test_support.h"

namespace pluvo::service::providerconnection::login {
namespace {

using namespace std::chrono_literals;
using ::testing::MatchesRegex;
using testing::MemoryAccount;
using testing::ScriptedTool;

constexpr char kBrowserExpired[] = "登录操作已过期，请重新登录 / Sign-in expired; start again";
// Expected when the flow itself succeeds but the tool then reports another account than the
// remembered one.
constexpr char kIncomplete[] =
    "登录未完成，请确认原账号并重新登录 / Sign-in did not complete; confirm the original account "
    "and retry";
constexpr char kWaitForRequests[] =
    "正在处理请求，请等待当前操作结束 / Wait for active requests before signing in or out";

// The browser flow of a tool: publishes an address when asked to, then runs until the test
// lets it finish (or its context ends).
struct Flow {
  // Read once at the start of each run, so a change reaches only runs that have not got that far.
  std::atomic<bool> publish{true};
  // Stays fired: every later run of the same flow ends without waiting.
  OneShot finish;
  std::atomic<int> runs{0};
};

class InteractiveLoginTest : public ::testing::Test {
 protected:
  // Keeps the tool's inspect and logout but swaps the device steps, start and poll, for a single
  // run function. Logins made by one test share the same flow, tool and account.
  std::unique_ptr<InteractiveLogin> Make() {
    generationengine::SetupCapability setup = testing::DeviceSetup(tool_);
    generationengine::SetupAuthentication auth;
    auth.logout = setup.authentication->logout;
    // The run function holds its own reference to the flow instead of the fixture, because it
    // executes on the operation's thread.
    std::shared_ptr<Flow> flow = flow_;
    auth.run = [flow](const Context& ctx, const generationengine::SetupValues&, bool,
                      generationengine::PublishChallenge publish) -> Error {
      ++flow->runs;
      if (flow->publish) {
        // A refused publication ends the run with that error.
        PLUVO_TRY(publish({.verification_url = "https://example.com/browser", .user_code = "Q1"}));
      }
      // Cancellation is noticed within about 1 ms and returned as the context's error; a fired
      // finish ends the run successfully. With finish fired beforehand the loop body never runs.
      while (!flow->finish.Fired()) {
        if (ctx.WaitFor(1ms)) return ctx.Err();
      }
      return Error();
    };
    setup.authentication = auth;
    LoginConfig config{.provider_id = "browser-cli",
                       .setup = std::move(setup),
                       .busy = testing::Outstanding(outstanding_),
                       .account = account_};
    config.timing.begin_wait = begin_wait_;
    return std::make_unique<InteractiveLogin>(std::move(config));
  }

  // Polls until the operation has recorded its outcome.
  static Result<PluginLoginResult> Outcome(InteractiveLogin& login, const std::string& code) {
    // Starts as an error, so a poll that never happened cannot pass for an outcome.
    Result<PluginLoginResult> seen = Error("never polled");
    EXPECT_TRUE(testsupport::Eventually([&] {
      seen = login.Poll(Context::Background(), code);
      // An error ends the polling as well as a completion does, so the caller still has to check
      // the result.
      return !seen.ok() || seen->challenge.status == "completed";
    }));
    return seen;
  }

  std::shared_ptr<ScriptedTool> tool_ = std::make_shared<ScriptedTool>();
  std::shared_ptr<Flow> flow_ = std::make_shared<Flow>();
  std::shared_ptr<MemoryAccount> account_ = std::make_shared<MemoryAccount>();
  std::shared_ptr<std::atomic<bool>> outstanding_ = std::make_shared<std::atomic<bool>>(false);
  // Long enough that Begin normally answers because of the flow, not the clock; the deadline test
  // lowers it.
  std::chrono::nanoseconds begin_wait_ = 10s;
  const Context ctx_ = Context::Background();
};

TEST_F(InteractiveLoginTest, BeginAnswersThePublishedAddressAndPollReadsTheOutcome) {
  auto login = Make();
  Result<PluginLoginResult> begun = login->Begin(ctx_, false);
  PLUVO_ASSERT_OK(begun);
  EXPECT_EQ(begun->challenge.status, "pending");
  EXPECT_EQ(begun->challenge.verification_uri, "https://example.com/browser");
  EXPECT_EQ(begun->challenge.user_code, "Q1");
  EXPECT_THAT(begun->challenge.device_code, MatchesRegex("plugin-login-[0-9a-f]{16}"));
  EXPECT_TRUE(login->Pending());
  EXPECT_TRUE(login->WorkspaceBusy());
  EXPECT_EQ(login->Use(ctx_).error().Message(),
            "登录操作尚未结束，请稍后重试 / Sign-in is still in progress");
  // Poll does not wait for the flow, which is still held open here; it repeats the pending
  // challenge, device code included.
  Result<PluginLoginResult> again = login->Poll(ctx_, begun->challenge.device_code);
  PLUVO_ASSERT_OK(again);
  EXPECT_EQ(again->challenge, begun->challenge);

  // Lets the run return, after which the tool is inspected and reports its default account,
  // acct-a.
  flow_->finish.Fire();
  Result<PluginLoginResult> done = Outcome(*login, begun->challenge.device_code);
  PLUVO_ASSERT_OK(done);
  EXPECT_EQ(done->challenge.message, "登录账号已确认 / Account identity confirmed");
  EXPECT_EQ(done->account_key, "acct-a");
  EXPECT_EQ(account_->identity(), "acct-a");
  EXPECT_FALSE(login->Pending());
  // The busy state may outlast the recorded outcome by a moment, hence the wait here but not for
  // Pending.
  PLUVO_EXPECT_EVENTUALLY(!login->WorkspaceBusy());
  EXPECT_THAT(login->AccountKey(ctx_), testsupport::IsOkAndHolds(std::string("acct-a")));
  // A code that is not the operation's is answered as expired, even after a sign-in has completed.
  EXPECT_EQ(login->Poll(ctx_, "plugin-login-0000000000000000").error().Message(), kBrowserExpired);
  EXPECT_EQ(login->Poll(ctx_, "").error().Message(), kBrowserExpired);
}

TEST_F(InteractiveLoginTest, AFlowThatPublishesNothingInTimeFailsBeginWithADeadline) {
  // With finish never fired either, only cancellation can end this run.
  flow_->publish = false;
  begin_wait_ = 100ms;
  auto login = Make();
  Error err = login->Begin(ctx_, false).error();
  // The caller's context has no deadline, so this error stems from the 100 ms begin wait.
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded())) << err.Message();
  // The operation was cancelled and records the failure.
  PLUVO_EXPECT_EVENTUALLY(!login->Pending());
  PLUVO_EXPECT_EVENTUALLY(!login->WorkspaceBusy());
  EXPECT_FALSE(account_->signed_in());
}

// Finish is fired before Begin, so the first news is the completion itself: the answer already
// carries the account key and no Poll is needed.
TEST_F(InteractiveLoginTest, AFlowThatCompletesWithoutPublishingAnswersBeginDirectly) {
  flow_->publish = false;
  flow_->finish.Fire();
  auto login = Make();
  Result<PluginLoginResult> begun = login->Begin(ctx_, false);
  PLUVO_ASSERT_OK(begun);
  EXPECT_EQ(begun->challenge.status, "completed");
  EXPECT_EQ(begun->account_key, "acct-a");
}

TEST_F(InteractiveLoginTest, AdmittedGenerationCallsKeepSignInStepsOut) {
  flow_->finish.Fire();
  flow_->publish = false;
  auto login = Make();
  Result<Admission> use = login->Use(ctx_);
  PLUVO_ASSERT_OK(use);
  EXPECT_EQ(login->Begin(ctx_, false).error().Message(), kWaitForRequests);
  EXPECT_EQ(login->Logout(ctx_).Message(), kWaitForRequests);
  use->release();
  // A repeated release must not count twice; the number of running calls is back at zero and Begin
  // is admitted.
  use->release();
  PLUVO_EXPECT_OK(login->Begin(ctx_, false));
}

TEST_F(InteractiveLoginTest, OutstandingTasksNeedTheirAccountAndSignOutKeepsTheIdentity) {
  *outstanding_ = true;
  account_->Remember("acct-a");
  // The remembered account and the one the tool reports now differ, which every step below depends
  // on.
  tool_->Report("ready", "acct-b");
  flow_->finish.Fire();
  flow_->publish = false;
  auto login = Make();
  EXPECT_TRUE(Is(login->Begin(ctx_, true).error(), ErrSwitchBlocked()));
  // Without force the flow may run despite outstanding tasks, but it ends with acct-b where acct-a
  // is remembered, so it fails and the identity stays.
  EXPECT_EQ(login->Begin(ctx_, false).error().Message(), kIncomplete);
  EXPECT_EQ(account_->identity(), "acct-a");
  EXPECT_TRUE(Is(login->Logout(ctx_), ErrSignOutBlocked()));

  *outstanding_ = false;
  PLUVO_ASSERT_OK(login->Logout(ctx_));
  EXPECT_EQ(account_->identity(), "acct-a") << "a browser sign-out keeps the identity";
  EXPECT_EQ(login->CurrentAccount(ctx_).error().Message(),
            "账号已变化，请重新登录确认 / Account changed; sign in again to confirm");
  account_->Remember("");
  EXPECT_THAT(login->CurrentAccount(ctx_), testsupport::IsOkAndHolds(std::string("acct-b")));
  // CurrentAccount does more than read: it has confirmed the tool's account, which is now the
  // remembered one.
  EXPECT_EQ(account_->identity(), "acct-b");
  tool_->Report("login_required", "");
  EXPECT_EQ(login->CurrentAccount(ctx_).error().Message(),
            "请在设置中确认登录账号 / Confirm the account in settings");
}

TEST_F(InteractiveLoginTest, ASecondBeginCancelsTheFirstWhichThenReportsTheChange) {
  flow_->publish = false;
  auto login = Make();
  Result<PluginLoginResult> first = Error("not run");
  // Begin blocks until there is news, so the first one needs a thread of its own.
  std::thread waiting([&] { first = login->Begin(ctx_, false); });
  // Makes sure the first operation is really running before the second Begin replaces it.
  PLUVO_ASSERT_EVENTUALLY(flow_->runs.load() == 1);
  flow_->publish = true;
  Result<PluginLoginResult> second = login->Begin(ctx_, false);
  // The other thread writes first, so it may be read only after the join.
  waiting.join();
  EXPECT_EQ(first.error().Message(),
            "登录操作已变化，请刷新状态 / Sign-in changed; refresh its status");
  PLUVO_ASSERT_OK(second);
  EXPECT_EQ(second->challenge.user_code, "Q1");

  // Closing cancels the running operation.
  PLUVO_ASSERT_OK(login->Close(ctx_));
  // Close ends the run but does not turn it into a finished sign-in: Pending stays true while Poll
  // answers the closing error.
  EXPECT_TRUE(login->Pending());
  EXPECT_TRUE(Is(login->Poll(ctx_, second->challenge.device_code).error(), ErrClosing()));
}

// The real plug-in protocol: a script plug-in whose browser sign-in publishes an address,
// then ends, and which reports its account.
constexpr char kBrowserPluginScript[] = R"py(
req = json.loads(request)
method = req["method"]
if method == "auth.run":
    print(json.dumps({"protocol":1,"challenge":{"VerificationURL":"https://example.com/b","UserCode":""}}), flush=True)
    print(json.dumps({"protocol":1,"done":True,"setup":{}}), flush=True)
elif method == "setup.inspect":
    print(json.dumps({"protocol":1,"done":True,"setup":{"accountKey":"acct-real","status":{"state":"ready"}}}), flush=True)
else:
    print(json.dumps({"protocol":1,"done":True,"setup":{}}), flush=True)
)py";

TEST_F(InteractiveLoginTest, ARealPluginProcessSignsInInTheBrowser) {
  generationengine::pluginrpc::testing::FakePlugin plugin({}, kBrowserPluginScript);
  generationengine::pluginrpc::Client client{.executable = plugin.executable()};
  LoginConfig config{.provider_id = "script-cli",
                     .setup = generationengine::pluginrpc::RemoteSetup(client, "interactive", {}),
                     .busy = testing::Outstanding(outstanding_),
                     .account = account_};
  // Declared after the plug-in and so destroyed before it: the destructor waits for the
  // operation's thread while the plug-in object still exists.
  InteractiveLogin login(std::move(config));
  Result<PluginLoginResult> begun = login.Begin(ctx_, false);
  PLUVO_ASSERT_OK(begun);
  // The flow may already have ended by the time Begin answers.
  if (begun->challenge.status == "pending") {
    EXPECT_EQ(begun->challenge.verification_uri, "https://example.com/b");
    begun = Outcome(login, begun->challenge.device_code);
    PLUVO_ASSERT_OK(begun);
  }
  // This key comes from the script's answer to setup.inspect; the scripted tool takes no part in
  // this test.
  EXPECT_EQ(begun->account_key, "acct-real");
  EXPECT_EQ(account_->identity(), "acct-real");
}

}  // namespace
}  // namespace pluvo::service::providerconnection::login
