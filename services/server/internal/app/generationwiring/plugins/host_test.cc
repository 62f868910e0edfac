/*
 * Drives the plug-in host against a SQLite database in a temporary directory, with the settings
 * service replaced by a recorder. Tests build a host, give it the fake package through the package
 * registry or through the activation callback, then read back routes, registered provider ids and
 * the settings mutation the host handed over. Database, registry and recorder live in the fixture
 * and reach the host through Options and Dependencies, so the runtime has to be closed before the
 * registry it points to. The last test needs no package and checks restricted mode and the account
 * contribution factory.
 */
#include "services/server/internal/app/generationwiring/plugins/host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "services/server/internal/repository/schema_create.h"
#include "services/server/internal/repository/sqlite_open.h"
#include "services/server/internal/service/generationplugins/fake_studio_package.h"
#include "services/server/internal/service/pluginstore/package_fixtures.h"
#include "services/server/internal/service/settings/errors.h"

namespace pluvo::app::generationwiring::plugins {
namespace {

namespace fake = service::generationplugins::testing;
namespace mp = service::pluginstore;

// The settings service as the host sees it: registered setups and the installed mutation.
class RecordingSetups final : public ProviderSetups {
 public:
  // Every provider resolves to empty setup values without an error, so no test depends on stored
  // settings.
  GenerationSetupResolver GenerationProviderSetupResolver(std::string) override {
    return [](const Context&) -> Result<gen::SetupValues> { return gen::SetupValues{}; };
  }
  // Appends without removing duplicates, so a plug-in registered twice shows up as an extra id.
  // The exact list comparisons in the tests rely on this to notice a repeated registration.
  Error RegisterGenerationProviderSetup(const gen::Plugin& plugin,
                                        const std::vector<std::string>&) override {
    std::lock_guard lock(mu_);
    registered_.push_back(plugin.id);
    return Error();
  }
  // Keeps the latest mutation only. It is empty until a host installs one, so a test checks it
  // before calling it.
  void SetGenerationSetupMutation(GenerationSetupMutation mutation) override {
    std::lock_guard lock(mu_);
    mutation_ = std::move(mutation);
  }
  std::vector<std::string> Registered() {
    std::lock_guard lock(mu_);
    return registered_;
  }
  // Hands out a copy, so the caller runs the mutation after the lock is released. Running it under
  // mu_ would deadlock if the host called back into this recorder.
  GenerationSetupMutation Mutation() {
    std::lock_guard lock(mu_);
    return mutation_;
  }

 private:
  // Guards both fields below, since the host may still be writing while a test reads.
  std::mutex mu_;
  std::vector<std::string> registered_;
  GenerationSetupMutation mutation_;
};

// Zip entries of the fake plug-in package, its manifest changed by the caller.
std::vector<mp::testing::ZipEntry> FakeStudioEntries(const gen::pluginrpc::Manifest& manifest) {
  fake::FakeStudioPackage source;
  // The manifest comes from the argument while the executable is always the fake package's own, so
  // a test can change the declaration without building another binary. A manifest that cannot be
  // marshalled becomes an empty JSON object. Mode 0755 gives the binary its execute permission.
  return {{.name = "manifest.json", .data = json::MarshalChecked(manifest).value_or("{}")},
          {.name = "bin/", .type = mp::testing::ZipEntry::Type::kDirectory, .mode = 0755},
          {.name = "bin/fake-studio",
           .data = mp::testing::ReadText(source.Executable()),
           .mode = 0755}};
}

// A failed read is recorded as a test failure and an empty manifest is returned, because gtest's
// ASSERT macros cannot be used in a function that returns a value.
gen::pluginrpc::Manifest FakeStudioManifest() {
  fake::FakeStudioPackage source;
  Result<gen::pluginrpc::Manifest> manifest = source.Manifest();
  EXPECT_TRUE(manifest.ok()) << manifest.error().Message();
  return manifest.ok() ? *manifest : gen::pluginrpc::Manifest{};
}

class PluginHostTest : public ::testing::Test {
 protected:
  // The schema has to exist before a host is built on the database, so it is created here and not
  // in NewHost. The registry works in the same temporary directory.
  void SetUp() override {
    Result<std::shared_ptr<sqldb::DB>> db =
        repository::OpenSQLite(Context::Background(), dir_.path() + "/app.db");
    PLUVO_ASSERT_OK(db);
    PLUVO_ASSERT_OK(repository::EnsureWorkspaceSchema(Context::Background(), **db));
    db_ = *db;
    installed_ = mp::NewRegistry(dir_.path(), "", false, {});
  }

  // The runtime goes first because HostOptions gave it a raw pointer to the registry. Both checks
  // accept null: a test may have released its runtime already, and SetUp may have stopped before
  // creating the registry.
  void TearDown() override {
    if (runtime_) {
      PLUVO_EXPECT_OK(runtime_->Close(Context::Background()));
    }
    runtime_.reset();
    if (installed_) {
      PLUVO_EXPECT_OK(installed_->Close(Context::Background()));
    }
  }

  // Returns a fresh value, so a test can clear or change single options before building its host.
  // The registry pointer does not own anything, and the 20 ms poll keeps waits for background work
  // short.
  Options HostOptions() {
    return Options{.db = db_,
                   .lock_file = dir_.path() + "/.quorvel-pluvo/generation-plugins.lock",
                   .poll_interval = std::chrono::milliseconds(20),
                   .installed = installed_.get()};
  }

  // A failed ASSERT leaves this helper but not the calling test, which then goes on with runtime_
  // still null.
  void NewHost() {
    auto [runtime, err] = New(HostOptions(), Dependencies{.setups = setups_});
    PLUVO_ASSERT_OK(err);
    ASSERT_TRUE(runtime);
    runtime_ = std::move(runtime);
  }

  // Members are destroyed in reverse order, so the runtime is gone before the recorder, registry,
  // database and finally the directory that holds their files.
  testsupport::TempDir dir_;
  std::shared_ptr<sqldb::DB> db_;
  std::unique_ptr<mp::Service> installed_;
  std::shared_ptr<RecordingSetups> setups_ = std::make_shared<RecordingSetups>();
  std::unique_ptr<service::generationplugins::Runtime> runtime_;
};

TEST_F(PluginHostTest, AnInstalledPackageServesItsRoutesAndKeepsItsProviderId) {
  NewHost();
  // The built-in provider is there before any package is installed and the fake route is not, so
  // finding the route later can only be due to the installation.
  EXPECT_TRUE(runtime_->HasPlugin(kRetiredSubscriptionID));
  EXPECT_FALSE(runtime_->FindRoute(fake::kFakeImageSync));

  // The test never calls the host about the new package; the registry does. The routes are looked
  // up without waiting, so activation has to be complete when InstallLocal returns.
  PLUVO_ASSERT_OK(installed_->InstallLocal(
      mp::testing::WriteZip(FakeStudioEntries(FakeStudioManifest())), true));
  EXPECT_TRUE(runtime_->FindRoute(fake::kFakeImageSync));
  EXPECT_TRUE(runtime_->FindRoute(fake::kFakeImageAsync));
  // Order counts here: the built-in registers while the host is built, the package when it is
  // installed.
  EXPECT_EQ(setups_->Registered(),
            (std::vector<std::string>{kRetiredSubscriptionID, fake::kFakeStudioID}));
}

// Makes an enabled, ready record by hand, so a manifest can be activated without zipping and
// installing it. The directory must hold the package's real files.
mp::Installation Record(const gen::pluginrpc::Manifest& manifest, const std::string& directory) {
  mp::Installation record;
  record.manifest = manifest;
  record.directory = directory;
  record.source = std::string(mp::kSourceLocal);
  record.mode = std::string(mp::kModeEnabled);
  record.state = std::string(mp::kStateReady);
  return record;
}

// A manifest bound to the connection store "acme.local" through its own connections.
gen::pluginrpc::Manifest ConnectionBound(const std::string& id) {
  gen::pluginrpc::Manifest manifest = FakeStudioManifest();
  manifest.id = id;
  // Both ids take the new value. Keeping the fake studio's generation id would make activation
  // fail on provider ownership before the connection store came into question.
  manifest.generation->id = id;
  manifest.generation->host_services = gen::pluginrpc::HostServicesDeclaration{
      .connections = gen::pluginrpc::ConnectionBinding{.service = "connection-snapshots@1",
                                                       .store_id = "acme.local"}};
  manifest.connections =
      modelplugins::pluginapi::ConnectionManagement{.service = "plugin-connections@1",
                                                    .store_id = "acme.local",
                                                    .list = "list",
                                                    .managed_resource_id = "service"};
  return manifest;
}

TEST_F(PluginHostTest, ProviderIdsAndConnectionStoresKeepTheirFirstOwner) {
  // The two counters tell building an adapter from using it. The listing counter is atomic and
  // shared because copies of the list function live in the host and may run on a background
  // thread.
  int adapters = 0;
  auto listings = std::make_shared<std::atomic<int>>(0);
  Dependencies deps{.setups = setups_};
  deps.connection_adapter = [&](const std::string& plugin_id,
                                const modelplugins::pluginapi::ConnectionManagement& declaration)
      -> Result<ConnectionAdapter> {
    ++adapters;
    return ConnectionAdapter{
        .owner_id = plugin_id,
        .store_id = declaration.store_id,
        .resource_id = declaration.managed_resource_id,
        .call = [](const Context&, const std::string&, const std::string&) -> Result<std::string> {
          return std::string("{}");
        },
        .list = [listings](const Context&) -> Result<std::vector<StoredConnection>> {
          ++*listings;
          return std::vector<StoredConnection>{};
        }};
  };
  // Passes the caller's context through unchanged, with a release that has nothing to undo.
  deps.use_runtime = [](const Context& ctx) -> Result<gen::pluginrpc::ConnectionLease> {
    return gen::pluginrpc::ConnectionLease{.ctx = ctx, .release = [] {}};
  };
  Options options = HostOptions();
  // Without a registry, activation happens only where this test calls it, in a known order.
  options.installed = nullptr;
  internal::HostAssembly host = internal::NewHost(options, deps);
  PLUVO_ASSERT_OK(host.err);
  ASSERT_TRUE(host.runtime);
  runtime_ = std::move(host.runtime);
  // Refers into the local host assembly, which therefore has to stay in scope. Moving the runtime
  // out of it leaves the callbacks in place.
  const service::pluginstore::ActivateFunc& activate = host.callbacks.activate;

  fake::FakeStudioPackage package;
  PLUVO_ASSERT_OK(activate(Record(FakeStudioManifest(), package.dir())));
  EXPECT_TRUE(runtime_->FindRoute(fake::kFakeImageSync));
  // Activated again without an update: resumed, nothing registered anew.
  PLUVO_ASSERT_OK(activate(Record(FakeStudioManifest(), package.dir())));
  EXPECT_EQ(setups_->Registered(),
            (std::vector<std::string>{kRetiredSubscriptionID, fake::kFakeStudioID}));

  // Both manifests have new plug-in ids but a generation id that is taken: "fake.other" keeps that
  // of the active fake package, and "fake.subscription" claims the built-in's. The refusal must
  // therefore look at the generation id, not the plug-in id.
  gen::pluginrpc::Manifest other = FakeStudioManifest();
  other.id = "fake.other";
  gen::pluginrpc::Manifest builtin = FakeStudioManifest();
  builtin.id = "fake.subscription";
  builtin.generation->id = kRetiredSubscriptionID;
  for (const gen::pluginrpc::Manifest& claiming : {other, builtin}) {
    SCOPED_TRACE(claiming.id);
    Error refused = activate(Record(claiming, package.dir()));
    EXPECT_TRUE(Is(refused, ErrProviderOwned())) << refused.Message();
    EXPECT_EQ(refused.Message(), "generation provider already belongs to another plugin");
  }

  // The first package binding a connection store owns it; binding it again is accepted.
  activate(Record(ConnectionBound("acme.one"), package.dir())).Ignore();
  // The activation result is ignored because only the binding matters here, and one adapter built
  // shows that it took place.
  EXPECT_EQ(adapters, 1);
  Error conflict = activate(Record(ConnectionBound("acme.two"), package.dir()));
  EXPECT_TRUE(Is(conflict, ErrConnectionOwnerConflict())) << conflict.Message();
  EXPECT_EQ(conflict.Message(), "connection owner conflict");
  activate(Record(ConnectionBound("acme.one"), package.dir())).Ignore();
  // Still one: neither the refused "acme.two" nor the repeated "acme.one" reached the adapter
  // factory.
  EXPECT_EQ(adapters, 1);
  EXPECT_EQ(listings->load(), 1);  // loaded once when bound

  // Starting the runtime starts the snapshot's refresher; closing it stops the refresher.
  PLUVO_ASSERT_OK(runtime_->Start(Context::Background()));
  // Binding accounted for the first listing, so a second one has to come from the refresher.
  ASSERT_TRUE(testsupport::Eventually([&] { return listings->load() >= 2; }));
  PLUVO_ASSERT_OK(runtime_->Close(Context::Background()));
  // Read only after Close has returned, when no refresh may still be running; destroying the
  // runtime must not add one either. The reset also keeps TearDown from closing the runtime again.
  const int after_close = listings->load();
  runtime_.reset();
  EXPECT_EQ(listings->load(), after_close);
}

TEST_F(PluginHostTest, ASettingsChangeWaitsForThePluginsQueuedWork) {
  NewHost();
  PLUVO_ASSERT_OK(installed_->InstallLocal(
      mp::testing::WriteZip(FakeStudioEntries(FakeStudioManifest())), true));
  PLUVO_ASSERT_OK(runtime_->Start(Context::Background()));
  GenerationSetupMutation mutation = setups_->Mutation();
  ASSERT_TRUE(mutation);

  // Counts how often the change really ran, so a refusal is also shown to have left the settings
  // alone.
  int applied = 0;
  auto apply = [&] {
    ++applied;
    return Error();
  };
  PLUVO_EXPECT_OK(mutation(Context::Background(), fake::kFakeStudioID, apply));
  EXPECT_EQ(applied, 1);

  // Without the release file the asynchronous task keeps running.
  gen::Request request{.kind = "image", .route_id = fake::kFakeImageAsync, .prompt = "a boat"};
  // Leaves "exec-1" unfinished on the fake provider. The next mutation for that provider is
  // refused as busy and the count stays at 1.
  PLUVO_ASSERT_OK(runtime_->Submit(Context::Background(), "exec-1", request));
  Error refused = mutation(Context::Background(), fake::kFakeStudioID, apply);
  EXPECT_TRUE(Is(refused, service::settings::ErrGenerationSetupBusy)) << refused.Message();
  // The text tells the user that the provider still has queued or unfinished tasks and that the
  // settings can be changed once they are done.
  EXPECT_EQ(refused.Message(), "供应商仍有排队或未结束的任务，请完成后再修改配置");
  EXPECT_EQ(applied, 1);
  // Another provider is not held up.
  PLUVO_EXPECT_OK(mutation(Context::Background(), kRetiredSubscriptionID, apply));
  EXPECT_EQ(applied, 2);

  // A cancelled request gives up while the gate is held elsewhere.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // "exec-1" is still unfinished, yet the answer is cancelled and not busy, and the change is not
  // applied.
  EXPECT_TRUE(Is(mutation(ctx, fake::kFakeStudioID, apply), ErrCanceled()));
  EXPECT_EQ(applied, 2);
}

TEST_F(PluginHostTest,
       RestrictedModeRegistersNoBuiltinAndAccountContributionsNeedTheOnlineProvider) {
  Options options = HostOptions();
  // Restricted mode with no registry leaves the host without any source of plug-ins, so the
  // recorder has to stay empty.
  options.quorvel_only = true;
  options.installed = nullptr;
  auto [runtime, err] = New(options, Dependencies{.setups = setups_});
  PLUVO_ASSERT_OK(err);
  ASSERT_TRUE(runtime);
  runtime_ = std::move(runtime);
  EXPECT_FALSE(runtime_->HasPlugin(kRetiredSubscriptionID));
  EXPECT_TRUE(setups_->Registered().empty());

  // Any valid plug-in will do as the online one, since the cases check its id alone.
  gen::Plugin online = RetiredSubscriptionPlugin();
  online.id = kOnlineProviderID;
  const struct {
    std::string name;
    std::optional<gen::Plugin> online;
    std::string provider;
    std::string want_error;  // empty: the online plug-in
  } cases[] = {
      {"another provider", online, "acme", "unknown account generation binding"},
      {"the online provider", online, kOnlineProviderID, ""},
      {"the online provider not built", std::nullopt, kOnlineProviderID,
       "online generation provider unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // "acme" is refused although the online plug-in is supplied, so the factory matches the
    // provider id and does not just return what it holds. The last case has the right id but no
    // plug-in and gets a different error.
    HostedFactory factory = AccountGenerationFactory(c.online);
    Result<gen::Plugin> plugin = factory(modelplugins::pluginapi::GenerationContribution{
        .service = kAccountGenerationService, .provider_id = c.provider});
    if (c.want_error.empty()) {
      PLUVO_ASSERT_OK(plugin);
      EXPECT_EQ(plugin->id, kOnlineProviderID);
    } else {
      ASSERT_FALSE(plugin.ok());
      EXPECT_EQ(plugin.error().Message(), c.want_error);
    }
  }
}

}  // namespace
}  // namespace pluvo::app::generationwiring::plugins
