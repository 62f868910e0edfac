/*
 * Checks the wrapper from both sides: what reaches the provider, and whether the admissions taken
 * from the sign-in are given back. Recording fakes stand on each side, and the cases compare the
 * order of provider calls, the session lookups and the use and release counts. The last case
 * replaces the fake sign-in with a real DeviceLogin driven by a small script plug-in, so that an
 * open attempt, its completion and closing are seen through the wrapper. Cases reach the optional
 * faces by dynamic_cast, because NewCLIAsync returns only the AsyncProvider face.
 */
#include "services/server/internal/service/providerconnection/login/cli_async.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/generationengine/errors.h"
#include "packages/generationengine/pluginrpc/fake_plugin.h"
#include "packages/generationengine/pluginrpc/remote_setup.h"
#include "services/server/internal/service/providerconnection/login/device_login.h"
#include "services/server/internal/service/providerconnection/login/login_test_support.h"

namespace pluvo::service::providerconnection::login {
namespace {

namespace gen = generationengine;
using ::testing::HasSubstr;

// The plug-in's provider: records what reached it. The faces it offers are chosen per case.
class RecordingProvider : public gen::AsyncProvider {
 public:
  Result<gen::TaskUpdate> Poll(const Context&, const gen::TaskHandle&) override {
    Record("poll");
    return gen::TaskUpdate{.status = "running"};
  }
  Result<gen::TaskHandle> Submit(const Context&, const gen::Request& request,
                                 const std::string& attempt_id) override {
    // Record takes and frees mu_ itself, so it has to run before the lock below; the mutex is not
    // recursive.
    Record("submit");
    std::lock_guard lock(mu_);
    submitted_.push_back(request);
    return gen::TaskHandle{.id = "task-" + attempt_id};
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<gen::Request> submitted() const {
    std::lock_guard lock(mu_);
    return submitted_;
  }

 protected:
  void Record(const std::string& call) {
    std::lock_guard lock(mu_);
    calls_.push_back(call);
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<gen::Request> submitted_;
};

// Adds the three optional faces that CLIAsync looks for. Submit and Poll stay inherited, so a call
// that takes the plain path is still recorded as "submit" or "poll" and can be told apart from the
// optional one.
class FullProvider final : public RecordingProvider,
                           public gen::ReceiptSubmitter,
                           public gen::AsyncObserver,
                           public gen::AsyncCanceler {
 public:
  Result<gen::TaskHandle> SubmitWithReceipt(const Context&, const gen::Request&,
                                            const std::string& attempt_id,
                                            const Publish& publish) override {
    Record("submit-with-receipt");
    gen::TaskHandle handle{.id = "task-" + attempt_id};
    // A failing publish is returned in place of the handle. publish must not be empty here, and
    // CLIAsync ensures that by choosing this method only when it has one.
    PLUVO_TRY(publish(handle));
    return handle;
  }
  Result<gen::TaskUpdate> Observe(const Context&, const gen::TaskHandle&) override {
    Record("observe");
    return gen::TaskUpdate{.status = "running"};
  }
  Result<bool> Cancel(const Context&, const gen::TaskHandle&) override {
    Record("cancel");
    return true;
  }
};

// A sign-in whose answers a case sets, counting admissions and their releases.
class CountingLogin final : public CLIAuthentication {
 public:
  // A default Error means no error, so admissions succeed until a case sets this.
  Error use_error;
  // One answer serves both AccountKey and CurrentAccount.
  Result<std::string> account = std::string("acct-a");
  std::atomic<int> uses{0};
  std::atomic<int> releases{0};

  Result<PluginLoginResult> Begin(const Context&, bool) override { return PluginLoginResult{}; }
  Error Close(const Context&) override { return Error(); }
  Error Logout(const Context&) override { return Error(); }
  Result<PluginLoginResult> Poll(const Context&, const std::string&) override {
    return PluginLoginResult{};
  }
  bool WorkspaceBusy() const override { return uses != releases; }
  Result<std::string> AccountKey(const Context&) override { return account; }
  Result<std::string> CurrentAccount(const Context&) override { return account; }
  bool Pending() const override { return false; }
  Result<Admission> Use(const Context& ctx) override {
    // A refusal returns before the count goes up, because there is no admission to release; uses
    // and releases then stay equal at 0.
    if (use_error) return use_error;
    ++uses;
    // The release captures this, so the login must outlive the admission. CLIAsync holds it by
    // shared_ptr for the length of a call.
    return Admission{.ctx = ctx, .release = [this] { ++releases; }};
  }
};

// One lookup of a project session, kept so a case can check which account and project it was made
// for.
struct SessionCall {
  std::string account, project_id, project_name;
};

class CLIAsyncTest : public ::testing::Test {
 protected:
  // Builds a lookup that notes its arguments in the fixture and then gives the fixed answer, which
  // may be an error. The note is made first, so a failed lookup is counted too.
  ProjectSession Sessions(Result<std::string> answer = std::string("sess-1")) {
    return [this, answer](const Context&, const std::string& account, const std::string& id,
                          const std::string& name) -> Result<std::string> {
      sessions_.push_back({account, id, name});
      return answer;
    };
  }

  std::shared_ptr<CountingLogin> login_ = std::make_shared<CountingLogin>();
  std::vector<SessionCall> sessions_;
  const Context ctx_ = Context::Background();
};

// Covers the three ways the session id is settled: replaced by the lookup, left alone without a
// project id, and left alone without a lookup function.
TEST_F(CLIAsyncTest, ASubmissionRunsSignedInAndInTheProjectsSession) {
  auto provider = std::make_shared<RecordingProvider>();
  auto wrapped = NewCLIAsync(provider, login_, Sessions());

  gen::Request request{.project_id = "proj-a", .project_name = "Pilot"};
  // A value the caller set beforehand must lose to the looked-up one: "stale" goes in and "sess-1"
  // reaches the provider.
  request.provider_session_id = "stale";
  PLUVO_ASSERT_OK(wrapped->Submit(ctx_, request, "a1"));
  ASSERT_EQ(sessions_.size(), 1u);
  EXPECT_EQ(sessions_[0].account, "acct-a");
  EXPECT_EQ(sessions_[0].project_id, "proj-a");
  EXPECT_EQ(sessions_[0].project_name, "Pilot");
  EXPECT_EQ(provider->submitted().at(0).provider_session_id, "sess-1");

  // Without a project id the session is never asked and the caller's value stays.
  gen::Request unprojected;
  unprojected.provider_session_id = "kept";
  PLUVO_ASSERT_OK(wrapped->Submit(ctx_, unprojected, "a2"));
  EXPECT_EQ(sessions_.size(), 1u);
  EXPECT_EQ(provider->submitted().at(1).provider_session_id, "kept");

  // A plug-in without project sessions submits a project's request without one.
  auto sessionless = NewCLIAsync(provider, login_, nullptr);
  // The project id alone is not enough: with an empty session function the lookup is skipped and
  // the request's empty session id goes through.
  PLUVO_ASSERT_OK(sessionless->Submit(ctx_, gen::Request{.project_id = "proj-a"}, "a3"));
  EXPECT_EQ(provider->submitted().at(2).provider_session_id, "");

  // Three submissions, a1 to a3, took one admission each and gave it back.
  EXPECT_EQ(login_->uses.load(), 3);
  EXPECT_EQ(login_->releases.load(), 3);
}

// Each case fails one step of a submission, in the order CLIAsync runs them. FullProvider is used
// so that both the receipt path and the plain path would leave a record if a refusal let the call
// through.
TEST_F(CLIAsyncTest, RefusedSubmissionsAreNotSubmittedAndNeverReachTheProvider) {
  struct Case {
    const char* name;
    Error use_error;
    Result<std::string> account;
    Result<std::string> session;
    std::string message;
  };
  // Used as the cause for both the admission and the session failure. Its path must not show up in
  // the answer, which the exact message comparison proves.
  const Error secret("sign-in helper at /home/u/.private failed");
  // The account failure is the one whose own text is passed on, since it tells the user what to
  // do; the other two get fixed wording.
  const std::vector<Case> cases = {
      {"admission refused", secret, std::string("acct-a"), std::string("s"),
       "generation was not submitted: 登录环境暂不可用 / Login environment unavailable"},
      {"no account", Error(), Error("请完成登录 / Finish signing in"), std::string("s"),
       "generation was not submitted: 请完成登录 / Finish signing in"},
      {"no session", Error(), std::string("acct-a"), secret,
       "generation was not submitted: 项目会话暂不可用 / Project session unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new login and provider for each case keep the counts and calls from carrying over.
    auto login = std::make_shared<CountingLogin>();
    login->use_error = c.use_error;
    login->account = c.account;
    auto provider = std::make_shared<FullProvider>();
    auto wrapped = NewCLIAsync(provider, login, Sessions(c.session));
    auto receipts = std::dynamic_pointer_cast<gen::ReceiptSubmitter>(wrapped);
    ASSERT_TRUE(receipts);
    Result<gen::TaskHandle> out =
        receipts->SubmitWithReceipt(ctx_, gen::Request{.project_id = "proj-a"}, "a1",
                                    [](const gen::TaskHandle&) { return Error(); });
    ASSERT_FALSE(out.ok());
    EXPECT_TRUE(Is(out.error(), gen::ErrNotSubmitted()));
    EXPECT_EQ(out.error().Message(), c.message);
    EXPECT_FALSE(Is(out.error(), secret)) << "the cause is not passed on";
    EXPECT_TRUE(provider->calls().empty());
    // Holds as 0 and 0 when admission was refused, and as 1 and 1 when a later step failed after
    // admission.
    EXPECT_EQ(login->uses.load(), login->releases.load());
  }
}

TEST_F(CLIAsyncTest, OptionalFacesForwardWhenOfferedAndFallBackOtherwise) {
  const gen::TaskHandle handle{.id = "t1"};
  auto publish = [](const gen::TaskHandle&) { return Error(); };
  {
    SCOPED_TRACE("every face");
    auto provider = std::make_shared<FullProvider>();
    auto wrapped = NewCLIAsync(provider, login_, nullptr);
    auto* receipts = dynamic_cast<gen::ReceiptSubmitter*>(wrapped.get());
    PLUVO_ASSERT_OK(receipts->SubmitWithReceipt(ctx_, {}, "a1", publish));
    // A null publish takes the plain path even though the provider offers receipts, hence "submit"
    // as the second recorded call.
    PLUVO_ASSERT_OK(receipts->SubmitWithReceipt(ctx_, {}, "a2", nullptr));
    PLUVO_ASSERT_OK(dynamic_cast<gen::AsyncObserver*>(wrapped.get())->Observe(ctx_, handle));
    PLUVO_ASSERT_OK(wrapped->Poll(ctx_, handle));
    EXPECT_THAT(dynamic_cast<gen::AsyncCanceler*>(wrapped.get())->Cancel(ctx_, handle),
                testsupport::IsOkAndHolds(true));
    EXPECT_EQ(provider->calls(), (std::vector<std::string>{"submit-with-receipt", "submit",
                                                           "observe", "poll", "cancel"}));
  }
  {
    SCOPED_TRACE("only submit and poll");
    auto provider = std::make_shared<RecordingProvider>();
    auto wrapped = NewCLIAsync(provider, login_, nullptr);
    PLUVO_ASSERT_OK(dynamic_cast<gen::ReceiptSubmitter*>(wrapped.get())
                        ->SubmitWithReceipt(ctx_, {}, "a1", publish));
    PLUVO_ASSERT_OK(dynamic_cast<gen::AsyncObserver*>(wrapped.get())->Observe(ctx_, handle));
    EXPECT_THAT(dynamic_cast<gen::AsyncCanceler*>(wrapped.get())->Cancel(ctx_, handle),
                testsupport::IsOkAndHolds(false));
    // The receipt submission fell back to "submit" and Observe to "poll". Cancel left no record,
    // because the wrapper answered false itself.
    EXPECT_EQ(provider->calls(), (std::vector<std::string>{"submit", "poll"}));
  }
  // Five calls in the first block and three in the second share login_. The cancel that never
  // reached a provider counts as well, since admission comes first.
  EXPECT_EQ(login_->uses.load(), 8);
  EXPECT_EQ(login_->releases.load(), 8);

  // A refused admission of a poll or cancel comes back unchanged.
  login_->use_error = ErrClosing();
  auto wrapped = NewCLIAsync(std::make_shared<FullProvider>(), login_, nullptr);
  EXPECT_TRUE(Is(wrapped->Poll(ctx_, handle).error(), ErrClosing()));
  // Unlike a submission, this error keeps its own message instead of being wrapped as not
  // submitted.
  Result<bool> cancelled = dynamic_cast<gen::AsyncCanceler*>(wrapped.get())->Cancel(ctx_, handle);
  EXPECT_EQ(cancelled.error().Message(), "provider connections are closing or closed");
}

// A script plug-in that starts a device sign-in and completes it on the first check.
constexpr char kDeviceScript[] = R"py(
req = json.loads(request)
method = req["method"]
def reply(setup):
    print(json.dumps({"protocol":1,"done":True,"setup":setup}), flush=True)
if method == "auth.start":
    reply({"privateState":{"step":1},
           "login":{"VerificationURL":"https://example.com/device","UserCode":"WX-34"}})
elif method == "auth.poll":
    reply({"login":{"Complete":True}})
elif method == "setup.inspect":
    reply({"accountKey":"acct-real","status":{"state":"ready","message":"ready"}})
else:
    reply({})
)py";

// Follows one real device sign-in through the wrapper: open, completed, then closed. Submitting
// and polling part ways while it is open, because only a submission asks for the current account.
TEST_F(CLIAsyncTest, ASubmissionDuringAnOpenDeviceCodeAttemptIsNotSubmitted) {
  generationengine::pluginrpc::testing::FakePlugin plugin({}, kDeviceScript);
  generationengine::pluginrpc::Client client{.executable = plugin.executable()};
  // No gate or timing is given, so the login makes its own gate and an attempt lives for the
  // default ten minutes.
  auto device = std::make_shared<DeviceLogin>(
      LoginConfig{.provider_id = "script-cli",
                  .setup = generationengine::pluginrpc::RemoteSetup(client, "device", {}),
                  .busy = testing::Outstanding(std::make_shared<std::atomic<bool>>(false)),
                  .account = std::make_shared<testing::MemoryAccount>()});
  auto provider = std::make_shared<RecordingProvider>();
  auto wrapped = NewCLIAsync(provider, device, Sessions());

  // The script's auth.start reply does not say the sign-in is complete, so Begin leaves an attempt
  // open and the login pending.
  Result<PluginLoginResult> begun = device->Begin(ctx_, false);
  PLUVO_ASSERT_OK(begun);
  Result<gen::TaskHandle> refused = wrapped->Submit(ctx_, gen::Request{.project_id = "p"}, "a1");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(Is(refused.error(), gen::ErrNotSubmitted()));
  EXPECT_THAT(refused.error().Message(), HasSubstr("请完成登录 / Finish signing in"));
  // The account check comes before the session lookup, so the lookup was not made.
  EXPECT_TRUE(sessions_.empty());
  EXPECT_TRUE(provider->calls().empty());
  // Polls of tasks already submitted are admitted while the attempt is open.
  PLUVO_ASSERT_OK(wrapped->Poll(ctx_, gen::TaskHandle{.id = "earlier"}));

  // The device code from Begin is the key of the open attempt. The script completes on this check,
  // and the inspection that follows supplies "acct-real".
  PLUVO_ASSERT_OK(device->Poll(ctx_, begun->challenge.device_code));
  PLUVO_ASSERT_OK(wrapped->Submit(ctx_, gen::Request{.project_id = "p"}, "a2"));
  // Only the second submission got as far as the lookup, with the account the script reported.
  ASSERT_EQ(sessions_.size(), 1u);
  EXPECT_EQ(sessions_[0].account, "acct-real");
  EXPECT_FALSE(device->WorkspaceBusy()) << "every admission was released";

  // After closing, admission itself fails. The submission hides that behind the fixed wording,
  // while the poll returns the closing error as it is.
  PLUVO_ASSERT_OK(device->Close(ctx_));
  EXPECT_THAT(wrapped->Submit(ctx_, {}, "a3").error().Message(),
              HasSubstr("登录环境暂不可用 / Login environment unavailable"));
  EXPECT_TRUE(Is(wrapped->Poll(ctx_, gen::TaskHandle{.id = "earlier"}).error(), ErrClosing()));
}

}  // namespace
}  // namespace pluvo::service::providerconnection::login
