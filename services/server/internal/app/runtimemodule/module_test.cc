/*
 * Drives the module through Start with recording extensions, a fake package manager and a list of
 * leases, then checks what was built, which lease names were registered and what closed in which
 * order. The extensions write to one shared journal, so a single list shows starts and closes
 * across all of them. Start hands its cleanups to the registrar, and a test runs them by calling
 * CloseAll. The first tests need no database, while the parameterised one repeats the path with
 * repositories over a settings database, with and without an agent bundle on disk.
 */
#include "services/server/internal/app/runtimemodule/module.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "services/server/internal/app/runtimemodule/extensions.h"
#include "services/server/internal/platform/secretbox/secret_box.h"
#include "services/server/internal/repository/settings/settings_test_support.h"

namespace pluvo::app::runtimemodule {
namespace {

namespace core = service::generation::core;
namespace pc = service::providerconnection;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Held by shared pointer in the test and in each extension, so calls from different extensions
// land in one list in the order they happen.
struct Journal {
  std::vector<std::string> entries;
};

// Implements both interfaces, so even an extension built without a source is found as a credential
// provider, one that answers null. That lets a test check that the lookup goes on past such a
// provider.
class RecordingExtension : public http::router::RuntimeExtension,
                           public http::router::QuorvelCredentialSourceProvider {
 public:
  RecordingExtension(std::string name, std::shared_ptr<Journal> journal, Error init = Error(),
                     std::shared_ptr<core::QuorvelCredentialSource> source = nullptr)
      : name_(std::move(name)),
        journal_(std::move(journal)),
        init_(std::move(init)),
        source_(std::move(source)) {}

  Error Close() override {
    journal_->entries.push_back("close " + name_);
    return Error();
  }
  http::router::RuntimeExtensionIdentity Identity() const override { return {name_}; }
  // Writes its entry before returning the configured result, so a failing extension still shows up
  // in the journal. The suffix proves that the host options reached it: extension "x" with
  // web_mode set records "init x web".
  Error Initialize(const http::router::RuntimeExtensionHost& host) override {
    journal_->entries.push_back("init " + name_ + (host.web_mode ? " web" : ""));
    return init_;
  }
  void RegisterRoutes(httpserver::Router&, const http::router::RuntimeExtensionServices&) override {
  }
  std::shared_ptr<core::QuorvelCredentialSource> QuorvelCredentialSource() override {
    return source_;
  }

 private:
  std::string name_;
  std::shared_ptr<Journal> journal_;
  // A default-constructed Error means success, so only a test that passes one makes Initialize
  // fail.
  Error init_;
  std::shared_ptr<core::QuorvelCredentialSource> source_;
};

class FixedSource final : public core::QuorvelCredentialSource {
 public:
  explicit FixedSource(std::string token) : token_(std::move(token)) {}
  // Fills operation_id on purpose: a reader that gets an empty one must have come through the
  // adapter, which drops it.
  Result<core::QuorvelCredential> Current(const Context&) override {
    return core::QuorvelCredential{.benefit_source = "plan",
                                   .access_token = token_,
                                   .subject_id = "user",
                                   .operation_id = "op-1"};
  }
  // The rejected token is ignored and the same credential comes back, so a refresh changes nothing
  // here.
  Result<core::QuorvelCredential> RefreshRejected(const Context& ctx, std::string_view) override {
    return Current(ctx);
  }

 private:
  std::string token_;
};

// A package manager with no plug-ins, counting how often the module waited for it.
struct Plugins {
  int awaited = 0;
  bool pi_account_owned = false;
  // The returned function and the callback inside it both capture this, so the Plugins object must
  // stay in place and outlive the module. The count goes up when the module calls the function,
  // not when Await() is called. The inner callback reads pi_account_owned on each call, so a test
  // can flip the flag after Start.
  AwaitPlugins Await() {
    return [this] {
      ++awaited;
      return PluginSide{.pi_account_available = [this] { return pi_account_owned; }};
    };
  }
};

// The leases Start registered, closed last-first as the module's scope does.
struct Leases {
  std::vector<std::string> names;
  std::vector<kernel::Cleanup> cleanups;
  // Names and cleanups grow together, so the same index means the same lease. Registration
  // succeeds each time, so a Start that fails in these tests failed for another reason. The Leases
  // object must outlive the registrar, which captures this.
  Register Registrar() {
    return [this](std::string_view name, kernel::Cleanup cleanup) {
      names.emplace_back(name);
      cleanups.push_back(std::move(cleanup));
      return Error();
    };
  }
  // Walks the list backwards: leases taken for a, x and c close as c, x, a. Cleanup results are
  // dropped, and the list is kept, so a second call would run the cleanups again.
  void CloseAll() {
    for (auto it = cleanups.rbegin(); it != cleanups.rend(); ++it)
      (*it)(Context::Background()).Ignore();
  }
};

TEST(RuntimeExtensionsTest, EditionWord) {
  auto journal = std::make_shared<Journal>();
  struct Case {
    Extensions extensions;
    std::string want;
  };
  // The word comes from the first extension whose name is not blank, trimmed and lowercased: "
  // Online " gives "online". The last case puts a null entry and a name of three spaces in front,
  // and both are passed over to reach "Second". With no usable name the answer is "community".
  std::vector<Case> cases = {
      {{}, "community"},
      {{nullptr}, "community"},
      {{std::make_shared<RecordingExtension>("  Online ", journal)}, "online"},
      {{nullptr, std::make_shared<RecordingExtension>("   ", journal),
        std::make_shared<RecordingExtension>("Second", journal)},
       "second"},
  };
  for (const Case& c : cases) EXPECT_EQ(Edition(c.extensions), c.want);
}

TEST(RuntimeExtensionsTest, CredentialSourceOfTheFirstProvider) {
  auto journal = std::make_shared<Journal>();
  EXPECT_EQ(QuorvelCredentials({}), nullptr);
  auto first = std::make_shared<FixedSource>("first");
  Extensions extensions = {nullptr, std::make_shared<RecordingExtension>("none", journal),
                           std::make_shared<RecordingExtension>("a", journal, Error(), first),
                           std::make_shared<RecordingExtension>(
                               "b", journal, Error(), std::make_shared<FixedSource>("second"))};
  // Compares pointers, so the lookup must return the provider's own object. It has to pass the
  // null entry and the provider with no source, and stop before "b".
  EXPECT_EQ(QuorvelCredentials(extensions), first);

  // The adapter leaves the operation id behind and cannot send agent requests for a plain
  // source.
  PiQuorvelCredentialSourceAdapter adapter(first);
  auto current = adapter.Current(Context::Background());
  PLUVO_ASSERT_OK(current);
  EXPECT_EQ(current->access_token, "first");
  EXPECT_EQ(current->subject_id, "user");
  EXPECT_EQ(current->operation_id, "");
  auto sent = adapter.OpenWebAgentRequest(Context::Background(), "https://gw.example.com", "GET",
                                          "/v1/models", "", {}, {});
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().Message(), "Quorvel account is unavailable for Agent");
}

TEST(RuntimeModuleStartTest, FailedExtensionEndsStartAndEveryExtensionStillCloses) {
  auto journal = std::make_shared<Journal>();
  Extensions extensions = {std::make_shared<RecordingExtension>("a", journal), nullptr,
                           std::make_shared<RecordingExtension>("x", journal, Error("boom")),
                           std::make_shared<RecordingExtension>("c", journal)};
  ModuleOptions options;
  options.extension_host.web_mode = true;
  Plugins plugins;
  Module module(options, {}, plugins.Await(), extensions);
  Leases leases;
  Error err = module.Start(leases.Registrar());
  ASSERT_TRUE(err);
  // Extensions are initialized before the module waits for the package manager, so a failure there
  // ends Start without that wait.
  EXPECT_EQ(plugins.awaited, 0);
  EXPECT_EQ(err.Message(), "initializing x runtime extension: boom");
  EXPECT_EQ(module.ExtensionError.Message(), err.Message());
  // Nothing after the extensions was built, and the one after the failure never started.
  EXPECT_EQ(module.Manager, nullptr);
  EXPECT_EQ(module.Settings, nullptr);
  // Four entries give three leases: the null one gets none, while "c" has one although its
  // Initialize was never called. An extension's Close must therefore cope with never having been
  // initialized.
  EXPECT_THAT(leases.names,
              ElementsAre("runtime-extension", "runtime-extension", "runtime-extension"));
  leases.CloseAll();
  EXPECT_THAT(journal->entries,
              ElementsAre("init a web", "init x web", "close c", "close x", "close a"));
}

TEST(RuntimeModuleStartTest, StartOrdersLeasesAndPassesTheConfiguration) {
  auto journal = std::make_shared<Journal>();
  auto source = std::make_shared<FixedSource>("token");
  Extensions extensions = {std::make_shared<RecordingExtension>("a", journal, Error(), source),
                           std::make_shared<RecordingExtension>("b", journal)};
  // The base URL ends in a slash so that the check further down can see it trimmed.
  ModuleOptions options{.model_platforms = std::vector<std::string>{"quorvel"},
                        .generation_clis = std::vector<std::string>{},
                        .quorvel_base_url = "https://gateway.example/"};
  Plugins plugins;
  // The empty second argument leaves out the repositories, which is why no "provider-connections"
  // lease appears and Connections stays null.
  Module module(options, {}, plugins.Await(), extensions);
  Leases leases;
  PLUVO_ASSERT_OK(module.Start(leases.Registrar()));
  EXPECT_FALSE(module.ExtensionError);
  EXPECT_EQ(plugins.awaited, 1);
  // Without the settings database there is nothing to sign in with.
  EXPECT_THAT(leases.names, ElementsAre("runtime-extension", "runtime-extension", "managed-runtime",
                                        "pi-account"));
  EXPECT_EQ(module.Connections, nullptr);
  ASSERT_NE(module.Settings, nullptr);
  EXPECT_EQ(module.Settings->ModelPlatformIDs(), std::vector<std::string>{"quorvel"});
  EXPECT_EQ(module.Settings->QuorvelBaseURL(), "https://gateway.example");
  ASSERT_NE(module.QuorvelCredentials, nullptr);
  auto current = module.QuorvelCredentials->Current(Context::Background());
  PLUVO_ASSERT_OK(current);
  EXPECT_EQ(current->access_token, "token");
  // The source itself answers "op-1", so an empty id shows that the module wrapped it in the
  // adapter instead of exposing it directly.
  EXPECT_EQ(current->operation_id, "");
  leases.CloseAll();
  EXPECT_THAT(journal->entries, ElementsAre("init a", "init b", "close b", "close a"));

  // Without a configured list every provider stays enabled.
  Module plain(ModuleOptions{}, {}, plugins.Await());
  Leases more;
  PLUVO_ASSERT_OK(plain.Start(more.Registrar()));
  // An absent list comes back as nullopt, which keeps "not configured" apart from a list that
  // names no platform.
  EXPECT_EQ(plain.Settings->ModelPlatformIDs(), std::nullopt);
  EXPECT_EQ(plain.QuorvelCredentials, nullptr);
  more.CloseAll();

  // Without the package manager nothing is built.
  Module unwired(ModuleOptions{}, {}, nullptr);
  Leases none;
  // The null function is refused before any lease is taken, so there is nothing to close
  // afterwards.
  EXPECT_TRUE(unwired.Start(none.Registrar()));
  EXPECT_EQ(unwired.Settings, nullptr);
  EXPECT_TRUE(none.names.empty());
}

// Over a real settings database (SQLite, and PostgreSQL when the test server runs) the
// module builds the sign-ins, the coding agent's paths and account and the model
// connections itself, each closed with the module.
class RuntimeModuleServicesTest : public repository::settings::testing::SettingsDatabaseTest {
 protected:
  // Builds new repository objects on each call, all over the fixture's database. The key is fixed
  // at 32 bytes, a length FromKey must accept for the test to go on.
  Repositories Repos() {
    auto box = platform::secretbox::SecretBox::FromKey(std::string(32, 'k'));
    EXPECT_TRUE(box.ok());
    return {.api_keys = std::make_shared<repository::settings::APIKeyStore>(db(), *box),
            .app_settings = std::make_shared<repository::settings::AppSettingRepository>(db()),
            .comfyui_connections =
                std::make_shared<repository::settings::ComfyUIConnectionRepository>(db())};
  }
};

// Creates missing parent directories first, because ofstream does not. The stream is a temporary
// that closes at the end of its statement, so the text is on disk before the mode changes. The
// mode matters for the launcher, since a newly written file has no execute bit.
void WriteBundleFile(const std::string& path, std::string_view text, int mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

TEST_P(RuntimeModuleServicesTest, BuildsSignInsAgentPathsAccountAndModelConnections) {
  struct Case {
    std::string name;
    bool bundle;
  };
  for (const Case& c : {Case{"no bundle", false}, Case{"bundle", true}}) {
    SCOPED_TRACE(c.name);
    // Both directories are made anew in each round, so files from one case cannot be found by the
    // other.
    testsupport::TempDir workspace("runtime-module-ws");
    testsupport::TempDir bin("runtime-module-bin");
    if (c.bundle) {
      WriteBundleFile(bin.Join("pi/bin/pi"), "#!/bin/sh\n", 0755);
      WriteBundleFile(bin.Join("pi/ext/index.ts"), "export default () => {};\n", 0644);
      WriteBundleFile(bin.Join("pi/ext/auth.ts"), "export default () => {};\n", 0644);
      // Paths in the manifest are relative to the directory that holds it: "bin/pi" in
      // pi/agent.json is expected back as pi/bin/pi under the bin directory.
      WriteBundleFile(bin.Join("pi/agent.json"),
                      R"({"id":"pi","version":"1.1.0","bin":"bin/pi","extension":"ext/index.ts",)"
                      R"("authExtension":"ext/auth.ts"})",
                      0644);
    }
    auto journal = std::make_shared<Journal>();
    Plugins plugins;
    Module module(ModuleOptions{.workspace_dir = workspace.path(), .agent_bin_dir = bin.path()},
                  Repos(), plugins.Await(), {std::make_shared<RecordingExtension>("a", journal)});
    Leases leases;
    PLUVO_ASSERT_OK(module.Start(leases.Registrar()));
    // The sign-in is offered only while a plug-in owns it: until then its status comes
    // without running pi.
    Result<pc::piaccount::AccountStatus> status = module.PiAccount->Account(Context::Background());
    PLUVO_ASSERT_OK(status);
    EXPECT_EQ(status->status, "loggedOut");
    EXPECT_FALSE(status->available);
    // Takes effect without a restart because the module asks the callback again. The bundled
    // launcher is an empty script that exits at once, so the account call ends in the same error
    // with or without the bundle.
    plugins.pi_account_owned = true;
    EXPECT_TRUE(Is(module.PiAccount->Account(Context::Background()).error(),
                   pc::piaccount::ErrUnavailable()));
    EXPECT_THAT(leases.names, ElementsAre("runtime-extension", "managed-runtime",
                                          "provider-connections", "pi-account"));
    ASSERT_NE(module.Connections, nullptr);
    ASSERT_NE(module.PiAccount, nullptr);
    ASSERT_NE(module.Models, nullptr);
    // The agent home is the workspace's private one, bundle or not, and the model
    // connections give it to every run that brings none of its own.
    const std::string home = workspace.path() + "/.quorvel-pluvo/runtime/agents/pi";
    EXPECT_EQ(module.PiHome, home);
    EXPECT_EQ(module.Models->AgentHome(Context::Background(), "/elsewhere"), home);
    // Bundle paths come back with symbolic links resolved, so the expected root is resolved too; a
    // temporary directory reached through a link would not match otherwise. The error message for
    // a missing bundle keeps the directory as it was configured.
    const std::string root = std::filesystem::canonical(bin.path()).string();
    EXPECT_EQ(module.PiBundle.executable, c.bundle ? root + "/pi/bin/pi" : "");
    EXPECT_EQ(module.PiBundle.extension, c.bundle ? root + "/pi/ext/index.ts" : "");
    EXPECT_EQ(module.PiBundle.sign_in_extension, c.bundle ? root + "/pi/ext/auth.ts" : "");
    // Without the bundle, what its runs will answer names the manifest it looked for.
    EXPECT_EQ(
        Is(module.PiBundle.unavailable, service::agentapp::engine::pi::ErrPiRuntimeNotInstalled()),
        !c.bundle);
    if (!c.bundle) {
      EXPECT_THAT(module.PiBundle.unavailable.Message(), HasSubstr(bin.path() + "/pi/agent.json"));
    }
    // The model connections read their profile keys from the credential service.
    PLUVO_ASSERT_OK(module.Credentials->Set(pc::models::ProfileKeyName("p1"), " sk-abcdefgh "));
    auto key = module.Models->StoredProfileKey(Context::Background(), "p1");
    PLUVO_ASSERT_OK(key);
    // The key was stored with a space on each side and must come back without them.
    EXPECT_EQ(*key, "sk-abcdefgh");
    // Closed last-first: the account and the sign-ins before the manager and the extension.
    leases.CloseAll();
    EXPECT_THAT(journal->entries, ElementsAre("init a", "close a"));
  }
}

// Repeats the suite for each entry of kEngines, with EngineName supplying the suffix that tells
// the runs apart in test output.
INSTANTIATE_TEST_SUITE_P(Engines, RuntimeModuleServicesTest,
                         repository::settings::testing::kEngines,
                         repository::settings::testing::EngineName);

}  // namespace
}  // namespace pluvo::app::runtimemodule
