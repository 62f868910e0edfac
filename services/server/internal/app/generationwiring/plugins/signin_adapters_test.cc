// The sign-in factories and the registry as the plug-in host sees them: a device sign-in
// built from the host's LoginConfig, registered through the host's registry with the
// provider sign-in service, and driven by the settings pages' operations.
#include "services/server/internal/app/generationwiring/plugins/signin_adapters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/service/providerconnection/login/login_test_support.h"
#include "services/server/internal/service/providerconnection/login/service.h"

namespace pluvo::app::generationwiring::plugins {
namespace {

namespace login = service::providerconnection::login;
using service::credentials::APIKeyList;
using service::credentials::APIKeyProvider;

// One "oauth" provider and nothing stored.
class OneProvider final : public login::Credentials {
 public:
  Error Clear(std::string_view) override { return Error(); }
  Result<APIKeyList> ClearAPIKey(const Context&, std::string_view) override { return APIKeyList{}; }
  // Knows "script-cli" alone; another id gives an empty record and false.
  std::pair<APIKeyProvider, bool> FindAPIKeyProvider(std::string_view id) override {
    if (id != "script-cli") return {{}, false};
    return {APIKeyProvider{.id = "script-cli", .credential_kind = "oauth"}, true};
  }
  // Reuses the lookup, so the list and the single lookup cannot disagree. Its one entry is what
  // the provider count in the test below expects.
  Result<APIKeyList> ListAPIKeys(const Context&) override {
    return APIKeyList{.providers = {FindAPIKeyProvider("script-cli").first}};
  }
  Error Set(std::string_view, std::string_view) override { return Error(); }
};

// Keeps the identity in memory: Confirm stores it, Stored returns it, and Reset leaves it alone.
// The field is public so that the test can see what the sign-in confirmed.
class HostAccount final : public LoginAccount {
 public:
  Error Confirm(const Context&, const std::string& identity) override {
    confirmed = identity;
    return Error();
  }
  Error Reset(const Context&, bool) override { return Error(); }
  Result<std::string> Stored(const Context&) override { return confirmed; }
  std::string confirmed;
};

TEST(SignInAdaptersTest, ADeviceSignInOfTheHostCompletesThroughTheSignInService) {
  auto tool = std::make_shared<login::testing::ScriptedTool>();
  auto account = std::make_shared<HostAccount>();
  // The busy check answers false, so no outstanding task stands in the way of the sign-in. Account
  // and busy check are both set because the factory refuses a configuration without them.
  LoginConfig config{
      .provider_id = "script-cli",
      .setup = login::testing::DeviceSetup(tool),
      .gate = std::make_shared<std::shared_mutex>(),
      .busy = [](const Context&, const std::string&) -> Result<bool> { return false; },
      .account = account};
  Result<std::shared_ptr<CLIAuthentication>> made = DeviceLoginFactory()(config);
  PLUVO_ASSERT_OK(made);
  std::shared_ptr<CLIAuthentication> host_login = *made;

  auto service = std::make_shared<login::Service>(std::make_shared<OneProvider>());
  // The service receives the sign-in through an adapter while the test keeps its own pointer to
  // the same object. What the service drives can therefore be observed on host_login.
  PLUVO_ASSERT_OK(LoginRegistryOver(service)->RegisterPluginLogin("script-cli", host_login));
  const Context ctx = Context::Background();
  Result<login::APIKeyLoginResult> begun = service->BeginProviderLogin(ctx, "script-cli", false);
  PLUVO_ASSERT_OK(begun);
  // By now the challenge has been written as JSON and parsed again, so the status and user code
  // also show that both conversions keep the fields.
  EXPECT_EQ(begun->login.status, "pending");
  EXPECT_EQ(begun->login.user_code, "AB-12");
  ASSERT_EQ(begun->providers.size(), 1u);
  // The same pending state is seen from both ends: directly on the sign-in, and through the
  // service as a busy workspace.
  EXPECT_TRUE(host_login->Pending());
  EXPECT_TRUE(service->WorkspaceBusy());

  // Makes the scripted tool report success at its next poll, which the completion call below
  // triggers with the device code from the first answer.
  tool->poll_completes = true;
  Result<login::APIKeyLoginResult> done =
      service->CompleteProviderLogin(ctx, "script-cli", begun->login.device_code);
  PLUVO_ASSERT_OK(done);
  EXPECT_EQ(done->login.status, "completed");
  EXPECT_FALSE(host_login->Pending());
  // The identity reached the host's account through the account adapter, and AccountKey gives the
  // same value back.
  EXPECT_EQ(account->confirmed, "acct-a");
  EXPECT_THAT(host_login->AccountKey(ctx), testsupport::IsOkAndHolds(std::string("acct-a")));

  Result<std::pair<Context, std::function<void()>>> use = host_login->Use(ctx);
  PLUVO_ASSERT_OK(use);
  // Released at once, so that no use is still open when the service is closed.
  use->second();
  PLUVO_ASSERT_OK(service->Close(ctx));
  EXPECT_TRUE(host_login->Pending()) << "the service owns and closes the sign-in";
}

TEST(SignInAdaptersTest, FactoriesNeedAnAccountAndAnOutstandingTasksCheck) {
  for (const LoginFactory& factory : {DeviceLoginFactory(), InteractiveLoginFactory()}) {
    // Neither an account nor a busy check is given, so both factories must answer with an error
    // instead of building a sign-in that fails later.
    EXPECT_FALSE(factory(LoginConfig{.provider_id = "x"}).ok());
  }
  // Without a credential service the result is still a callable function, and it is the handle it
  // returns that is null.
  EXPECT_EQ(AccountsOver(nullptr)("slot", "key"), nullptr);
}

}  // namespace
}  // namespace pluvo::app::generationwiring::plugins
