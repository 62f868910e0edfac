// The stores of model connections as the plug-in host gets them: CLI project bindings over
// a real settings database, remote sessions over a real workspace database and a real
// script plug-in, and a plug-in's connection store whose calls cross as JSON.
#include "services/server/internal/app/generationwiring/plugins/store_adapters.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/json.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/time_text.h"
#include "packages/sqldb/testing/temp_dir.h"
#include "services/server/internal/repository/schema_create.h"
#include "services/server/internal/repository/settings/app_setting_repository.h"
#include "services/server/internal/repository/sqlite_open.h"

namespace pluvo::app::generationwiring::plugins {
namespace {

namespace rpc = gen::pluginrpc;
namespace connectionstore = service::providerconnection::connectionstore;
using AppSettings =
    service::settings::AppSettingStoreOver<repository::settings::AppSettingRepository>;

// Gives each test its own settings database in a temporary directory. The directory is declared
// before the database and the settings store, so it is destroyed after them.
class StoreAdaptersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto settings_db = repository::OpenSQLite(ctx_, dir_.path() + "/settings.db");
    PLUVO_ASSERT_OK(settings_db);
    settings_db_ = *settings_db;
    PLUVO_ASSERT_OK(repository::EnsureSettingsRepositorySchemas(ctx_, *settings_db_));
    settings_ = std::make_shared<AppSettings>(
        std::make_shared<repository::settings::AppSettingRepository>(settings_db_));
  }
  void TearDown() override { PLUVO_EXPECT_OK(settings_db_->Close()); }

  std::string Setting(const std::string& key) {
    auto raw = settings_->GetAppSetting(key);
    return raw.ok() && *raw ? **raw : std::string("<none>");
  }

  Context ctx_;
  sqldb::testing::TempDir dir_;
  std::shared_ptr<sqldb::DB> settings_db_;
  std::shared_ptr<AppSettings> settings_;
};

TEST_F(StoreAdaptersTest, ProjectBindingsLiveInTheDeclaredSettingAndKeepTheirCanvas) {
  rpc::CLIBinding binding{.service = "account-projects@1",
                          .store_id = "acme-cli",
                          .key = "generation.acme.cli.projects"};
  // The values used below fit these rules: "u-1" matches the account pattern, and both "c1" and
  // "c2" match the canvas pattern.
  binding.rules = rpc::CLIBindingRules{
      .account_pattern = "^u-[0-9]+$", .canvas_pattern = "^c[0-9]+$", .project_max_bytes = 64};
  std::shared_ptr<gen::ProjectStore> projects = ProjectStoresOver(settings_)(binding);
  const gen::ProjectBinding bound{.account_key = "u-1", .project_key = "proj-a", .canvas_id = "c1"};
  PLUVO_ASSERT_OK(projects->Put(ctx_, bound));
  const std::string stored = Setting("generation.acme.cli.projects");
  // The search includes the quotes, so it matches the canvas id as a whole JSON string and not as
  // part of a longer one.
  EXPECT_NE(stored.find("\"c1\""), std::string::npos) << stored;

  gen::ProjectBinding other = bound;
  // "c2" is well formed, so the refusal that follows comes from the project being bound to "c1"
  // already, not from the pattern.
  other.canvas_id = "c2";
  EXPECT_TRUE(projects->Put(ctx_, other));
  // The refused write must leave the stored document as it was, character for character.
  EXPECT_EQ(Setting("generation.acme.cli.projects"), stored);
  // A second store made for the same declaration reads the same document.
  Result<gen::FoundProjectBinding> found =
      ProjectStoresOver(settings_)(binding)->Get(ctx_, "u-1", "proj-a");
  PLUVO_ASSERT_OK(found);
  EXPECT_TRUE(found->found);
  EXPECT_EQ(found->binding.canvas_id, "c1");
}

// Three threads ask for the same project and account at once; one remote create must serve them
// all, and its id must outlive the session service that made it.
TEST_F(StoreAdaptersTest, ConcurrentSessionRequestsCreateOneRemoteSessionAndRememberIt) {
  auto workspace = repository::OpenSQLite(ctx_, dir_.path() + "/workspace.db");
  PLUVO_ASSERT_OK(workspace);
  std::shared_ptr<sqldb::DB> db = *workspace;
  PLUVO_ASSERT_OK(repository::EnsureWorkspaceSchema(ctx_, *db));
  PLUVO_ASSERT_OK(db->Exec(ctx_,
                           "INSERT INTO projects (id, name, relative_dir, storage_mode, "
                           "owner_account_id, created_at, updated_at) VALUES ('proj-a', 'A', "
                           "'proj-a', 'document-db-v1', '', ?, ?)",
                           Time::Now(), Time::Now())
                      .error());
  // Finds nothing, and creates session 77 slowly, counting its creates.
  const std::string exe = dir_.path() + "/plugin";
  std::ofstream script(exe);
  // The plug-in reads one JSON request line and answers with one line. The 0.3 second pause before
  // a create holds the window open for the other threads, and each create appends "x" and a
  // newline to creates.txt, so the file counts them across processes.
  script << "#!/usr/bin/python3\n"
            "import json, sys, time\n"
            "request = json.loads(sys.stdin.readline())\n"
            "if request.get('method') == 'session.create':\n"
            "    time.sleep(0.3)\n"
            "    open('"
         << dir_.path()
         << "/creates.txt', 'a').write('x\\n')\n"
            "    print(json.dumps({'protocol': 1, 'done': True, 'session': {'ID': '77', "
            "'Name': request.get('sessionName', '')}}))\n"
            "else:\n"
            "    print(json.dumps({'protocol': 1, 'done': True, 'found': False, 'session': {}}))\n";
  // Closing flushes the script and releases the write handle; Linux refuses to execute a file that
  // is still open for writing.
  script.close();
  ::chmod(exe.c_str(), 0700);
  rpc::CLIBinding binding{.service = "account-project-sessions@1", .store_id = "acme-cli"};
  // The id "77" that the script returns satisfies the positive-integer rule.
  binding.rules = rpc::CLIBindingRules{.session_id = "positive-integer",
                                       .name_prefix = "pluvo-",
                                       .name_separator = "-",
                                       .name_max_runes = 64,
                                       .name_hash_bytes = 4};
  rpc::Client client{.executable = exe};
  client.cli = rpc::CLIHostServices{};
  client.cli->sessions = binding;
  // The first call binds the database and the second makes one session service. The threads must
  // share this one function, since separate services would not share their in-memory state.
  ProjectSessionFunc session = ProjectSessionsOver(db)(binding, client);

  // Sized before the threads start and never resized, so each thread writes its own element
  // without a lock.
  std::vector<Result<std::string>> results(3, Result<std::string>(std::string()));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i) {
    // The index is captured by value because the loop goes on changing it while the thread runs;
    // the rest outlives the threads and is captured by reference.
    threads.emplace_back([&, i] { results[i] = session(ctx_, "u-1", "proj-a", "A"); });
  }
  // All threads are joined before any result is read, so the checks need no synchronisation.
  for (std::thread& t : threads) t.join();
  for (const auto& r : results) EXPECT_THAT(r, testsupport::IsOkAndHolds(std::string("77")));
  std::ifstream creates(dir_.path() + "/creates.txt");
  std::string all((std::istreambuf_iterator<char>(creates)), std::istreambuf_iterator<char>());
  // One line means one create, though three calls were made.
  EXPECT_EQ(all, "x\n");

  // Remembered in the workspace: a later session service asks the plug-in nothing.
  EXPECT_THAT(ProjectSessionsOver(db)(binding, client)(ctx_, "u-1", "proj-a", "A"),
              testsupport::IsOkAndHolds(std::string("77")));
  // Two bytes are one "x" and its newline, so the new service, which shares only the database with
  // the first, created nothing more.
  EXPECT_EQ(std::filesystem::file_size(dir_.path() + "/creates.txt"), 2u);
  PLUVO_EXPECT_OK(db->Close());
}

// Counts what the store asks of the host and allows every removal. The counters are plain
// integers, so it is meant for calls from one thread.
class CountingGuard final : public ConnectionGuard {
 public:
  Error Delete(const Context&, const std::string&, const std::function<Error()>& remove) override {
    ++deletes;
    // Running the callback is what deletes the connection; a guard that returned without it would
    // leave the connection in place.
    return remove();
  }
  void Refresh(const Context&) override { ++refreshes; }
  int deletes = 0;
  int refreshes = 0;
};

TEST_F(StoreAdaptersTest, APluginsConnectionStoreAnswersJSONAndConsultsTheHostsGuard) {
  // The settings pointer is copied into the lambda, so the maker does not refer back to the
  // fixture.
  auto make = [settings = settings_](const std::string& plugin_id,
                                     const connectionstore::ConnectionManagement& declaration) {
    return connectionstore::Store::MakeAdapter(
        std::make_shared<connectionstore::Store>(settings, plugin_id), declaration.store_id,
        declaration.managed_resource_id, Sentinel("connection is busy"));
  };
  Result<ConnectionAdapter> adapter = ConnectionAdaptersOver(make)(
      "acme.render", {.service = "plugin-connections@1", .store_id = "render", .list = "list"});
  PLUVO_ASSERT_OK(adapter);
  EXPECT_EQ(adapter->owner_id, "acme.render");
  EXPECT_EQ(adapter->store_id, "render");
  EXPECT_EQ(adapter->conflict.Message(), "connection is busy");
  auto guard = std::make_shared<CountingGuard>();
  // Asserted first because calling an empty std::function throws.
  ASSERT_TRUE(adapter->bind_guard);
  // The test keeps its own pointer to the guard so that it can read the counters later.
  adapter->bind_guard(guard);

  Result<std::string> created = adapter->call(
      ctx_, "create", R"({"mutation":{"name":"Render box","endpoint":"https://localhost:9000"}})");
  PLUVO_ASSERT_OK(created);
  // A create answers with the list of connections as a JSON array, not with the new connection
  // alone.
  std::vector<StoredConnection> listed;
  PLUVO_ASSERT_OK(json::UnmarshalComplete(*created, &listed));
  ASSERT_EQ(listed.size(), 1u);
  // The request named no id, so this one was made by the store.
  EXPECT_EQ(listed[0].id.size(), 26u);
  EXPECT_EQ(listed[0].name, "Render box");
  EXPECT_EQ(Setting("plugin.connections.acme.render").front(), '[');
  // Only a lower bound is checked, so the store may refresh the host more than once for a change.
  EXPECT_GE(guard->refreshes, 1);

  // A resolve answers with a single object, which covers the other branch of the result encoding.
  Result<std::string> resolved = adapter->call(
      ctx_, "resolve", json::Marshal(connectionstore::ConnectionStoreRequest{.id = listed[0].id}));
  PLUVO_ASSERT_OK(resolved);
  StoredConnection one;
  PLUVO_ASSERT_OK(json::UnmarshalComplete(*resolved, &one));
  EXPECT_EQ(one, listed[0]);

  // The three inputs fail for different reasons: an array instead of an object, a member that is
  // not declared, and a second object after the first.
  for (const char* bad : {"[]", R"({"unknown":1})", "{} {}"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(adapter->call(ctx_, "list", bad).error().Message(), "invalid connection request");
  }
  PLUVO_ASSERT_OK(adapter->call(
      ctx_, "delete", json::Marshal(connectionstore::ConnectionStoreRequest{.id = listed[0].id})));
  // The removal went through the bound guard exactly once, and that guard ran it, so the list read
  // next is empty.
  EXPECT_EQ(guard->deletes, 1);
  // The list callable returns typed connections directly, with no JSON in between.
  Result<std::vector<StoredConnection>> after = adapter->list(ctx_);
  PLUVO_ASSERT_OK(after);
  EXPECT_TRUE(after->empty());

  // A null maker still yields a callable factory; the error appears only when an adapter is
  // requested.
  EXPECT_TRUE(Is(ConnectionAdaptersOver(nullptr)("acme.render", {}).error(),
                 ErrConnectionAdapterUnavailable()));
}

}  // namespace
}  // namespace pluvo::app::generationwiring::plugins
