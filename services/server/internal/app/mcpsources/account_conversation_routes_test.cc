// The conversation and preference routes of signed-in accounts over loopback HTTP, on the real
// generation service over a task store and preference tables on SQLite and on the PostgreSQL
// test server, with the document service's project rule as the write guard: what another
// account holds, or nobody does, is missing; a real clash is a conflict; nothing is internal.
#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "packages/base/testing/status_matchers.h"
#include "packages/httpserver/router.h"
#include "packages/httpserver/testing/test_server.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/http/generationroutes/core_service.h"
#include "services/server/internal/http/generationroutes/routes.h"
#include "services/server/internal/http/routes/handlers.h"
#include "services/server/internal/http/routes/register.h"
#include "services/server/internal/repository/documents/content_repository.h"
#include "services/server/internal/repository/generationstore/generation_test_support.h"
#include "services/server/internal/repository/schema_create.h"
#include "services/server/internal/repository/sqlite_open.h"
#include "services/server/internal/service/documents/service.h"
#include "services/server/internal/service/generation/core/generation_service.h"

namespace pluvo::http::generationroutes {
namespace {

using nlohmann::json;
using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;
using repository::projects::testing::TestEngine;

// Stands in for a signed-in session: the middleware in SetUp reads the account from this header,
// and Call sends it.
constexpr char kAccountHeader[] = "X-Test-Account";

// Starts a complete server for each test: repositories on the engine under test, the document and
// generation services over them, the routes, and a loopback HTTP server. Tests act through Call
// and Create alone, so what they check is what a client would see. The seeded projects give acct-1
// two, acct-2 one, and leave one without an account.
class AccountConversationRoutesTest
    : public repository::generationstore::testing::GenerationDatabaseTest {
 protected:
  void SetUp() override {
    GenerationDatabaseTest::SetUp();
    // A skip or fatal failure inside the base SetUp ends only that function, so it has to be
    // looked for here before db_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // Settings share the main database by default. On SQLite they move to a file of their own,
    // which then needs its schemas created; TearDown relies on comparing the two pointers to tell
    // the cases apart.
    settings_db_ = db_;
    if (GetParam() == TestEngine::kSQLite) {
      auto db = repository::OpenSQLite(ctx_, dir_.path() + "/settings.db");
      PLUVO_ASSERT_OK(db);
      settings_db_ = *db;
      PLUVO_ASSERT_OK(repository::EnsureSettingsRepositorySchemas(ctx_, *settings_db_));
    }
    // The scope ids used in the tests are "project-" followed by one of these ids, so
    // "project-project-a1" is the scope of project-a1.
    AddProject("project-a1", repository::projects::kStorageModeDocumentDB, "acct-1");
    AddProject("project-a2", repository::projects::kStorageModeDocumentDB, "acct-1");
    AddProject("project-b1", repository::projects::kStorageModeDocumentDB, "acct-2");
    // Added without an account: this is the project of nobody that the cases below expect to be
    // reported as missing.
    AddProject("project-d1");

    documents_ = service::documents::NewService(
        dir_.path(),
        {.workspace = std::make_shared<repository::projects::WorkspaceRepository>(db_),
         .sections = std::make_shared<repository::documents::DocumentSectionRepository>(db_),
         .versions = std::make_shared<repository::documents::DocumentSectionVersionRepository>(db_),
         .relations = std::make_shared<repository::documents::DocumentRelationRepository>(db_),
         .contents = std::make_shared<repository::documents::DocumentContentRepository>(db_)},
        nullptr, Error());
    auto store = std::make_shared<service::generation::tasks::Service>(
        std::make_shared<repository::generationstore::GenerationTaskRepository>(db_));
    // Preferences get one repository over the settings database and one over the main database. On
    // PostgreSQL both work on the same database, on SQLite on two separate ones.
    service_ = std::make_unique<service::generation::core::GenerationService>(
        service::generation::core::NewGenerationService(
            {.tasks = store,
             .preferences = service::generation::preferences::Service(
                 repository::generationstore::GenerationPreferenceRepository(settings_db_, false),
                 repository::generationstore::GenerationPreferenceRepository(db_, true))}));
    // Set before the service is passed on to the route adapters, so the guard is in place whether
    // they copy the service or refer to it.
    service_->SetProjectWriteGuard(
        service::generation::core::DocumentProjectWriteGuard(documents_));

    std::shared_ptr<const CoreGenerationService> core = NewCoreGenerationService(*service_);
    routes::Handlers handlers;
    handlers.feature_routes.push_back(Routes(NewGenerationTasks(core)));
    handlers.feature_routes.push_back(Routes(NewGenerationPreferences(core)));
    httpserver::Router router;
    // The account as the web account check puts it on the request's context.
    router.Use(
        [](httpserver::Request& req, httpserver::ResponseWriter&, const httpserver::Next& next) {
          const std::string account = req.Header().Get(kAccountHeader);
          // A request without the header keeps its context untouched and so runs with no account,
          // which the last read of the preferences test depends on.
          if (!account.empty()) req.SetContext(domain::WithAccount(req.Context(), account));
          next();
        });
    routes::Register(router, handlers);
    PLUVO_ASSERT_OK(router.Err());
    server_ = std::make_unique<httpserver::testing::TestServer>(router.AsHandler());
  }
  // Also runs when SetUp was skipped or failed, so members may still be null. The order goes from
  // the outside in: the server stops before the services its handlers use, and those go before the
  // databases.
  void TearDown() override {
    server_.reset();
    service_.reset();
    documents_.reset();
    // When the settings share db_, closing it is left to the base fixture; only a separate
    // settings database is closed here.
    if (settings_db_ && settings_db_ != db_) {
      PLUVO_EXPECT_OK(settings_db_->Close());
    }
    settings_db_.reset();
    GenerationDatabaseTest::TearDown();
  }

  // Status and envelope of one call as the account (none when blank).
  std::pair<int, json> Call(const std::string& account, const std::string& method,
                            const std::string& path, const std::string& body = "") const {
    httplib::Client client("127.0.0.1", server_->port());
    client.set_read_timeout(std::chrono::seconds(30));
    httplib::Headers headers;
    if (!account.empty()) headers.emplace(kAccountHeader, account);
    // A method other than GET, POST or PUT is sent as DELETE. The body is dropped for GET and
    // DELETE.
    httplib::Result res = method == "GET"    ? client.Get(path, headers)
                          : method == "POST" ? client.Post(path, headers, body, "application/json")
                          : method == "PUT"  ? client.Put(path, headers, body, "application/json")
                                             : client.Delete(path, headers);
    if (!res) {
      ADD_FAILURE() << "no answer from " << method << " " << path;
      return {0, json()};
    }
    // Parsing without exceptions turns a body that is not JSON into a discarded value, so the
    // status still reaches the caller's check.
    return {res->status, json::parse(res->body, nullptr, false)};
  }

  // Sets up a conversation that must succeed. The title is derived from the id, for instance
  // "Conversation conv-b", so a later listing can show whether the conversation was changed. A
  // failed assertion here ends this helper, not the calling test.
  void Create(const std::string& account, const std::string& id, const std::string& scope,
              const std::string& kind) {
    auto [status, body] = Call(
        account, "POST", "/api/v1/generation/sessions",
        json{{"sessionId", id}, {"scopeId", scope}, {"kind", kind}, {"title", "Conversation " + id}}
            .dump());
    ASSERT_EQ(status, 200) << body.dump();
  }

  std::shared_ptr<sqldb::DB> settings_db_;
  std::shared_ptr<service::documents::Service> documents_;
  std::unique_ptr<service::generation::core::GenerationService> service_;
  std::unique_ptr<httpserver::testing::TestServer> server_;
};

// Runs a table of calls as acct-1 against conversations of both accounts, then lists both scopes
// to see what is left. The split under test: a project or conversation the account may not see
// answers 404, exactly like an unknown one, while an id that is already taken answers 409.
TEST_P(AccountConversationRoutesTest, ForeignAndUnknownIdsAreMissingAndClashesAreConflicts) {
  Create("acct-2", "conv-b", "project-project-b1", "image");
  Create("acct-1", "conv-a", "project-project-a1", "image");

  const std::string sessions = "/api/v1/generation/sessions";
  auto create = [](const std::string& id, const std::string& scope) {
    json body = {{"scopeId", scope}, {"kind", "image"}, {"title", "New"}};
    // An empty id leaves the key out of the body altogether, which is the case of a client that
    // names no conversation id.
    if (!id.empty()) body["sessionId"] = id;
    return body.dump();
  };
  // For a 200 the message is not compared, so those rows leave it empty.
  struct Case {
    const char* what;
    std::string method;
    std::string path;
    std::string body;
    int status;
    std::string message;
  };
  // The rows share one database and run in order: conv-a2 is created by the first and deleted by
  // the last, and conv-a is expected to exist already. conv-x is never created successfully, so
  // its 404 answers come from the project and not from the id.
  const Case cases[] = {
      {"create in my project", "POST", sessions, create("conv-a2", "project-project-a1"), 200, ""},
      {"create again in the same scope", "POST", sessions, create("conv-a", "project-project-a1"),
       200, ""},
      {"create with an id another account holds", "POST", sessions,
       create("conv-b", "project-project-a1"), 409, "generation conversation id is already in use"},
      {"create with an id that cleans to one another account holds", "POST", sessions,
       create("conv b", "project-project-a1"), 409, "generation conversation id is already in use"},
      {"create my id in another of my projects", "POST", sessions,
       create("conv-a", "project-project-a2"), 409,
       "generation conversation ownership is immutable"},
      {"create in another account's project", "POST", sessions,
       create("conv-x", "project-project-b1"), 404, "project \"project-b1\" not found"},
      {"create without an id in another account's project", "POST", sessions,
       create("", "project-project-b1"), 404, "project \"project-b1\" not found"},
      {"create in a project of nobody", "POST", sessions, create("conv-x", "project-project-d1"),
       404, "project \"project-d1\" not found"},
      {"create in an unknown project", "POST", sessions, create("conv-x", "project-project-zz"),
       404, "project \"project-zz\" not found"},
      {"delete another account's conversation", "DELETE", sessions + "/conv-b", "", 404,
       "generation session not found"},
      {"delete an unknown conversation", "DELETE", sessions + "/conv-zz", "", 404,
       "generation session not found"},
      {"post to an unknown conversation", "POST", sessions + "/conv-zz/messages",
       R"({"kind":"image","prompt":"a cat","projectId":"project-a1"})", 404,
       "generation session not found"},
      {"post to another account's conversation", "POST", sessions + "/conv-b/messages",
       R"({"kind":"image","prompt":"a cat","projectId":"project-a1"})", 404,
       "generation session not found"},
      {"delete my conversation", "DELETE", sessions + "/conv-a2", "", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto [status, body] = Call("acct-1", c.method, c.path, c.body);
    EXPECT_EQ(status, c.status) << body.dump();
    if (c.status != 200) {
      EXPECT_EQ(body["message"], c.message) << body.dump();
    }
  }

  // The other account's conversation is still there, as it was.
  auto [status, listed] = Call("acct-2", "GET", sessions + "?scopeId=project-project-b1");
  // The rejected create, post and delete calls on conv-b must have left no trace: one
  // conversation, still with the title given by its owner rather than "New".
  ASSERT_EQ(status, 200) << listed.dump();
  ASSERT_EQ(listed["data"]["sessions"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["data"]["sessions"][0]["sessionId"], "conv-b");
  EXPECT_EQ(listed["data"]["sessions"][0]["title"], "Conversation conv-b");
  std::tie(status, listed) = Call("acct-1", "GET", sessions + "?scopeId=project-project-a1");
  ASSERT_EQ(status, 200) << listed.dump();
  ASSERT_EQ(listed["data"]["sessions"].size(), 1u) << listed.dump();
  // conv-a2 is deleted by now, so the one left is conv-a. It started as "Conversation conv-a", and
  // creating it again in the same scope with the title "New" renamed it instead of adding a second
  // one.
  EXPECT_EQ(listed["data"]["sessions"][0]["title"], "New");
}

// Writes preferences first and reads them back afterwards in a separate pass, so that a write
// landing in the wrong scope shows up in a later read.
TEST_P(AccountConversationRoutesTest, AConversationsPreferencesAreThoseOfItsScope) {
  Create("acct-1", "conv-a", "project-project-a1", "image");
  // Same project as conv-a but another kind, which is what should keep the preferences of the two
  // apart.
  Create("acct-1", "conv-av", "project-project-a1", "video");
  Create("acct-2", "conv-b", "project-project-b1", "image");
  // The session part of the path takes a conversation id, a project id or "studio"; the cases use
  // all three.
  auto prefs = [](const std::string& session) {
    return "/api/v1/generation/sessions/" + session + "/preferences";
  };
  // The family is stored under "image" even for the video conversation, so the reads can look at
  // the same key for each scope.
  auto families = [](const std::string& family) {
    return json{{"familyIds", {{"image", family}}}}.dump();
  };

  struct Case {
    const char* what;
    std::string account;
    std::string method;
    std::string session;
    std::string body;
    int status;
    std::string message;
  };
  // Accepted writes use a different family each, which makes a mix-up between scopes visible.
  // Rejected writes use "x": had the one to conv-b been stored, the read of conv-b by acct-2 would
  // no longer be empty.
  const Case cases[] = {
      {"write my conversation", "acct-1", "PUT", "conv-a", families("fam-a"), 200, ""},
      {"write my video conversation", "acct-1", "PUT", "conv-av", families("fam-v"), 200, ""},
      {"read another account's conversation", "acct-1", "GET", "conv-b", "", 404,
       "generation session not found"},
      {"write another account's conversation", "acct-1", "PUT", "conv-b", families("x"), 404,
       "generation session not found"},
      {"read an unknown conversation", "acct-1", "GET", "conv-zz", "", 404,
       "generation session not found"},
      {"write an unknown conversation", "acct-1", "PUT", "conv-zz", families("x"), 404,
       "generation session not found"},
      {"write another account's project", "acct-1", "PUT", "project-b1", families("x"), 404,
       "project \"project-b1\" not found"},
      {"read another account's project", "acct-1", "GET", "project-b1", "", 404,
       "project \"project-b1\" not found"},
      {"read a project of nobody", "acct-1", "GET", "project-d1", "", 404,
       "project \"project-d1\" not found"},
      {"write my studio", "acct-1", "PUT", "studio", families("fam-s"), 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto [status, body] = Call(c.account, c.method, prefs(c.session), c.body);
    EXPECT_EQ(status, c.status) << body.dump();
    if (c.status != 200) {
      EXPECT_EQ(body["message"], c.message) << body.dump();
      continue;
    }
    // The answer names the id that was asked for, not the scope the preferences are kept under.
    EXPECT_EQ(body["data"]["sessionId"], c.session) << body.dump();
  }

  // Each read answers what its scope holds: the conversation's project, the video flavour of
  // it for the video conversation, and the account's own studio.
  struct Read {
    std::string account;
    std::string session;
    std::string family;  // empty: nothing stored
  };
  // After the writes, conv-a and project-a1 both give "fam-a", since a conversation reads its
  // project's preferences. conv-av was written later in the same project, yet project-a1 does not
  // turn to "fam-v". "fam-s" shows for acct-1's studio only: acct-2 and a caller without an
  // account find theirs empty.
  const Read reads[] = {{"acct-1", "conv-a", "fam-a"},
                        {"acct-1", "project-a1", "fam-a"},
                        {"acct-1", "conv-av", "fam-v"},
                        {"acct-1", "studio", "fam-s"},
                        {"acct-2", "studio", ""},
                        {"acct-2", "conv-b", ""},
                        {"", "studio", ""}};
  for (const Read& r : reads) {
    SCOPED_TRACE(r.account + " " + r.session);
    auto [status, body] = Call(r.account, "GET", prefs(r.session));
    ASSERT_EQ(status, 200) << body.dump();
    EXPECT_EQ(body["data"]["sessionId"], r.session);
    // Nothing stored is still a 200, with an empty object of families. A createdAt that is absent
    // counts the same as an empty one.
    if (r.family.empty()) {
      EXPECT_EQ(body["data"]["familyIds"], json::object()) << body.dump();
      EXPECT_EQ(body["data"].value("createdAt", ""), "") << body.dump();
    } else {
      EXPECT_EQ(body["data"]["familyIds"]["image"], r.family) << body.dump();
    }
  }
}

// Runs each test above once per engine in kEngines; EngineName supplies the suffix of the test
// name.
INSTANTIATE_TEST_SUITE_P(Engines, AccountConversationRoutesTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::http::generationroutes
