/*
 * Tests how CLIServices turns an installed command-line plug-in into a generation plug-in, and
 * which environment variables plug-ins may read. The fixture installs an executable from the test
 * data into a temporary directory and supplies fakes for sign-in, credentials, login registration
 * and setup. Tests keep shared pointers to these fakes, so they can change the sign-in state
 * between checks and count what the services did. The last test needs no fixture and covers the
 * environment filter alone.
 */
#include "services/server/internal/app/generation/plugins/cli_services.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "packages/base/testing/map_env.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "packages/generation/pluginrpc/host_compat.h"
#include "packages/generation/pluginrpc/manifest_fixtures.h"
#include "services/server/internal/app/generation/plugins/plugin_env.h"
#include "services/server/internal/service/modelplugins/package_fixtures.h"

namespace pluvo::app::generation::plugins {
namespace {

namespace rpc = gen::pluginrpc;
namespace mp = service::modelplugins;

// A sign-in that stays pending until the test says otherwise.
class PendingLogin final : public CLIAuthentication {
 public:
  // Atomic, so a test can flip it while the services hold the same object; Pending() reads it
  // afresh on each call.
  std::atomic<bool> pending{true};
  // Counts Close calls, which lets a test tell a sign-in left open (0) from one closed exactly
  // once (1).
  std::atomic<int> closes{0};

  Result<PluginLoginResult> Begin(const Context&, bool) override { return PluginLoginResult{}; }
  Error Close(const Context&) override {
    ++closes;
    return Error();
  }
  Error Logout(const Context&) override { return Error(); }
  Result<PluginLoginResult> Poll(const Context&, const std::string&) override {
    return PluginLoginResult{};
  }
  bool WorkspaceBusy() const override { return false; }
  std::string AccountKey() const override { return ""; }
  std::string CurrentAccount() const override { return ""; }
  bool Pending() const override { return pending.load(); }
  // Hands back the caller's context unchanged with a release function that does nothing, so using
  // the account never blocks or fails.
  Result<std::pair<Context, std::function<void()>>> Use(const Context& ctx) override {
    return std::pair<Context, std::function<void()>>{ctx, [] {}};
  }
};

// Has two signed-out forms: an id missing from the map gives an error, while an id mapped to an
// empty key gives a successful read of an empty key. Tests edit the map directly to move between
// them.
class KeyedCredentials final : public CredentialReader {
 public:
  std::map<std::string, std::string> keys;
  Result<APIKey> GetAPIKey(const Context&, const std::string& id) override {
    auto it = keys.find(id);
    if (it == keys.end()) return Error("no stored key");
    return APIKey{.key = it->second, .source = "settings"};
  }
};

// Keeps every registered id in order, duplicates included, so a repeated registration would show
// up as a longer list.
class RecordingLogins final : public LoginRegistry {
 public:
  std::vector<std::string> ids;
  Error RegisterPluginLogin(const std::string& id, std::shared_ptr<PluginLogin>) override {
    ids.push_back(id);
    return Error();
  }
};

// Resolves to no saved setup values, which leaves the manifest's declared default as the source
// for "workdir".
class EmptySetups final : public ProviderSetups {
 public:
  GenerationSetupResolver GenerationProviderSetupResolver(std::string) override {
    return [](const Context&) -> Result<gen::SetupValues> { return gen::SetupValues{}; };
  }
  Error RegisterGenerationProviderSetup(const gen::Plugin&,
                                        const std::vector<std::string>&) override {
    return Error();
  }
  void SetGenerationSetupMutation(GenerationSetupMutation) override {}
};

// Accepts each confirm and reset and reports an empty stored account, so account handling never
// causes a test to fail.
class NoAccount final : public LoginAccount {
 public:
  Error Confirm(const Context&, const std::string&) override { return Error(); }
  Error Reset(const Context&, bool) override { return Error(); }
  Result<std::string> Stored(const Context&) override { return std::string(); }
};

// An official CLI integration with device sign-in whose "workdir" default names a variable.
rpc::Manifest SetupEchoManifest() {
  // Starts from the shared local image manifest and overrides what differs. The id "acme-cli"
  // recurs in the descriptor, credential, route, catalogue provider, contribution and UI parts, so
  // a rename has to touch them all.
  rpc::Manifest m = rpc::testing::LocalImageProvider();
  m.id = "quorvel.acme-cli";
  m.host_integration = "acme-cli";
  m.entrypoint = "bin/acme";
  m.executables = {"bin/acme"};
  // A reference into m, so the edits through d below land in the manifest that is returned.
  rpc::Descriptor& d = *m.generation;
  d.id = "acme-cli";
  d.remote_setup = true;
  d.synchronous = false;
  d.async_state_version = 1;
  d.authentication = "device";
  d.setup_rules.clear();
  d.fields = {{.name = "workdir", .label = "Folder", .kind = "path"}};
  d.credentials = {{.id = "acme-cli", .credential_kind = "oauth", .local_cli = true}};
  d.catalog.routes = {rpc::testing::ImageRoute("acme-cli.image")};
  d.catalog.routes[0].provider = "acme-cli";
  d.catalog.routes[0].async = true;
  d.catalog.routes[0].auth_keys = {"acme-cli"};
  d.catalog.providers[0].id = "acme-cli";
  // Two limits are declared: 2 at once for the plug-in as a whole, and 1 for its single image
  // route.
  d.queue_policy = rpc::QueuePolicy{.scope = "plugin", .max_concurrent = 2};
  d.route_queue_policies = {{"acme-cli.image", {.limit_mode = "limited", .max_concurrent = 1}}};
  // The default for "workdir" names an environment variable that the first test sets on the host.
  // No projects binding is declared here; the second test adds one.
  d.host_services = rpc::HostServicesDeclaration{
      .cli = rpc::CLIHostServices{
          .login = {.service = "device-login@1",
                    .credential_id = "acme-cli",
                    .identity_key = "generation.acme-cli.identity"},
          .profile = {.service = "user-cli-profile@1"},
          .defaults = {{"workdir", {.key = "workdir", .environment = "QUORVEL_ACME-CLI_DIR"}}}}};
  m.contributions->image =
      ::pluvo::modelplugins::pluginapi::GenerationContribution{.service = "plugin-rpc@1",
                                                               .provider_id = "acme-cli",
                                                               .catalog_source = "generation@1",
                                                               .asynchronous = true};
  m.ui->provider_id = "acme-cli";
  m.ui->credential_ids = {"acme-cli"};
  m.ui->auth.kind = "device";
  m.ui->actions = std::vector<std::string>{"login", "logout"};
  m.ui->fields = std::vector<rpc::UIField>{};
  // Derived from the descriptor and contributions, so it has to come after all edits to them; a
  // later change would leave the requirements out of step.
  m.requires_ = rpc::RequirementsFor(&d, &*m.contributions, {});
  return m;
}

class CLIServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    const fs::path source = fs::path(PLUVO_APP_PLUGINS_TESTDATA) / "setup-echo" / "bin" / "acme";
    // The bin directory has to exist before the copy, because copy_file doesn't create parent
    // directories. The result matches the manifest's "bin/acme" entrypoint, and the chmod after it
    // lets the owner execute the file.
    fs::create_directories(fs::path(dir_.path()) / "bin");
    fs::copy_file(source, fs::path(dir_.path()) / "bin" / "acme");
    ::chmod((dir_.path() + "/bin/acme").c_str(), 0700);
    deps_.setups = std::make_shared<EmptySetups>();
    deps_.credentials = credentials_;
    deps_.logins = logins_;
    deps_.account = [](const std::string&, const std::string&) {
      return std::make_shared<NoAccount>();
    };
    // Each call logs the provider id and returns the same login_, so the size of configs_ is the
    // number of sign-ins the services asked for. The lambda captures this, which holds because the
    // services are locals of the test body and go before the fixture does.
    deps_.login_factories[kDeviceLoginService] =
        [this](const LoginConfig& config) -> Result<std::shared_ptr<CLIAuthentication>> {
      configs_.push_back(config.provider_id);
      return std::shared_ptr<CLIAuthentication>(login_);
    };
  }

  // Builds a fresh but equal record on each call, enabled and ready, with the temporary directory
  // as the package directory.
  mp::Installation Record() const {
    mp::Installation record;
    record.manifest = SetupEchoManifest();
    record.directory = dir_.path();
    record.mode = std::string(mp::kModeEnabled);
    record.state = std::string(mp::kStateReady);
    return record;
  }

  testsupport::TempDir dir_;
  std::shared_ptr<PendingLogin> login_ = std::make_shared<PendingLogin>();
  std::shared_ptr<KeyedCredentials> credentials_ = std::make_shared<KeyedCredentials>();
  std::shared_ptr<RecordingLogins> logins_ = std::make_shared<RecordingLogins>();
  std::vector<std::string> configs_;
  Dependencies deps_;
};

// Walks one route through its sign-in states in order: pending, no stored key, empty key, then a
// real key. Only the last lets the check pass.
TEST_F(CLIServicesTest, RoutesRefuseToRunUntilSignedInAndDefaultsNeverReadServerVariables) {
  // Validates the manifest on its own first, so a mistake in it fails here rather than inside the
  // services.
  PLUVO_ASSERT_OK(SetupEchoManifest().Validate(true));
  Options options;
  // Gives the variable named by the "workdir" default a recognisable value; if it leaked to the
  // plug-in, "/server/private" would appear in values.log below.
  options.host_env =
      testsupport::MapLookup({{"QUORVEL_ACME-CLI_DIR", "/server/private"}, {"PATH", "/usr/bin"}});
  CLIServices services(std::make_shared<std::shared_mutex>(), nullptr, options, deps_);
  Result<gen::Plugin> plugin = services.Plugin(Record());
  PLUVO_ASSERT_OK(plugin);
  EXPECT_EQ(logins_->ids, std::vector<std::string>{"acme-cli"});
  ASSERT_EQ(plugin->catalog.routes.size(), 1u);
  const gen::ModelRoute route = plugin->catalog.routes[0];

  EXPECT_EQ(plugin->check(Context::Background(), route).Message(),
            "请先完成登录 / Finish signing in first");
  login_->pending = false;
  EXPECT_EQ(plugin->check(Context::Background(), route).Message(), "请先登录 / Sign in first");
  // A key that is present but empty has to count as signed out, just like the missing one.
  credentials_->keys["acme-cli"] = "";
  EXPECT_EQ(plugin->check(Context::Background(), route).Message(), "请先登录 / Sign in first");
  credentials_->keys["acme-cli"] = "signed-in";
  PLUVO_ASSERT_OK(plugin->check(Context::Background(), route));
  // The plug-in process saw the default blank, not the server's variable.
  EXPECT_EQ(mp::testing::ReadText(dir_.path() + "/values.log"), "{\"workdir\": \"\"}\n");

  // A second package of the same credential shares the host and its sign-in.
  PLUVO_ASSERT_OK(services.Plugin(Record()));
  // Still one after two Plugin calls: the second reused the first sign-in and didn't register it
  // again.
  EXPECT_EQ(configs_.size(), 1u);
  EXPECT_EQ(logins_->ids.size(), 1u);
  // The sign-in behind the plug-ins made above has to survive this, so its close count stays at 0.
  PLUVO_EXPECT_OK(services.CloseUnowned());
  EXPECT_EQ(login_->closes.load(), 0);
}

// The manifest asks for account projects, but deps_ sets up no storage for them, so Plugin fails
// after the sign-in has been created. That sign-in must be closed once and never registered.
TEST_F(CLIServicesTest, AHostThatCannotBeCompletedClosesItsSignIn) {
  rpc::Manifest manifest = SetupEchoManifest();
  manifest.generation->host_services->cli->projects =
      rpc::CLIBinding{.service = "account-projects@1",
                      .store_id = "acme-cli",
                      .key = "generation.acme-cli.projects",
                      .rules = rpc::CLIBindingRules{.account_pattern = "^[a-z0-9]+$",
                                                    .canvas_pattern = "^c-[0-9]+$",
                                                    .project_max_bytes = 64}};
  CLIServices services(std::make_shared<std::shared_mutex>(), nullptr, Options{}, deps_);
  mp::Installation record = Record();
  // Record() carries the plain manifest, so the one with the projects binding has to replace it.
  record.manifest = manifest;
  Result<gen::Plugin> plugin = services.Plugin(record);
  ASSERT_FALSE(plugin.ok());
  EXPECT_EQ(plugin.error().Message(), "CLI project storage unavailable");
  // Exactly 1 shows both that the sign-in was created before the failure and that it wasn't closed
  // twice.
  EXPECT_EQ(login_->closes.load(), 1);
  EXPECT_TRUE(logins_->ids.empty());
}

// Every variable is set in the source lookup, so a missing value can only come from the filter.
// Proxy and home settings pass through with their values intact.
TEST(PluginEnvTest, ServerVariablesAndSecretsReadAsUnset) {
  EnvLookup env = PluginHostEnv(testsupport::MapLookup({{"QUORVEL_SECRETS_KEY", "k"},
                                                        {"VESK_INTERNAL_API_TOKEN", "t"},
                                                        {"PGPASSWORD", "p"},
                                                        {"QUORVEL_ASSET_SECRET_ACCESS_KEY", "s"},
                                                        {"HTTPS_PROXY", "http://proxy"},
                                                        {"HOME", "/home/u"}}));
  for (const char* hidden : {"QUORVEL_SECRETS_KEY", "VESK_INTERNAL_API_TOKEN", "PGPASSWORD",
                             "QUORVEL_ASSET_SECRET_ACCESS_KEY"}) {
    // Hidden names must read as unset, not as empty strings; the streamed name tells which one
    // failed.
    EXPECT_FALSE(env(hidden).has_value()) << hidden;
  }
  EXPECT_EQ(env("HTTPS_PROXY"), "http://proxy");
  EXPECT_EQ(env("HOME"), "/home/u");
}

}  // namespace
}  // namespace pluvo::app::generation::plugins
