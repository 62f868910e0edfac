/*
 * Runs ProjectSessions end to end, with a real SQLite workspace for the remembered rows and a
 * small Python script as the plug-in. Two adapters connect these to the interfaces that Ensure
 * calls. The script logs its creates to a file, and the tests count those lines to tell a
 * remembered session from a newly created one.
 */
#include "services/server/internal/service/providerconnection/clistore/sessions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/generationengine/pluginrpc/client.h"
#include "packages/generationengine/pluginrpc/sessions.h"
#include "packages/sqldb/errors.h"
#include "packages/sqldb/testing/temp_dir.h"
#include "services/server/internal/repository/generationstore/repositories.h"
#include "services/server/internal/repository/schema_create.h"
#include "services/server/internal/repository/sqlite_open.h"

namespace pluvo::service::providerconnection::clistore {
namespace {

namespace rpc = generationengine::pluginrpc;

// The workspace database's remembered sessions.
class RepositorySessions final : public GenerationProviderSessionStore {
 public:
  explicit RepositorySessions(std::shared_ptr<sqldb::DB> db) : repo_(std::move(db)) {}
  Result<std::optional<RemoteSession>> Get(const Context& ctx, std::string_view project_id,
                                           std::string_view provider,
                                           std::string_view account_key) override {
    auto row = repo_.Get(ctx, project_id, provider, account_key);
    if (!row.ok()) {
      // A missing row becomes an empty answer, because Ensure goes on to search and create only
      // then; an error would end the call. Other database errors are passed through.
      if (Is(row.error(), sqldb::ErrRecordNotFound())) return std::optional<RemoteSession>();
      return row.error();
    }
    return std::optional<RemoteSession>(RemoteSession{row->project_id, row->provider,
                                                      row->account_key, row->remote_session_id,
                                                      row->remote_session_name});
  }
  Error Upsert(const Context& ctx, const RemoteSession& s) override {
    repository::generationstore::GenerationProviderSessionModel row;
    row.project_id = s.project_id;
    row.provider = s.provider;
    row.account_key = s.account_key;
    row.remote_session_id = s.remote_session_id;
    row.remote_session_name = s.remote_session_name;
    row.created_at = row.updated_at = Time::Now();
    return repo_.Upsert(ctx, row);
  }

 private:
  repository::generationstore::GenerationProviderSessionRepository repo_;
};

// The plug-in's session operations over its protocol client.
class PluginSessions final : public SessionClient {
 public:
  explicit PluginSessions(rpc::Client client) : client_(std::move(client)) {}
  Result<std::optional<std::string>> SearchExact(const Context& ctx,
                                                 const std::string& name) override {
    PLUVO_ASSIGN_OR_RETURN(rpc::FoundSession found, rpc::SearchExact(client_, ctx, name));
    // Turns the reply's found flag into an empty optional, which is what sends Ensure on to
    // Create.
    if (!found.found) return std::optional<std::string>();
    return std::optional<std::string>(found.session.id);
  }
  Result<std::string> Create(const Context& ctx, const std::string& name) override {
    PLUVO_ASSIGN_OR_RETURN(generationengine::ProviderSession session,
                           rpc::CreateSession(client_, ctx, name));
    // Hands back the id as the plug-in wrote it, here "0042"; Ensure normalizes it.
    return session.id;
  }

 private:
  rpc::Client client_;
};

class ProjectSessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = repository::OpenSQLite(ctx_, dir_.path() + "/workspace.db");
    PLUVO_ASSERT_OK(db);
    db_ = *db;
    PLUVO_ASSERT_OK(repository::EnsureWorkspaceSchema(ctx_, *db_));
    // Remembered sessions belong to a project row.
    PLUVO_ASSERT_OK(db_->Exec(ctx_,
                              "INSERT INTO projects (id, name, relative_dir, storage_mode, "
                              "owner_account_id, created_at, updated_at) VALUES ('proj-a', 'A', "
                              "'proj-a', 'document-db-v1', '', ?, ?)",
                              Time::Now(), Time::Now())
                        .error());
    // A plug-in that finds nothing and creates session "0042" slowly, counting its creates.
    exe_ = dir_.path() + "/plugin";
    std::ofstream script(exe_);
    // The script reads one JSON request line and prints one JSON reply. A create sleeps 0.3
    // seconds, which gives the other threads time to arrive while the first is still at work, and
    // appends the session name to creates.txt. Other requests are answered with found set to
    // false, so a call that gets past the remembered row leads to a create.
    script << "#!/usr/bin/python3\n"
              "import json, sys, time\n"
              "request = json.loads(sys.stdin.readline())\n"
              "if request.get('method') == 'session.create':\n"
              "    time.sleep(0.3)\n"
              "    open('"
           << dir_.path()
           << "/creates.txt', 'a').write(request.get('sessionName', '') + '\\n')\n"
              "    print(json.dumps({'protocol': 1, 'done': True, 'session': {'ID': "
              "'0042', 'Name': request.get('sessionName', '')}}))\n"
              "else:\n"
              "    print(json.dumps({'protocol': 1, 'done': True, 'found': False, 'session': "
              "{}}))\n";
    // Closing writes out buffered text, so the script is complete before the client runs it.
    script.close();
    ::chmod(exe_.c_str(), 0700);

    binding_ = rpc::CLIBinding{.service = "account-project-sessions@1", .store_id = "acme-cli"};
    // With these rules a session id must be a positive integer, and a session name starts with
    // "pluvo-" and uses "-" as its separator.
    binding_.rules = rpc::CLIBindingRules{.session_id = "positive-integer",
                                          .name_prefix = "pluvo-",
                                          .name_separator = "-",
                                          .name_max_runes = 64,
                                          .name_hash_bytes = 4};
    rpc::Client client{.executable = exe_};
    // The host services need a value before their sessions field can be set through the arrow on
    // the next line.
    client.cli = rpc::CLIHostServices{};
    // The plug-in client and ProjectSessions get the same binding, so both sides work from the
    // same store id and rules.
    client.cli->sessions = binding_;
    sessions_ =
        std::make_unique<ProjectSessions>(binding_, std::make_shared<RepositorySessions>(db_),
                                          std::make_shared<PluginSessions>(client));
  }
  void TearDown() override { PLUVO_EXPECT_OK(db_->Close()); }

  // Gives one line per create. Before the first create the file does not exist, reading yields
  // nothing and the list is empty.
  std::vector<std::string> Creates() {
    std::ifstream in(dir_.path() + "/creates.txt");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  Context ctx_;
  sqldb::testing::TempDir dir_;
  std::shared_ptr<sqldb::DB> db_;
  std::string exe_;
  rpc::CLIBinding binding_;
  std::unique_ptr<ProjectSessions> sessions_;
};

TEST_F(ProjectSessionsTest, ConcurrentEnsureCallsCreateOneSessionAndRememberIt) {
  // Sized before the threads start, so the elements do not move and each thread writes to its own
  // slot without a lock.
  std::vector<Result<std::string>> results(4, Result<std::string>(std::string()));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i) {
    // The index is captured by value because the loop goes on changing it while threads run. The
    // account has spaces around it to check that it is trimmed before it becomes part of the key.
    threads.emplace_back([&, i] { results[i] = sessions_->Ensure(ctx_, " u-1 ", "proj-a", "A"); });
  }
  // All threads must finish before the results are read.
  for (std::thread& t : threads) t.join();
  for (const auto& r : results) {
    PLUVO_ASSERT_OK(r);
    EXPECT_EQ(*r, "42");  // canonical decimal
  }
  // Four calls but one create: the three that waited for the lock found the row the first one
  // saved.
  ASSERT_EQ(Creates().size(), 1u);
  // rfind with position 0 tests for a prefix. The rest of the name is left open.
  EXPECT_EQ(Creates()[0].rfind("pluvo-A-", 0), 0u) << Creates()[0];

  // A remembered session needs no plug-in call; another account gets its own.
  PLUVO_ASSERT_OK(sessions_->Ensure(ctx_, "u-1", "proj-a", "A"));
  // The account is given without spaces this time and still matches the stored row, so the count
  // stays at 1.
  EXPECT_EQ(Creates().size(), 1u);
  // The account is part of the key, so u-2 has no remembered row and the count goes up to 2.
  PLUVO_ASSERT_OK(sessions_->Ensure(ctx_, "u-2", "proj-a", "A"));
  EXPECT_EQ(Creates().size(), 2u);
}

TEST_F(ProjectSessionsTest, NoProjectNeedsNoSessionAndABlankAccountFails) {
  // A project id of spaces cleans to nothing, which is a success with an empty id, not an error.
  auto none = sessions_->Ensure(ctx_, "u-1", "   ", "A");
  PLUVO_ASSERT_OK(none);
  EXPECT_EQ(*none, "");
  // The account is checked after the project, so a real project is needed here to reach that
  // error.
  auto blank = sessions_->Ensure(ctx_, "  ", "proj-a", "A");
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().Message(), "resolving CLI account identity: account key is empty");
  // Neither call may have reached the plug-in's create step.
  EXPECT_TRUE(Creates().empty());
}

// Checks the id rule directly, without a database or plug-in, so it does not use the fixture.
TEST(ProjectSessionsRulesTest, SessionIdsAreCanonicalPositiveIntegers) {
  rpc::CLIBindingRules rules{.session_id = "positive-integer"};
  // Zero, trailing letters and a minus sign are each refused with the same message.
  for (std::string id : {"0", "12a", "-3"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(rules.NormalizeSessionID(id).error().Message(), "invalid remote session identity");
  }
  // Spaces and leading zeros are dropped, so different spellings of one number give the same
  // stored id.
  EXPECT_EQ(*rules.NormalizeSessionID(" 007 "), "7");
}

}  // namespace
}  // namespace pluvo::service::providerconnection::clistore
