// The project management server over real project metadata operations (a laid-out workspace
// and a SQLite registry): the run check, the session-scoped operation ids with replays and
// conflicts, the error texts and the project cards; and the factory's entitlement rules.
#include "services/server/internal/mcpservers/projectmanagement/server.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "packages/httpserver/request.h"
#include "services/server/internal/mcpservers/projectmanagement/factory.h"
#include "services/server/internal/service/projects/metadata_test_support.h"

namespace pluvo::mcpservers::projectmanagement {
namespace {

using nlohmann::json;
using repository::projects::testing::TestEngine;

// Collects the events a server publishes so that a test can read its cards afterwards; the mutex
// covers both the writing and the reading side.
class RecordingPublisher final : public service::events::EventPublisher {
 public:
  void PublishEvent(const service::events::AgentEvent& event) override {
    std::lock_guard lock(mu_);
    events_.push_back(event);
  }
  // Returns a copy taken under the lock, so a caller can index and keep the list while later calls
  // go on publishing.
  std::vector<service::events::AgentEvent> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  // Mutable because the const Events() has to lock it too.
  mutable std::mutex mu_;
  std::vector<service::events::AgentEvent> events_;
};

class ProjectManagementServerTest : public service::projects::testing::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    // A skip or fatal failure inside the base SetUp returns only from that function, so it must be
    // checked here before core_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = std::make_shared<const service::projects::ProjectMetadataOperations>(core_);
  }

  // Each call builds a new server, but all of them share store_ and events_, so servers of
  // different sessions work on the same registry and publish into the same recorder. The default
  // authorize returns an empty Error, which means the run is accepted.
  std::shared_ptr<mcp::sdk::Server> Build(
      const std::string& session, const std::string& run = "r1",
      std::function<Error(const Context&)> authorize = [](const Context&) { return Error(); }) {
    Result<std::shared_ptr<mcp::sdk::Server>> server =
        NewServer({.session_id = session,
                   .run_id = run,
                   .store = store_,
                   .events = events_,
                   .authorize = std::move(authorize)},
                  "memory");
    // An EXPECT and not an ASSERT, since gtest's fatal assertions need a function returning void;
    // on failure the caller gets nullptr.
    EXPECT_TRUE(server.ok());
    return server.ok() ? *server : nullptr;
  }

  // Sends one tools/call request through a connection of its own and hands back the "result"
  // member of the JSON-RPC reply. No reply at all gives a null json value, as does a reply without
  // that member.
  static json Call(mcp::sdk::Server& server, const std::string& tool, const json& args) {
    auto conn = server.Connect(nullptr);
    json request = {{"jsonrpc", "2.0"},
                    {"id", 1},
                    {"method", "tools/call"},
                    {"params", {{"name", tool}, {"arguments", args}}}};
    std::optional<std::string> reply = conn->Handle(Context::Background(), request.dump());
    return reply ? json::parse(*reply)["result"] : json();
  }
  // A tool's failure arrives as an ordinary result with isError set and its text in the first
  // content item. Anything else yields the placeholder "(no error)", so a comparison with an
  // expected text fails readably.
  static std::string ErrorText(const json& result) {
    if (!result.is_object() || result.value("isError", false) != true) return "(no error)";
    return result["content"][0].value("text", "");
  }
  // For calls that should succeed: an error result fails the test with the whole result printed,
  // and the test goes on with whatever structured content there is, or null.
  static json Structured(const json& result) {
    EXPECT_FALSE(result.value("isError", false)) << result.dump();
    return result.value("structuredContent", json());
  }

  std::shared_ptr<const service::projects::ProjectMetadataOperations> store_;
  std::shared_ptr<RecordingPublisher> events_ = std::make_shared<RecordingPublisher>();
};

INSTANTIATE_TEST_SUITE_P(Engines, ProjectManagementServerTest,
                         ::testing::Values(TestEngine::kSQLite),
                         repository::projects::testing::EngineName);

// Expected for an empty session, an empty run id and a refusal by authorize alike; the refusal's
// own message does not reach the agent.
const char kRunUnavailableText[] = "run_unavailable: an active global Agent run is required";
// Covers two cases below: an operation id reused with other arguments, and an update that names a
// version which is no longer current.
const char kConflictText[] =
    "project_conflict: refresh the project; changed intent requires a new operationId";
// One text for several rejected inputs: a name of 121 characters, a limit of 51, an unknown
// status, and an update that changes nothing.
const char kInvalidText[] =
    "invalid_input: check project ID, name (1–120 characters), description (up to 4000 "
    "characters), version and pagination";

// Checks the table as a client sees it. The name list is compared in order, so it also fixes the
// registration order.
TEST_P(ProjectManagementServerTest, ListsTheFourToolsWithTheirHints) {
  auto server = Build("s1");
  ASSERT_TRUE(server);
  EXPECT_EQ(server->implementation().name, "quorvel_pluvo_projects");
  std::vector<std::string> names;
  for (const auto& tool : server->Tools()) {
    names.push_back(tool.name);
    ASSERT_TRUE(tool.annotations);
    // The hint is an optional compared with false, so a missing hint fails here, whereas a missing
    // read-only hint on the next check counts as false, which suits the two writing tools.
    EXPECT_EQ(tool.annotations->open_world_hint, false);
    EXPECT_EQ(tool.annotations->read_only_hint.value_or(false),
              tool.name == "list_projects" || tool.name == "get_project");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"list_projects", "get_project", "create_project",
                                             "update_project"}));
}

// Follows one operation id through a first call, an identical retry, a changed intent and another
// session, then counts the projects and the cards these calls left behind.
TEST_P(ProjectManagementServerTest, CreateIsScopedToTheSessionAndReplaysARetry) {
  auto s1 = Build("s1");
  const json create = {{"name", "夜市"}, {"description", "短剧"}, {"operationId", "op-1"}};
  json first = Structured(Call(*s1, "create_project", create));
  EXPECT_EQ(first["operationId"], "op-1");
  EXPECT_EQ(first["replayed"], false);
  const std::string id = first["project"]["id"];
  EXPECT_EQ(first["project"]["name"], "夜市");
  EXPECT_EQ(first["project"]["readOnly"], false);

  // The arguments are identical to the first call's, so the stored outcome comes back: the same
  // project id, now marked as replayed.
  json again = Structured(Call(*s1, "create_project", create));
  EXPECT_EQ(again["replayed"], true);
  EXPECT_EQ(again["project"]["id"], id);
  EXPECT_EQ(again["operationId"], "op-1");

  // Another name under the same id is another intent.
  EXPECT_EQ(ErrorText(Call(*s1, "create_project", {{"name", "别的"}, {"operationId", "op-1"}})),
            kConflictText);
  // The same id in another session, and a new id, each make a project of their own.
  json other_session = Structured(Call(*Build("s2"), "create_project", create));
  // Not a replay although the arguments equal the first call's, because the stored operation id is
  // derived from the session as well as from "op-1".
  EXPECT_EQ(other_session["replayed"], false);
  EXPECT_NE(other_session["project"]["id"], id);
  json new_op =
      Structured(Call(*s1, "create_project", {{"name", "别的"}, {"operationId", "op-2"}}));
  EXPECT_NE(new_op["project"]["id"], id);
  // Three projects: op-1 in s1, op-1 in s2 and op-2 in s1. The retry and the conflict added none,
  // and s1 also lists the project made through s2, so only operation ids are scoped to a session,
  // not the projects.
  EXPECT_EQ(Structured(Call(*s1, "list_projects", json::object()))["items"].size(), 3u);

  // One card per project written, bound to the run; the replay shows none.
  std::vector<service::events::AgentEvent> cards = events_->Events();
  // Fatal on a mismatch, since cards[0] is read next.
  ASSERT_EQ(cards.size(), 3u);
  const service::events::AgentEvent& card = cards[0];
  EXPECT_EQ(card.type, "agent.ui");
  EXPECT_EQ(card.session_id, "s1");
  EXPECT_EQ(card.run_id, "r1");
  EXPECT_EQ(card.turn_id, "r1");
  // The card carries the derived id, while the tool's answer above repeats the agent's own "op-1".
  EXPECT_EQ(card.item_id, DerivedOperationID("s1", "create", "op-1"));
  EXPECT_EQ(card.message, "项目已创建");
  ASSERT_TRUE(card.card);
  json payload = json::parse(card.card->text());
  EXPECT_EQ(payload["version"], 1);
  EXPECT_EQ(payload["kind"], "project");
  EXPECT_EQ(payload["project"]["id"], id);
}

// Each row is a call that must fail with an exact text. The checks after the loop then show that
// none of the rows left a card or a project behind.
TEST_P(ProjectManagementServerTest, RefusesWithoutTheRunAndBadOperationIDsBeforeWriting) {
  const json create = {{"name", "夜市"}, {"operationId", "op-1"}};
  struct Case {
    const char* name;
    std::shared_ptr<mcp::sdk::Server> server;
    std::string tool;
    json args;
    std::string error;
  };
  // The "no run" row keeps the default authorize, which accepts, so its refusal comes from the
  // empty run id itself. The "no session" row uses a read, which shows that the run check guards
  // the reading tools too.
  const Case cases[] = {
      {"no session", Build(""), "list_projects", json::object(), kRunUnavailableText},
      {"no run", Build("s1", ""), "create_project", create, kRunUnavailableText},
      {"run ended",
       Build("s1", "r1",
             [](const Context&) { return Error("global Agent run is no longer active"); }),
       "create_project", create, kRunUnavailableText},
      {"empty operation id",
       Build("s1"),
       "create_project",
       {{"name", "夜市"}, {"operationId", ""}},
       "invalid_input: valid operationId required"},
      {"operation id of 201",
       Build("s1"),
       "create_project",
       {{"name", "夜市"}, {"operationId", std::string(201, 'a')}},
       "invalid_input: valid operationId required"},
      {"leading dot",
       Build("s1"),
       "update_project",
       {{"projectId", "p"}, {"expectedVersion", "v"}, {"name", "n"}, {"operationId", ".op"}},
       "invalid_input: valid operationId required"},
      {"slash",
       Build("s1"),
       "create_project",
       {{"name", "夜市"}, {"operationId", "a/b"}},
       "invalid_input: valid operationId required"},
      {"name of 121",
       Build("s1"),
       "create_project",
       {{"name", std::string(121, 'n')}, {"operationId", "op-9"}},
       kInvalidText},
      {"limit 51", Build("s1"), "list_projects", {{"limit", 51}}, kInvalidText},
      {"unknown status", Build("s1"), "list_projects", {{"status", "gone"}}, kInvalidText},
      {"missing project",
       Build("s1"),
       "get_project",
       {{"projectId", "nope"}},
       "project_missing: project is no longer registered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorText(Call(*c.server, c.tool, c.args)), c.error);
  }
  // The recorder and the registry are shared by all the servers above, so one look at each covers
  // every row.
  EXPECT_TRUE(events_->Events().empty());
  EXPECT_EQ(Structured(Call(*Build("s1"), "list_projects", json::object()))["items"].size(), 0u);

  // 120 Chinese characters are 120 characters, not 360 bytes.
  std::string name;
  // Each of these characters takes three bytes in UTF-8, so a limit counted in bytes would already
  // refuse the 41st.
  for (int i = 0; i < 120; ++i) name += "名";
  EXPECT_FALSE(Call(*Build("s1"), "create_project", {{"name", name}, {"operationId", "op-cn"}})
                   .value("isError", false));
}

// Walks one project through a chain of versions: v1 from the create, a rename that makes v1 stale,
// then v2 read back and used to clear the description.
TEST_P(ProjectManagementServerTest, UpdateNeedsTheCurrentVersionAndKeepsOrClearsTheDescription) {
  auto server = Build("s1");
  json made = Structured(Call(*server, "create_project",
                              {{"name", "夜市"}, {"description", "短剧"}, {"operationId", "c1"}}));
  const std::string id = made["project"]["id"];
  // Handed back unchanged as expectedVersion; the test never builds a version itself.
  const std::string v1 = made["project"]["version"];

  // Only the ids: nothing to change.
  EXPECT_EQ(ErrorText(Call(*server, "update_project",
                           {{"projectId", id}, {"expectedVersion", v1}, {"operationId", "u0"}})),
            kInvalidText);
  // Leaving the description out keeps it.
  json renamed = Structured(Call(*server, "update_project",
                                 {{"projectId", id},
                                  {"expectedVersion", v1},
                                  {"name", "夜市二"},
                                  {"description", nullptr},
                                  {"operationId", "u1"}}));
  EXPECT_EQ(renamed["project"]["name"], "夜市二");
  // The description was sent as null, which counts as left out, so the text from the create
  // survives the rename.
  EXPECT_EQ(renamed["project"]["description"], "短剧");
  EXPECT_EQ(renamed["operationId"], "u1");
  EXPECT_EQ(events_->Events().back().message, "项目信息已更新");
  // The version read before the rename is stale now.
  EXPECT_EQ(ErrorText(Call(*server, "update_project",
                           {{"projectId", id},
                            {"expectedVersion", v1},
                            {"description", ""},
                            {"operationId", "u2"}})),
            kConflictText);
  // After reading again, an empty description clears it.
  const std::string v2 = Structured(Call(*server, "get_project", {{"projectId", id}}))["version"];
  json cleared = Structured(Call(
      *server, "update_project",
      {{"projectId", id}, {"expectedVersion", v2}, {"description", ""}, {"operationId", "u3"}}));
  // An empty string is a value to store, unlike null, and the name that was left out stays as it
  // was.
  EXPECT_EQ(cleared["project"]["description"], "");
  EXPECT_EQ(cleared["project"]["name"], "夜市二");
  // A create and an update may share one operationId without clashing.
  EXPECT_FALSE(Call(*server, "update_project",
                    {{"projectId", id},
                     {"expectedVersion", cleared["project"]["version"]},
                     {"name", "夜市三"},
                     {"operationId", "c1"}})
                   .value("isError", false));
}

// Puts in one row more than the default page holds: 21 rows give a page of 20 with a cursor, then
// a page of 1 without one.
TEST_P(ProjectManagementServerTest, ListsTwentyByDefaultWithACursor) {
  auto server = Build("s1");
  for (int i = 0; i < 21; ++i) {
    // The offsets keep every number at a fixed width, so ids and times sort as text in the order
    // of i: i = 0 gives p100 at second 10, i = 20 gives p120 at second 30.
    PutRow("p" + std::to_string(100 + i), "项目" + std::to_string(i),
           "2024-05-01T08:09:" + std::to_string(10 + i) + "Z");
  }
  json page = Structured(Call(*server, "list_projects", json::object()));
  EXPECT_EQ(page["items"].size(), 20u);
  // Fatal if absent, because indexing a non-const json object with a missing key would insert null
  // and send that as the cursor.
  ASSERT_TRUE(page.contains("nextCursor"));
  json rest = Structured(Call(*server, "list_projects", {{"cursor", page["nextCursor"]}}));
  EXPECT_EQ(rest["items"].size(), 1u);
  EXPECT_FALSE(rest.contains("nextCursor"));
}

// First checks which queries get a server at all, then that a server already handed out stops
// working once its run is replaced.
TEST_P(ProjectManagementServerTest, TheFactoryServesOnlyTheGlobalAgentsActiveRun) {
  // Captured by reference in the resolver below, so assigning to it later changes which run counts
  // as active for the factory and for servers it has built.
  std::string active = "r1";
  auto factory = ProjectManagementFactory(
      {.store = store_,
       .events = events_,
       .active_run = [&active](const Context&,
                               std::string_view session) -> std::optional<std::string> {
         if (session != "s1" || active.empty()) return std::nullopt;
         return active;
       }});
  using Query = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    Query query;
    bool served;
  };
  // The first row is served although its run id is "stale" and the active run is r1: the query
  // must name a run, but it need not be the current one. A run id of one blank counts as missing.
  const Case cases[] = {
      {"global session with a run", {{"sessionId", "s1"}, {"runId", "stale"}}, true},
      {"names a project", {{"projectId", "p1"}, {"sessionId", "s1"}, {"runId", "r1"}}, false},
      {"no run id", {{"sessionId", "s1"}, {"runId", " "}}, false},
      {"no session", {{"runId", "r1"}}, false},
      {"session without an active run", {{"sessionId", "s2"}, {"runId", "r1"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httpserver::Request req(httpserver::internal::RequestInit{.method = "POST", .query = c.query});
    EXPECT_EQ(factory(req) != nullptr, c.served);
  }
  // Bound to the run active when built, whatever the query named.
  httpserver::Request req(httpserver::internal::RequestInit{
      .method = "POST", .query = {{"sessionId", " s1 "}, {"runId", "x"}}});
  // The resolver compares the session with exactly "s1", so being served for " s1 " shows that the
  // factory trims the id before asking.
  auto server = factory(req);
  ASSERT_TRUE(server);
  EXPECT_FALSE(Call(*server, "list_projects", json::object()).value("isError", false));
  // The server was built for r1. With r2 active the same call is refused, so the run is checked on
  // each call and not only when the server is built.
  active = "r2";
  EXPECT_EQ(ErrorText(Call(*server, "list_projects", json::object())), kRunUnavailableText);
}

}  // namespace
}  // namespace pluvo::mcpservers::projectmanagement
