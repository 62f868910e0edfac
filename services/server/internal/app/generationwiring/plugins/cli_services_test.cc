#include "services/server/internal/app/generationwiring/plugins/cli_services.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "packages/base/testing/map_env.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "packages/generationengine/errors.h"
#include "packages/generationengine/pluginrpc/host_compat.h"
#include "packages/generationengine/pluginrpc/manifest_fixtures.h"
#include "packages/generationengine/pluginrpc/remote_setup.h"
#include "services/server/internal/app/generationwiring/plugins/plugin_env.h"
#include "services/server/internal/app/generationwiring/plugins/signin_adapters.h"
#include "services/server/internal/service/pluginstore/package_fixtures.h"

namespace pluvo::app::generationwiring::plugins {
namespace {

namespace rpc = gen::pluginrpc;
namespace mp = service::pluginstore;

// A sign-in that stays pending until the test says otherwise.
class PendingLogin final : public CLIAuthentication {
 public:
  // Starts true so that the first route check meets an unfinished sign-in. The test clears it to
  // let the check go on to the stored credential.
  std::atomic<bool> pending{true};
  // Tells a sign-in that was torn down (1) from one left open for the login service (0).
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
  Result<std::string> AccountKey(const Context&) override { return std::string(); }
  Result<std::string> CurrentAccount(const Context&) override { return std::string(); }
  bool Pending() const override { return pending.load(); }
  // Hands back the caller's context unchanged and a callback that does nothing, so using this
  // sign-in leaves no state to undo.
  Result<std::pair<Context, std::function<void()>>> Use(const Context& ctx) override {
    return std::pair<Context, std::function<void()>>{ctx, [] {}};
  }
};

// Keeps two signed-out cases apart: an unknown id is an error, while an id stored with an empty
// key is a success that carries an empty key. The route check has to refuse both.
class KeyedCredentials final : public CredentialReader {
 public:
  std::map<std::string, std::string> keys;
  Result<APIKey> GetAPIKey(const Context&, const std::string& id) override {
    auto it = keys.find(id);
    if (it == keys.end()) return Error("no stored key");
    return APIKey{.key = it->second, .source = "settings"};
  }
};

// Accepts a registration without conditions and keeps the id and the login at the same index.
// Through the kept login a test can begin and close the sign-in as a registered one.
class RecordingLogins final : public LoginRegistry {
 public:
  std::vector<std::string> ids;
  std::vector<std::shared_ptr<PluginLogin>> logins;
  Error RegisterPluginLogin(const std::string& id, std::shared_ptr<PluginLogin> login) override {
    ids.push_back(id);
    logins.push_back(std::move(login));
    return Error();
  }
};

// Resolves to an empty set of values, so the "workdir" field has nothing but its declared default
// to draw on.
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

// Accepts whatever account is confirmed and reports an empty stored one, so account checks do not
// get in the way of the sign-in checks under test.
class NoAccount final : public LoginAccount {
 public:
  Error Confirm(const Context&, const std::string&) override { return Error(); }
  Error Reset(const Context&, bool) override { return Error(); }
  Result<std::string> Stored(const Context&) override { return std::string(); }
};

// An official CLI integration with device sign-in whose "workdir" default names a variable.
rpc::Manifest SetupEchoManifest() {
  // Starts from a valid image provider fixture and renames it throughout. The id "acme-cli" has to
  // agree between the descriptor, its credential, the route's provider and auth key, the catalog
  // provider, the image contribution and the UI block, so change it in all of them together.
  rpc::Manifest m = rpc::testing::LocalImageProvider();
  m.id = "quorvel.acme-cli";
  m.host_integration = "acme-cli";
  m.entrypoint = "bin/acme";
  m.executables = {"bin/acme"};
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
  // Two limits are declared: two jobs at once for the whole plug-in, and one at once for its
  // single image route.
  d.queue_policy = rpc::QueuePolicy{.scope = "plugin", .max_concurrent = 2};
  d.route_queue_policies = {{"acme-cli.image", {.limit_mode = "limited", .max_concurrent = 1}}};
  // The credential id here is the one under which the sign-in is registered and the stored key is
  // looked up. The default for "workdir" names a host variable, which the first test sets to prove
  // that its value does not reach the plug-in.
  d.host_services = rpc::HostServicesDeclaration{
      .cli = rpc::CLIHostServices{
          .login = {.service = "device-login@1",
                    .credential_id = "acme-cli",
                    .identity_key = "generation.acme-cli.identity"},
          .profile = {.service = "user-cli-profile@1"},
          .defaults = {{"workdir", {.key = "workdir", .environment = "QUORVEL_ACME-CLI_DIR"}}}}};
  m.contributions->image =
      modelplugins::pluginapi::GenerationContribution{.service = "plugin-rpc@1",
                                                      .provider_id = "acme-cli",
                                                      .catalog_source = "generation@1",
                                                      .asynchronous = true};
  m.ui->provider_id = "acme-cli";
  m.ui->credential_ids = {"acme-cli"};
  m.ui->auth.kind = "device";
  m.ui->actions = std::vector<std::string>{"login", "logout"};
  m.ui->fields = std::vector<rpc::UIField>{};
  // Computed last, from the finished descriptor and contributions. A change to either after this
  // line would leave the requirements out of step with them.
  m.requires_ = rpc::RequirementsFor(&d, &*m.contributions, {});
  return m;
}

class CLIServicesTest : public ::testing::Test {
 protected:
  // Builds a package directory that holds the setup-echo executable and fills in the dependencies.
  // No project store is supplied, which the test of an incomplete host relies on.
  void SetUp() override {
    namespace fs = std::filesystem;
    const fs::path source = fs::path(PLUVO_APP_PLUGINS_TESTDATA) / "setup-echo" / "bin" / "acme";
    fs::create_directories(fs::path(dir_.path()) / "bin");
    // The mode is set after the copy, because the plug-in is started as a process and its owner
    // needs the execute permission.
    fs::copy_file(source, fs::path(dir_.path()) / "bin" / "acme");
    ::chmod((dir_.path() + "/bin/acme").c_str(), 0700);
    deps_.setups = std::make_shared<EmptySetups>();
    deps_.credentials = credentials_;
    deps_.logins = logins_;
    deps_.account = [](const std::string&, const std::string&) {
      return std::make_shared<NoAccount>();
    };
    // Runs when a host is created. It notes the provider id, so the size of configs_ counts the
    // hosts made, and returns the fixture's own login_, so the test can steer the sign-in that the
    // host holds.
    deps_.login_factories[kDeviceLoginService] =
        [this](const LoginConfig& config) -> Result<std::shared_ptr<CLIAuthentication>> {
      configs_.push_back(config.provider_id);
      return std::shared_ptr<CLIAuthentication>(login_);
    };
  }

  // Each call builds an equal record for an enabled, ready package. Two calls therefore stand for
  // two packages that declare the same credential.
  mp::Installation Record() const {
    mp::Installation record;
    record.manifest = SetupEchoManifest();
    record.directory = dir_.path();
    record.mode = std::string(mp::kModeEnabled);
    record.state = std::string(mp::kStateReady);
    return record;
  }

  // Declared first and so destroyed last, after the sign-in and the dependencies.
  testsupport::TempDir dir_;
  std::shared_ptr<PendingLogin> login_ = std::make_shared<PendingLogin>();
  std::shared_ptr<KeyedCredentials> credentials_ = std::make_shared<KeyedCredentials>();
  std::shared_ptr<RecordingLogins> logins_ = std::make_shared<RecordingLogins>();
  std::vector<std::string> configs_;
  Dependencies deps_;
};

// Walks one route through the refusals in order: sign-in pending, no key, empty key, then signed
// in. The same built plug-in is checked throughout, so the check must read the current state at
// each call instead of what held when it was built.
TEST_F(CLIServicesTest, RoutesRefuseToRunUntilSignedInAndDefaultsNeverReadServerVariables) {
  // Checked first, so that a mistake in the manifest is not taken for a failure of CLIServices.
  PLUVO_ASSERT_OK(SetupEchoManifest().Validate(true));
  Options options;
  // The variable named by the "workdir" default gets a recognisable value. If the host resolved
  // it, "/server/private" would show up in values.log below.
  options.host_env =
      testsupport::MapLookup({{"QUORVEL_ACME-CLI_DIR", "/server/private"}, {"PATH", "/usr/bin"}});
  CLIServices services(std::make_shared<std::shared_mutex>(), nullptr, options, deps_);
  Result<gen::Plugin> plugin = services.Plugin(Record());
  PLUVO_ASSERT_OK(plugin);
  // Building the plug-in is enough to register the sign-in, before the user has signed in.
  EXPECT_EQ(logins_->ids, std::vector<std::string>{"acme-cli"});
  ASSERT_EQ(plugin->catalog.routes.size(), 1u);
  const gen::ModelRoute route = plugin->catalog.routes[0];

  // No key is stored at this point either, so this message also shows that a pending sign-in is
  // reported ahead of a missing credential.
  EXPECT_EQ(plugin->check(Context::Background(), route).Message(),
            "请先完成登录 / Finish signing in first");
  login_->pending = false;
  EXPECT_EQ(plugin->check(Context::Background(), route).Message(), "请先登录 / Sign in first");
  // An empty key must count as signed out, although the credential reader returns it without an
  // error.
  credentials_->keys["acme-cli"] = "";
  EXPECT_EQ(plugin->check(Context::Background(), route).Message(), "请先登录 / Sign in first");
  credentials_->keys["acme-cli"] = "signed-in";
  PLUVO_ASSERT_OK(plugin->check(Context::Background(), route));
  // The plug-in process saw the default blank, not the server's variable.
  EXPECT_EQ(mp::testing::ReadText(dir_.path() + "/values.log"), "{\"workdir\": \"\"}\n");

  // A second package of the same credential shares the host and its sign-in.
  PLUVO_ASSERT_OK(services.Plugin(Record()));
  // Still one factory call and one registration after two packages: the second found the existing
  // host by its credential id.
  EXPECT_EQ(configs_.size(), 1u);
  EXPECT_EQ(logins_->ids.size(), 1u);
  // The host was registered, so its sign-in no longer belongs to CLIServices and stays open, with
  // a close count of 0.
  PLUVO_EXPECT_OK(services.CloseUnowned());
  EXPECT_EQ(login_->closes.load(), 0);
}

// The project binding asks for storage that the fixture does not supply, so creation fails after
// the sign-in has been made. The half-built host must close that sign-in itself and must not
// register it, or nothing would own it afterwards.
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
  record.manifest = manifest;
  Result<gen::Plugin> plugin = services.Plugin(record);
  ASSERT_FALSE(plugin.ok());
  EXPECT_EQ(plugin.error().Message(), "CLI project storage unavailable");
  // CloseUnowned is not called here, so this one close came from the failed Plugin call.
  EXPECT_EQ(login_->closes.load(), 1);
  EXPECT_TRUE(logins_->ids.empty());
}

// A device sign-in plug-in that logs every method it is asked and completes its sign-in on
// the first check.
constexpr char kDeviceCLIScript[] = R"py(#!/usr/bin/python3
import json, os, sys
PACKAGE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
req = json.loads(sys.stdin.readline() or "{}")
method = req.get("method", "")
open(os.path.join(PACKAGE, "methods.log"), "a").write(method + "\n")
def reply(**fields):
    print(json.dumps(dict(protocol=1, done=True, **fields)), flush=True)
if method == "auth.start":
    reply(setup={"privateState": {"step": 1},
                 "login": {"VerificationURL": "https://example.com/device", "UserCode": "QR-77"}})
elif method == "auth.poll":
    reply(setup={"login": {"Complete": True}})
elif method == "setup.inspect":
    reply(setup={"accountKey": "acct-9", "status": {"state": "ready", "message": "ready"}})
else:
    reply()
)py";

// Uses the real device login in place of PendingLogin. Begin opens an attempt that is not
// completed here, and a submission made meanwhile must fail before the plug-in is asked to
// generate.
TEST_F(CLIServicesTest, ASubmissionWhileADeviceCodeAttemptIsOpenIsNotSubmitted) {
  {
    // Truncating the existing file keeps the execute permission set in SetUp. The inner block
    // closes the stream, so the whole script is on disk before it is run.
    std::ofstream script(dir_.path() + "/bin/acme", std::ios::trunc);
    script << kDeviceCLIScript;
  }
  // No package manager runs here, so the sign-in reaches the package's executable directly.
  const std::string exe = dir_.path() + "/bin/acme";
  // The configuration is taken by value so that its setup can be replaced before the real factory
  // sees it. The path is captured by copy as well.
  deps_.login_factories[kDeviceLoginService] = [exe](LoginConfig config) {
    config.setup = rpc::RemoteSetup(rpc::Client{.executable = exe}, "device", {});
    return DeviceLoginFactory()(config);
  };
  // The busy check always answers no, so the refusal below cannot come from other work that uses
  // the sign-in.
  CLIServices services(
      std::make_shared<std::shared_mutex>(),
      [](const Context&, const std::string&) -> Result<bool> { return false; }, Options{}, deps_);
  Result<gen::Plugin> plugin = services.Plugin(Record());
  PLUVO_ASSERT_OK(plugin);
  ASSERT_TRUE(plugin->async);
  ASSERT_EQ(logins_->logins.size(), 1u);
  const Context ctx = Context::Background();
  // Runs the script's "auth.start", whose reply carries the code QR-77. Finding it in the
  // challenge proves that the attempt is open.
  Result<PluginLoginResult> begun = logins_->logins[0]->Begin(ctx, false);
  PLUVO_ASSERT_OK(begun);
  EXPECT_NE(begun->challenge.find("QR-77"), std::string::npos) << begun->challenge;

  // Creating the provider succeeds during the open attempt. The refusal belongs to Submit.
  Result<std::shared_ptr<gen::AsyncProvider>> provider =
      plugin->async->create(ctx, plugin->catalog.routes[0]);
  PLUVO_ASSERT_OK(provider);
  gen::Request request;
  request.prompt = "a lighthouse";
  Result<gen::TaskHandle> refused = (*provider)->Submit(ctx, request, "attempt-1");
  ASSERT_FALSE(refused.ok());
  // The error must match ErrNotSubmitted as well as carry the text for the user, so that a caller
  // can tell that the task was never sent.
  EXPECT_TRUE(Is(refused.error(), gen::ErrNotSubmitted())) << refused.error().Message();
  EXPECT_NE(refused.error().Message().find("请完成登录 / Finish signing in"), std::string::npos)
      << refused.error().Message();
  // The script logs a method before answering it, so a missing "generation." entry shows that the
  // process was not asked to generate, whatever the returned error says.
  const std::string methods = mp::testing::ReadText(dir_.path() + "/methods.log");
  EXPECT_EQ(methods.find("generation."), std::string::npos) << methods;
  // This leaves the registered sign-in alone, so the test closes it through the login that the
  // registry kept.
  PLUVO_EXPECT_OK(services.CloseUnowned());
  PLUVO_EXPECT_OK(logins_->logins[0]->Close(ctx));
}

// Covers both sides of the filter: server settings and secrets are hidden, while the proxy and
// home directory pass through unchanged.
TEST(PluginEnvTest, ServerVariablesAndSecretsReadAsUnset) {
  EnvLookup env = PluginHostEnv(testsupport::MapLookup({{"QUORVEL_SECRETS_KEY", "k"},
                                                        {"VESK_INTERNAL_API_TOKEN", "t"},
                                                        {"PGPASSWORD", "p"},
                                                        {"QUORVEL_ASSET_SECRET_ACCESS_KEY", "s"},
                                                        {"HTTPS_PROXY", "http://proxy"},
                                                        {"HOME", "/home/u"}}));
  for (const char* hidden : {"QUORVEL_SECRETS_KEY", "VESK_INTERNAL_API_TOKEN", "PGPASSWORD",
                             "QUORVEL_ASSET_SECRET_ACCESS_KEY"}) {
    // Hidden means without a value, the same as a variable that was never set, and not an empty
    // string.
    EXPECT_FALSE(env(hidden).has_value()) << hidden;
  }
  EXPECT_EQ(env("HTTPS_PROXY"), "http://proxy");
  EXPECT_EQ(env("HOME"), "/home/u");
}

}  // namespace
}  // namespace pluvo::app::generationwiring::plugins
