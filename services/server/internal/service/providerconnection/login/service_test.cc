/*
 * Drives the sign-in service over a database-backed credential service, with sign-in operations
 * that a test can hold, count and make fail. The fixture lists one OAuth provider and one with a
 * typed key and counts the admissions the service asks for, until a test installs an admission of
 * its own. The tests go through the registration rules, the one-at-a-time slot, closing and the
 * readiness marker, and end with a real device sign-in joined to the runtime manager.
 */
#include "services/server/internal/service/providerconnection/login/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/time_text.h"
#include "services/server/internal/service/credentials/credentials_test_support.h"
#include "services/server/internal/service/providerconnection/login/device_login.h"
#include "services/server/internal/service/providerconnection/login/login_test_support.h"
#include "services/server/internal/service/runtimemanager/manager.h"

namespace pluvo::service::providerconnection::login {
namespace {

using namespace std::chrono_literals;
using credentials::testing::Group;
using repository::settings::testing::TestEngine;

// A sign-in whose steps a test holds and counts.
struct Steps {
  std::atomic<int> begins{0};
  std::atomic<int> completes{0};
  std::string last_code;
  OneShot hold_begin;  // fired: begins go through
  std::atomic<int> closes{0};
  Error close_error;
  OneShot hold_close;
  std::atomic<bool> busy{false};

  // Both gates start open, so a test that does not care about timing is not held. To hold a step,
  // a test assigns a fresh OneShot to the gate before the step runs and fires it later.
  Steps() {
    hold_begin.Fire();
    hold_close.Fire();
  }

  // The functions capture this object, so it has to outlive the calls made through them. An owned
  // sign-in also gets a closer and a busy check.
  ProviderLoginOperations Operations(bool owned) {
    ProviderLoginOperations ops;
    ops.begin = [this](const Context& ctx, bool) -> Result<APIKeyLoginResult> {
      ++begins;
      // Ends early with the context's error, so cancelling the operation frees a held begin.
      if (!hold_begin.WaitOrEnd(ctx)) return ctx.Err();
      return APIKeyLoginResult{.login = {.status = "pending", .device_code = "code-1"}};
    };
    ops.complete = [this](const Context&, const std::string& code) -> Result<APIKeyLoginResult> {
      ++completes;
      last_code = code;
      return APIKeyLoginResult{.login = {.status = "completed"}};
    };
    ops.logout = [](const Context&) -> Result<APIKeyList> { return APIKeyList{}; };
    if (owned) {
      ops.close = [this](const Context&) {
        // Ignores its context, unlike begin, so a held close ends when the test fires the gate and
        // not before.
        hold_close.Wait();
        ++closes;
        return close_error;
      };
      ops.workspace_busy = [this] { return busy.load(); };
    }
    return ops;
  }
};

class SignInServiceTest : public credentials::testing::CredentialsDatabaseTest {
 protected:
  // The catalog holds both credential kinds: "codex-cli" signs in through OAuth, while "openai"
  // takes a typed API key.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CredentialsDatabaseTest::SetUp());
    catalog_->SetGroups({
        Group("codex", {{.id = "codex-cli", .label = "Codex", .credential_kind = "oauth"}}),
        Group("openai", {{.id = "openai", .label = "OpenAI", .credential_kind = "apiKey"}}),
    });
    // The deleter does nothing because service_ in the base fixture keeps the ownership. This
    // pointer only lends it to CredentialsOver.
    shared_ = std::shared_ptr<credentials::Service>(service_.get(), [](credentials::Service*) {});
    logins_ =
        std::make_unique<Service>(std::make_shared<CredentialsOver>(shared_),
                                  [this](const Context& ctx) -> Result<std::function<void()>> {
                                    // Looked up at each call, so a test can install its admission
                                    // after SetUp. Only the default path below is counted in
                                    // admissions_.
                                    if (admission_) return admission_(ctx);
                                    ++admissions_;
                                    return std::function<void()>([] {});
                                  });
  }

  std::shared_ptr<credentials::Service> shared_;
  // What the runtime manager's admission answers, once a test installs one.
  WorkspaceAdmission admission_;
  std::unique_ptr<Service> logins_;
  std::atomic<int> admissions_{0};
};

TEST_P(SignInServiceTest, OnlyRegisteredOAuthProvidersSignIn) {
  Steps steps;
  PLUVO_ASSERT_OK(logins_->SetProviderLoginOperations("codex-cli", steps.Operations(false)));
  // The registration itself succeeds, since the credential kind is not looked at there. The begin
  // below is refused because the catalog says "openai" takes an API key.
  PLUVO_ASSERT_OK(logins_->SetProviderLoginOperations("openai", steps.Operations(false)));
  for (const std::string provider : {"openai", "nope", ""}) {
    SCOPED_TRACE(provider);
    Error err = logins_->BeginProviderLogin(ctx_, provider, false).error();
    EXPECT_TRUE(Is(err, credentials::ErrProviderNotFound)) << err.Message();
    EXPECT_EQ(err.Message(), "api key provider not found");
  }
  EXPECT_EQ(steps.begins, 0);
  PLUVO_EXPECT_OK(logins_->BeginProviderLogin(ctx_, "codex-cli", false));
  EXPECT_EQ(steps.begins, 1);

  // Registration rules.
  EXPECT_EQ(logins_->RegisterPluginLogin("codex-cli", nullptr).Message(),
            "provider login is required");
  // The empty ID and the one with a leading space are refused although their operations are
  // complete.
  for (const std::string bad : {"", " codex-cli"}) {
    EXPECT_EQ(logins_->SetProviderLoginOperations(bad, steps.Operations(false)).Message(),
              "provider login requires a credential ID and begin, complete, logout operations");
  }
  // Starts from valid owned operations and removes just the busy check, so that rule alone can
  // refuse them.
  ProviderLoginOperations unchecked = steps.Operations(true);
  unchecked.workspace_busy = nullptr;
  EXPECT_EQ(logins_->SetProviderLoginOperations("codex-cli", unchecked).Message(),
            "owned provider login requires a read-only workspace busy check");
}

TEST_P(SignInServiceTest, ACheckNeedsADeviceCodeAndGetsItTrimmed) {
  Steps steps;
  PLUVO_ASSERT_OK(logins_->SetProviderLoginOperations("codex-cli", steps.Operations(false)));
  // Spaces and a tab trim to nothing, so the service answers before the operation is called and
  // completes stays at 0.
  Error blank = logins_->CompleteProviderLogin(ctx_, "codex-cli", " \t ").error();
  EXPECT_TRUE(Is(blank, ErrChallengeRequired())) << blank.Message();
  EXPECT_EQ(steps.completes, 0);
  PLUVO_ASSERT_OK(logins_->CompleteProviderLogin(ctx_, "codex-cli", "  code-1\n"));
  EXPECT_EQ(steps.last_code, "code-1");
}

TEST_P(SignInServiceTest, ClearingATypedKeySkipsTheAdmissionASignOutTakesIt) {
  Steps steps;
  PLUVO_ASSERT_OK(logins_->SetProviderLoginOperations("codex-cli", steps.Operations(false)));
  PLUVO_ASSERT_OK(shared_->SetAPIKey(ctx_, "openai", "sk-typed"));
  PLUVO_ASSERT_OK(logins_->ClearAPIKey(ctx_, "openai"));
  // Clearing the typed key returns before WithProviderLogin, where the admission would be taken.
  EXPECT_EQ(admissions_, 0);
  EXPECT_EQ(shared_->Get("openai")->value, "");
  PLUVO_ASSERT_OK(logins_->ClearAPIKey(ctx_, "codex-cli"));
  EXPECT_EQ(admissions_, 1);
  // An unknown provider is refused by the catalog lookup, before the choice between sign-out and
  // typed key.
  EXPECT_TRUE(Is(logins_->ClearAPIKey(ctx_, "nope").error(), credentials::ErrProviderNotFound));

  // A refused admission is answered unchanged.
  const Error refused("runtime is busy");
  admission_ = [refused](const Context&) -> Result<std::function<void()>> { return refused; };
  EXPECT_TRUE(Is(logins_->BeginProviderLogin(ctx_, "codex-cli", false).error(), refused));
}

TEST_P(SignInServiceTest, OneOperationPerProviderAndAReRegistrationEndsTheWaiter) {
  Steps steps;
  // An unfired gate keeps the first begin inside its operation, and so keeps the provider's slot
  // taken.
  steps.hold_begin = OneShot();
  PLUVO_ASSERT_OK(logins_->SetProviderLoginOperations("codex-cli", steps.Operations(false)));
  std::thread first(
      [&] { PLUVO_EXPECT_OK(logins_->BeginProviderLogin(ctx_, "codex-cli", false)); });
  // The second begin starts once the first is known to hold the slot; otherwise either of them
  // could be the waiter.
  PLUVO_ASSERT_EVENTUALLY(steps.begins.load() == 1);
  // A placeholder error: if the waiter did not store its own result, the check for
  // ErrProviderNotFound below would fail.
  Result<APIKeyLoginResult> second = Error("not run");
  std::thread waiter([&] { second = logins_->BeginProviderLogin(ctx_, "codex-cli", false); });
  // Gives the waiter time to look up the old entry and queue for the slot before the registration
  // is replaced.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(steps.begins, 1) << "the second begin waits for the provider's slot";
  EXPECT_TRUE(logins_->WorkspaceBusy());

  // The new registration shares the old slot. When the gate fires, the first begin ends normally
  // on the old operations. The waiter then gets the slot, finds another entry under the provider
  // and stops with ErrProviderNotFound, so replacement.begins stays at 0.
  Steps replacement;
  PLUVO_ASSERT_OK(logins_->SetProviderLoginOperations("codex-cli", replacement.Operations(false)));
  steps.hold_begin.Fire();
  first.join();
  waiter.join();
  EXPECT_TRUE(Is(second.error(), credentials::ErrProviderNotFound)) << second.error().Message();
  EXPECT_EQ(replacement.begins, 0);
  EXPECT_FALSE(logins_->WorkspaceBusy());
}

TEST_P(SignInServiceTest, CloseWaitsForEveryOwnedSignInAndThenRefusesEverything) {
  // Both sets are owned and registered for the same provider, so the service ends up with two
  // closers and two busy checks.
  Steps old_steps;
  Steps new_steps;
  old_steps.hold_close = OneShot();
  old_steps.close_error = Error("old closer failed");
  new_steps.close_error = Error("new closer failed");
  PLUVO_ASSERT_OK(logins_->SetProviderLoginOperations("codex-cli", old_steps.Operations(true)));
  PLUVO_ASSERT_OK(logins_->SetProviderLoginOperations("codex-cli", new_steps.Operations(true)));
  EXPECT_FALSE(logins_->WorkspaceBusy());
  old_steps.busy = true;
  EXPECT_TRUE(logins_->WorkspaceBusy()) << "earlier busy checks stay recorded";

  // The held closer outlasts the 30 ms, so this call answers the deadline while the closing it
  // started goes on.
  auto [short_ctx, cancel] = WithTimeout(ctx_, 30ms);
  EXPECT_TRUE(Is(logins_->Close(short_ctx), ErrDeadlineExceeded()));
  old_steps.hold_close.Fire();
  // Joins the closing already under way and does not start another, which is why both counters
  // below are 1. The joined error carries the messages of both closers.
  Error closed = logins_->Close(ctx_);
  EXPECT_NE(closed.Message().find("old closer failed"), std::string::npos) << closed.Message();
  EXPECT_NE(closed.Message().find("new closer failed"), std::string::npos) << closed.Message();
  EXPECT_EQ(old_steps.closes, 1);
  EXPECT_EQ(new_steps.closes, 1);
  EXPECT_EQ(logins_->Close(ctx_).Message(), closed.Message());

  EXPECT_TRUE(Is(logins_->BeginProviderLogin(ctx_, "codex-cli", false).error(), ErrClosing()));
  EXPECT_TRUE(Is(logins_->CompleteProviderLogin(ctx_, "codex-cli", "x").error(), ErrClosing()));
  // Refused on entry, before the provider is looked up, so the typed-key path is closed as well.
  EXPECT_TRUE(Is(logins_->ClearAPIKey(ctx_, "openai").error(), ErrClosing()));
  EXPECT_TRUE(Is(logins_->UpdateProviderLoginReadiness(ctx_, "codex-cli", true), ErrClosing()));
  EXPECT_TRUE(Is(logins_->SetProviderLoginOperations("codex-cli", new_steps.Operations(false)),
                 ErrClosing()));
}

TEST_P(SignInServiceTest, ReadinessMarksTheSlotWithTheConfirmationTime) {
  // No operations are registered here; the OAuth kind in the catalog is enough to mark the slot.
  PLUVO_ASSERT_OK(logins_->UpdateProviderLoginReadiness(ctx_, "codex-cli", true));
  const std::string marker = shared_->Get("codex-cli")->value;
  ASSERT_EQ(marker.rfind("oauth:", 0), 0u) << marker;
  // Skips the six characters of "oauth:", and the rest has to parse as an RFC 3339 time.
  PLUVO_EXPECT_OK(ParseRFC3339(marker.substr(6)));
  PLUVO_ASSERT_OK(logins_->UpdateProviderLoginReadiness(ctx_, "codex-cli", false));
  EXPECT_EQ(shared_->Get("codex-cli")->value, "");
  EXPECT_TRUE(Is(logins_->UpdateProviderLoginReadiness(ctx_, "openai", true),
                 credentials::ErrProviderNotFound));
}

// A device sign-in registered with the service, over the credential service's account
// handle and the runtime manager's admission: while the attempt is open the runtime
// directory cannot move.
TEST_P(SignInServiceTest, AnOpenDeviceSignInKeepsTheRuntimeDirectoryInPlace) {
  auto manager = std::make_shared<runtimemanager::Manager>(nullptr, nullptr);
  // A plain pointer, so the manager's busy check does not own the service and must not be asked
  // after logins_ is gone.
  Service* logins = logins_.get();
  manager->SetWorkspaceBusyCheck(
      [logins](const Context&) -> Result<bool> { return logins->WorkspaceBusy(); });
  admission_ = [manager](const Context& ctx) -> Result<std::function<void()>> {
    return manager->BeginWorkspaceAdmission(ctx);
  };
  auto tool = std::make_shared<testing::ScriptedTool>();
  auto login = std::make_shared<DeviceLogin>(
      LoginConfig{.provider_id = "codex-cli",
                  .setup = testing::DeviceSetup(tool),
                  .busy = [](const Context&, const std::string&) -> Result<bool> { return false; },
                  .account = std::make_shared<AccountOver>(
                      shared_->Account("codex-cli", "provider-account.codex-cli"))});
  PLUVO_ASSERT_OK(logins_->RegisterPluginLogin("codex-cli", login));

  Result<APIKeyLoginResult> begun = logins_->BeginProviderLogin(ctx_, "codex-cli", false);
  PLUVO_ASSERT_OK(begun);
  EXPECT_EQ(begun->login.status, "pending");
  EXPECT_FALSE(begun->providers.empty());
  // The begin has returned, so nothing is inside the service any more. The change is refused
  // because the open attempt still reports busy through the check RegisterPluginLogin recorded.
  Error refused = manager->BeginWorkspaceChange(ctx_).error();
  EXPECT_TRUE(Is(refused, runtimemanager::kErrCannotChange)) << refused.Message();

  // The next poll of the scripted tool reports the sign-in as done; until then the attempt stays
  // open.
  tool->poll_completes = true;
  Result<APIKeyLoginResult> done =
      logins_->CompleteProviderLogin(ctx_, "codex-cli", begun->login.device_code);
  PLUVO_ASSERT_OK(done);
  EXPECT_EQ(done->login.status, "completed");
  // The slot holds the sign-in marker now, and the listing says the provider is configured.
  EXPECT_EQ(shared_->Get("codex-cli")->value.rfind("oauth:", 0), 0u);
  bool configured = false;
  for (const APIKeyProvider& row : done->providers) {
    if (row.id == "codex-cli") configured = row.configured;
  }
  EXPECT_TRUE(configured);
  Result<runtimemanager::access::RuntimeUse> change = manager->BeginWorkspaceChange(ctx_);
  PLUVO_ASSERT_OK(change);
  // The change is ended here, ahead of the sign-out below, which asks the manager for an admission
  // again.
  change->release();

  // The sign-out goes through the plug-in and forgets the identity.
  PLUVO_ASSERT_OK(logins_->ClearAPIKey(ctx_, "codex-cli"));
  EXPECT_EQ(shared_->Get("codex-cli")->value, "");
  PLUVO_ASSERT_OK(logins_->Close(ctx_));
  EXPECT_TRUE(login->Pending()) << "closing the service closes the sign-ins it owns";
  PLUVO_ASSERT_OK(manager->Close(ctx_));
}

INSTANTIATE_TEST_SUITE_P(SQLite, SignInServiceTest, ::testing::Values(TestEngine::kSQLite),
                         repository::settings::testing::EngineName);

}  // namespace
}  // namespace pluvo::service::providerconnection::login
