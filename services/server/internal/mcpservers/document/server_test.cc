/*
 * Drives the document MCP server in-process: a fixture opens a workspace in a temporary directory,
 * builds a server on its store and passes JSON-RPC text straight to a connection's Handle, whose
 * return value is the reply. Build may run several times in one test; the store and the recorded
 * events carry over, while the scope and the connection are new, so a document saved in one
 * session can be met again in a narrower one. The publisher and the time source are read at Build
 * and have to be set before it. Calls that wait for the user run on threads of their own, while
 * the test thread decides the card through the store's selection service or moves a manual clock.
 * Two plain tests check the mention and scope functions without a server.
 */
#include "services/server/internal/mcpservers/document/server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/json.h"
#include "packages/base/testing/manual_clock.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/mcpservers/document/adapter.h"
#include "services/server/internal/mcpservers/workspace/resources.h"
#include "services/server/internal/repository/packs/repositories.h"

namespace pluvo::mcpservers::document {
namespace {

using nlohmann::json;

// What remains without a project. The order counts, since the whole vector is compared with the
// names as tools/list gives them.
const std::vector<std::string> kAlwaysTools = {
    "load_skill",         "get_project_config", "update_project_config",
    "ask_user_selection", "ask_user_form",      "await_user_selection"};
// With a project eight more tools come first; the last six entries are kAlwaysTools in the same
// order. A newly registered tool has to be added here at its place in the listing.
const std::vector<std::string> kDocumentTools = {
    "list_documents",         "get_document",           "create_document",
    "apply_document_changes", "list_document_blocks",   "get_document_block",
    "list_document_assets",   "list_project_resources", "load_skill",
    "get_project_config",     "update_project_config",  "ask_user_selection",
    "ask_user_form",          "await_user_selection"};

// A local pack holding the skill.
void AddSkill(const Context& ctx, const workspace::Resources& resources,
              const service::skill::Registry& skills, const std::string& name,
              const std::string& raw) {
  // The pack goes in before the skill that names it. It is an upsert because a test may add
  // several skills, and the second call meets the pack "mine" already there.
  repository::packs::PackRepository packs(resources.Databases()->settings_db);
  PLUVO_ASSERT_OK(packs.UpsertPack({.id = "mine",
                                    .name = "Pack mine",
                                    .version = "1.0.0",
                                    .author = "me",
                                    .source = "local",
                                    .enabled = true}));
  // A failed assertion leaves only this helper, not the test that called it, so callers wrap the
  // call in ASSERT_NO_FATAL_FAILURE.
  PLUVO_ASSERT_OK(skills.CreateInPack(ctx, name, raw, "mine"));
}

// Keeps the published events in order. The lock is needed because a selection call publishes from
// its own thread while the test thread polls for the card.
class RecordingPublisher : public protocol::EventPublisher {
 public:
  void PublishEvent(const service::agentcontracts::AgentEvent& event) override {
    std::lock_guard lock(mu_);
    events_.push_back(event);
  }
  // Returns a copy made under the lock, so a caller can go on reading it while further events
  // arrive.
  std::vector<service::agentcontracts::AgentEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  // Mutable so that the const reader above can take the lock.
  mutable std::mutex mu_;
  std::vector<service::agentcontracts::AgentEvent> events_;
};

class DocumentServerTest : public ::testing::Test {
 protected:
  // Leaves an open workspace with one project and its skill registry, but no server: each test
  // calls Build with the scope it needs.
  void SetUp() override {
    Result<std::shared_ptr<workspace::Resources>> opened =
        workspace::Open(dir_.Join("workspace"), true, {config::DatabaseConfig{}});
    PLUVO_ASSERT_OK(opened);
    resources_ = *opened;
    auto project =
        resources_->Store()->Projects()->Lifecycle().CreateProject(ctx_, "", {.name = "夜市"});
    PLUVO_ASSERT_OK(project);
    project_ = project->id;
    skills_ = resources_->SkillServices().skills;
  }
  void TearDown() override {
    // The fixture lets go of the built server before the workspace under it is closed.
    built_ = {};
    // GoogleTest runs TearDown even when SetUp stopped at a fatal failure, and then there may be
    // nothing to close.
    if (resources_) {
      PLUVO_EXPECT_OK(resources_->Close());
    }
  }

  // A server whose run scope is the double's answer.
  void Build(std::string project, protocol::AgentDocumentToolScope scope = {},
             bool with_scope = true) {
    protocol::DocumentConfig config;
    config.run_id = "run-1";
    // The current values of events_ and time_ are taken here, so a test that wants no publisher or
    // a manual clock sets them before calling Build.
    config.events = events_;
    config.time = time_;
    // The scope is captured by value and answered on each call, whatever the context. Without
    // with_scope the function stays empty, which is the state of a server that has no active run.
    if (with_scope) config.document_scope = [scope](const Context&) { return scope; };
    auto built =
        NewDocumentServerFromWorkspace(resources_->Store(), project, "memory", skills_,
                                       resources_->SkillServices().scopes, std::move(config));
    PLUVO_ASSERT_OK(built);
    built_ = *built;
    // What the connection sends through this callback is accepted and dropped; the tests read only
    // what Handle returns. A later Build replaces the connection, so later calls reach the new
    // server.
    connection_ = built_.server->Connect([](std::string_view) { return Error(); });
  }

  // Returns the whole JSON-RPC envelope, for tests that need more than Call keeps. A request
  // without a reply is recorded as a failure and gives null.
  json Rpc(const std::string& method, const json& params) {
    json request = {{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", params}};
    std::optional<std::string> reply = connection_->Handle(ctx_, request.dump());
    EXPECT_TRUE(reply.has_value());
    return reply ? json::parse(*reply) : json();
  }
  std::vector<std::string> ToolNames() {
    std::vector<std::string> names;
    // The reply is held in a named value because the loop below walks a reference into it.
    const json listed = Rpc("tools/list", json::object());
    for (const auto& tool : listed["result"]["tools"]) {
      names.push_back(tool["name"]);
    }
    return names;
  }
  // The tool's result: structured content on success, {"error": text} on an error result.
  json Call(const std::string& name, const json& arguments) {
    // A result without an isError key counts as a success. Call keeps only the first text of an
    // error, so a test that also needs the structured content beside it uses Rpc.
    json result = Rpc("tools/call", {{"name", name}, {"arguments", arguments}})["result"];
    if (result.value("isError", false)) return {{"error", result["content"][0]["text"]}};
    return result["structuredContent"];
  }
  // Saves through the tool itself and not through the store, so the scope check, the id check and
  // the published event all take part.
  json Create(const std::string& id, const std::string& content,
              const std::string& title = "第一集") {
    return Call(
        "create_document",
        {{"documentId", id}, {"title", title}, {"category", "screenplay"}, {"content", content}});
  }

  Context ctx_;
  // Members are destroyed in reverse order, so the directory object outlives the resources opened
  // inside it.
  testsupport::TempDir dir_;
  std::shared_ptr<workspace::Resources> resources_;
  std::shared_ptr<const service::skill::Registry> skills_;
  std::shared_ptr<RecordingPublisher> events_ = std::make_shared<RecordingPublisher>();
  std::string project_;
  const TimeSource* time_ = &RealTime();  // what the selection waits run on
  BuiltDocumentServer built_;
  std::shared_ptr<mcp::sdk::Connection> connection_;
  // A plain counter without a lock: CallAsync takes its number on the test thread before the new
  // thread starts.
  int id_ = 0;
};

TEST_F(DocumentServerTest, RegistersTheDocumentToolsOnlyForAProject) {
  Build(project_);
  EXPECT_EQ(ToolNames(), kDocumentTools);
  const json listed = Rpc("tools/list", json::object());
  for (const auto& tool : listed["result"]["tools"]) {
    const std::string name = tool["name"];
    SCOPED_TRACE(name);
    // An absent hint reads as true, which is also its default in the MCP protocol, so a tool has
    // to state false itself to pass.
    EXPECT_FALSE(tool["annotations"].value("destructiveHint", true));
    EXPECT_FALSE(tool["annotations"].value("openWorldHint", true));
    // The configuration and skill tools declare no output schema; the document tools do.
    const bool undeclared =
        name == "load_skill" || name == "get_project_config" || name == "update_project_config";
    if (undeclared) {
      EXPECT_FALSE(tool.contains("outputSchema"));
    }
    // The presence of an output schema is checked for these two only; for the three undeclared
    // tools above its absence is checked.
    if (name == "list_documents" || name == "get_document") {
      EXPECT_TRUE(tool.contains("outputSchema"));
    }
  }
  EXPECT_TRUE(Call("get_project_config", json::object()).contains("config"));

  // With an empty project id the server is still built, but with the six tools that need no
  // document.
  Build("");
  EXPECT_EQ(ToolNames(), kAlwaysTools);

  // The id is cleaned before it is bound: the outer spaces go, the inner one becomes a dash and
  // the exclamation mark is dropped. The cleaned id is not empty, so the document tools are
  // registered.
  Build(" My Project! ");
  EXPECT_EQ(built_.document->project_id(), "My-Project");
  EXPECT_EQ(ToolNames(), kDocumentTools);
}

TEST_F(DocumentServerTest, ConstructionFixesThePersonaAndDefaultsTheTag) {
  // The two fields are treated differently: a given persona is replaced all the same, while the
  // tag gives way to the default only because it is blank, here three spaces.
  protocol::DocumentConfig config{{.role_persona = "别的角色", .agent_tag = "   "}};
  // A null scope resolver is accepted at construction, unlike a null store or registry.
  auto built = NewDocumentServerFromWorkspace(resources_->Store(), project_, "memory", skills_,
                                              nullptr, config);
  PLUVO_ASSERT_OK(built);
  EXPECT_EQ(built->document->config().role_persona, protocol::kDefaultRolePersona);
  EXPECT_EQ(built->document->config().agent_tag, "Quorvel Pluvo Agent");

  // The registry given here is valid, so the message can only come from the store check.
  EXPECT_EQ(NewDocumentServerFromWorkspace(nullptr, project_, "memory", skills_, nullptr, {})
                .error()
                .Message(),
            "document MCP workspace is required");
  EXPECT_EQ(
      NewDocumentServerFromWorkspace(resources_->Store(), project_, "memory", nullptr, nullptr, {})
          .error()
          .Message(),
      "document MCP skill registry is required");
}

TEST_F(DocumentServerTest, DocumentToolsNeedTheRunScope) {
  // Construction succeeds without a scope function; the refusal comes from the call, not from
  // Build.
  Build(project_, {}, /*with_scope=*/false);
  for (const char* tool : {"list_documents", "list_project_resources"}) {
    SCOPED_TRACE(tool);
    EXPECT_EQ(Call(tool, json::object())["error"],
              "run_unavailable: active project Agent required");
  }

  // A failing scope function answers its own error.
  protocol::DocumentConfig config;
  // The return type is spelled out because the body returns only an Error; without it the lambda's
  // type would be Error and not the Result a scope function gives.
  config.document_scope = [](const Context&) -> Result<protocol::AgentDocumentToolScope> {
    return Error("Agent application unavailable");
  };
  // Built by hand because Build can only install a scope function that succeeds.
  auto built = NewDocumentServerFromWorkspace(resources_->Store(), project_, "memory", skills_,
                                              nullptr, config);
  PLUVO_ASSERT_OK(built);
  built_ = *built;
  connection_ = built_.server->Connect([](std::string_view) { return Error(); });
  // The function's message reaches the agent word for word, without the run_unavailable prefix
  // seen when no function is set.
  EXPECT_EQ(Call("list_documents", json::object())["error"], "Agent application unavailable");
}

TEST_F(DocumentServerTest, CreatesADocumentWithAStableIDAndPublishesTheSave) {
  Build(project_);
  // Ids that cannot stand as stable names: two reserved Windows device names, a trailing dot, an
  // empty id and one with a path separator. All get the same message.
  for (const char* id : {"CON", "COM1", "draft.", "", "a/b"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(Create(id, "abc")["error"], "invalid_input: stable documentId required");
  }
  // A refused create publishes nothing, so the single event counted further down belongs to the
  // one save that succeeds.
  EXPECT_TRUE(events_->events().empty());

  json receipt = Create("ep-01", "abc");
  ASSERT_FALSE(receipt.contains("error")) << receipt;
  EXPECT_EQ(receipt["status"], "created");
  EXPECT_EQ(receipt["version"], 1);
  // This is the SHA-256 of the three bytes "abc", so the hash covers the text as it was sent, with
  // no newline or marker added.
  EXPECT_EQ(receipt["documentSHA256"],
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The receipt identifies the save by version and hash and does not echo the text back.
  EXPECT_FALSE(receipt.contains("content"));
  EXPECT_EQ(receipt["mention"], "@[第一集](mention://ep-01)");

  std::vector<service::agentcontracts::AgentEvent> events = events_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "agent.patch.proposed");
  EXPECT_EQ(events[0].project_id, project_);
  EXPECT_EQ(events[0].run_id, "run-1");
  // The proposal and the document list travel in the event as JSON text, so each is parsed before
  // its fields can be read.
  json proposal = json::parse(events[0].document_proposal->text());
  EXPECT_EQ(proposal["documentId"], "ep-01");
  EXPECT_EQ(proposal["summary"], "已保存文档：第一集");
  EXPECT_EQ(json::parse(events[0].documents->text()).size(), 1u);
}

TEST_F(DocumentServerTest, SavesWithoutAnEventPublisher) {
  // Has to come before Build, which copies the pointer into the configuration. From here on the
  // test must not read events_.
  events_ = nullptr;
  Build(project_);
  EXPECT_EQ(Create("ep-01", "abc")["status"], "created");
  EXPECT_EQ(Call("get_document", {{"documentId", "ep-01"}})["content"], "abc");
}

TEST_F(DocumentServerTest, NodeAndSelectionSessionsCannotCreate) {
  // The refusal comes before the id is looked at.
  Build(project_, {.document_id = "ep-01", .selection_text = "夜市"});
  // An id that would fail the id check is used on purpose: had that check run first, the answer
  // would be invalid_input.
  EXPECT_EQ(Create("CON", "abc")["error"],
            "edit_scope: this turn may only modify its existing target");
  Build(project_, {.target = DocumentTarget{.document_id = "ep-01", .section_id = "section_a"}});
  // Here the id itself is acceptable, so the node target alone is what refuses the create.
  EXPECT_EQ(Create("ep-02", "abc")["error"],
            "edit_scope: this turn may only modify its existing target");
}

TEST_F(DocumentServerTest, ListsDocumentsPageByPage) {
  Build(project_);
  // The three saves give the paging below a known total of 3.
  for (const char* id : {"a1", "a2", "a3"}) ASSERT_FALSE(Create(id, "x").contains("error"));

  // Two of three are returned, and nextOffset is 2, the index of the first document not yet
  // listed, ready to be passed back as offset.
  json first = Call("list_documents", {{"limit", 2}});
  ASSERT_EQ(first["documents"].size(), 2u);
  EXPECT_EQ(first["nextOffset"], 2);
  // From offset 2 one document is left. The page reaches the end, so nextOffset is absent, which
  // is how a caller knows to stop.
  json last = Call("list_documents", {{"offset", 2}, {"limit", 2}});
  EXPECT_EQ(last["documents"].size(), 1u);
  EXPECT_FALSE(last.contains("nextOffset"));
  json all = Call("list_documents", json::object());
  EXPECT_EQ(all["documents"].size(), 3u);
  EXPECT_FALSE(all.contains("nextOffset"));
  // An offset equal to the count is a valid empty page and not an error, so a caller that steps
  // one page too far gets a plain end.
  json beyond = Call("list_documents", {{"offset", 3}});
  EXPECT_TRUE(beyond["documents"].empty());
  EXPECT_FALSE(beyond.contains("nextOffset"));

  // Values out of range are refused and not clamped: a limit of 101 is too large, and negative
  // numbers are invalid in both fields.
  for (const json& bad : {json{{"limit", 101}}, json{{"limit", -1}}, json{{"offset", -1}}}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_EQ(Call("list_documents", bad)["error"], "invalid_input: offset or limit");
  }
}

TEST_F(DocumentServerTest, ReadsASectionSubtree) {
  Build(project_);
  ASSERT_FALSE(
      Create("ep-01",
             "# 第一集\n\n开场。\n\n## 夜市\n\n摊位。\n\n### 灯\n\n灯光。\n\n## 回家\n\n结尾。\n")
          .contains("error"));
  json whole = Call("get_document", {{"documentId", "ep-01"}});
  // The four headings give four sections in document order: the title, 夜市, its child 灯, then 回家.
  // The indexes used below rest on this order.
  ASSERT_EQ(whole["sections"].size(), 4u) << whole;
  // The ids are given out at the save, as the text sent had none, so the test has to read them
  // back before it can ask for one.
  const std::string market = whole["sections"][1]["id"];
  const std::string lamp = whole["sections"][2]["id"];
  EXPECT_EQ(whole["sections"][1]["title"], "夜市");
  EXPECT_EQ(whole["sections"][1]["headingLevel"], 2);
  EXPECT_EQ(whole["sections"][2]["parentSectionId"], market);

  // The id is padded with spaces to show that it is trimmed before the lookup.
  json part = Call("get_document", {{"documentId", "ep-01"}, {"sectionId", "  " + market + " "}});
  ASSERT_FALSE(part.contains("error")) << part;
  EXPECT_EQ(part["sectionId"], market);
  // A section brings its deeper headings with it and ends at the next heading of its own level: 夜市
  // with 灯, but not 回家.
  ASSERT_EQ(part["sections"].size(), 2u);
  EXPECT_EQ(part["sections"][0]["id"], market);
  // The root of the part keeps its real parent, even though that parent is not in the returned
  // list.
  EXPECT_EQ(part["sections"][0]["parentSectionId"], whole["sections"][0]["id"]);
  EXPECT_EQ(part["sections"][1]["id"], lamp);
  const std::string content = part["content"];
  // An rfind from position 0 that yields 0 is a starts-with test. The content opens with the
  // section's own marker line, which stands just before its heading.
  EXPECT_EQ(content.rfind("<!-- section-id: " + market + " -->\n## 夜市\n", 0), 0u) << content;
  EXPECT_EQ(content.find("回家"), std::string::npos);

  // An unknown section and an unknown document have separate codes, so the agent can tell which id
  // to correct.
  EXPECT_EQ(Call("get_document", {{"documentId", "ep-01"}, {"sectionId", "chapter-1"}})["error"],
            "section_not_found");
  EXPECT_EQ(Call("get_document", {{"documentId", "nope"}})["error"], "document_not_found");
}

TEST_F(DocumentServerTest, AppliesBatchesAtTheirVersionOnly) {
  Build(project_);
  ASSERT_FALSE(Create("ep-01", "# 第一集\n\n开场。\n").contains("error"));
  // Every save raises the version by one, so versions 1 to 4 are each used once and the document
  // ends at version 5. The text differs in each round.
  for (int version = 1; version < 5; ++version) {
    json saved =
        Call("apply_document_changes",
             {{"documentId", "ep-01"},
              {"expectedVersion", version},
              {"changes",
               {{{"type", "replace_document"},
                 {"markdown", "# 第一集\n\n第 " + std::to_string(version) + " 稿。\n"}}}}});
    ASSERT_FALSE(saved.contains("error")) << saved;
    EXPECT_EQ(saved["status"], "saved");
    EXPECT_EQ(saved["previousVersion"], version);
    EXPECT_EQ(saved["documentVersion"], version + 1);
    EXPECT_EQ(saved["changes"].size(), 1u);
  }
  // One event from the create and four from the batches.
  EXPECT_EQ(events_->events().size(), 5u);

  // Version 4 was right for the last save of the loop and is one behind now. The batch is refused
  // whole and its text is not written.
  json stale = Call("apply_document_changes",
                    {{"documentId", "ep-01"},
                     {"expectedVersion", 4},
                     {"changes", {{{"type", "replace_document"}, {"markdown", "丢失"}}}}});
  ASSERT_TRUE(stale.contains("error"));
  // Unlike the other document tools, whose errors are plain text, a refused batch puts a JSON
  // object in the error text, so it is parsed a second time.
  json refused = json::parse(stale["error"].get<std::string>());
  EXPECT_EQ(refused["code"], "version_conflict");
  // The index is -1 here, where the version is refused and not one of the changes.
  EXPECT_EQ(refused["changeIndex"], -1);
  EXPECT_EQ(refused["message"], "expectedVersion=4 currentVersion=5");
  EXPECT_EQ(refused["applied"], false);

  // In these literals a brace list of pairs with string keys becomes an object, and one more pair
  // of braces around it makes an array of one. Dropping a pair would send an object where the tool
  // wants a list.
  struct Case {
    json arguments;
    std::string code;
  } cases[] = {
      {{{"documentId", "ep-01"},
        {"expectedVersion", 0},
        {"changes", {{{"type", "replace_document"}, {"markdown", "x"}}}}},
       "version_required"},
      {{{"documentId", "nope"},
        {"expectedVersion", 5},
        {"changes", {{{"type", "replace_document"}, {"markdown", "x"}}}}},
       "document_not_found"},
      {{{"documentId", "ep-01"}, {"expectedVersion", 5}, {"changes", json::array()}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.dump());
    json answer = Call("apply_document_changes", c.arguments);
    ASSERT_TRUE(answer.contains("error")) << answer;
    json body = json::parse(answer["error"].get<std::string>());
    // The empty batch pins no code: it must only fail with a JSON body that says nothing was
    // applied.
    if (!c.code.empty()) {
      EXPECT_EQ(body["code"], c.code);
    }
    EXPECT_EQ(body["applied"], false);
  }
  // The refusals left neither a new version nor an event: both counts are still the 5 reached by
  // the loop.
  EXPECT_EQ(Call("get_document", {{"documentId", "ep-01"}})["version"], 5);
  EXPECT_EQ(events_->events().size(), 5u);
}

TEST_F(DocumentServerTest, MetadataChangesAreRefusedInNodeSessions) {
  Build(project_);
  ASSERT_FALSE(Create("ep-01", "# 第一集\n\n开场。\n").contains("error"));
  // The second server shares the store with the first, so the document made in the open session is
  // there to be edited. A node session could not have created it.
  Build(project_, {.target = DocumentTarget{.document_id = "ep-01"}});
  json answer = Call("apply_document_changes",
                     {{"documentId", "ep-01"},
                      {"expectedVersion", 1},
                      {"changes", {{{"type", "update_metadata"}, {"title", "新名字"}}}}});
  ASSERT_TRUE(answer.contains("error")) << answer;
  // The target names no section, only the document, and the title change is still refused:
  // metadata lies outside what a node session may edit.
  EXPECT_EQ(json::parse(answer["error"].get<std::string>())["code"], "edit_scope");
}

TEST_F(DocumentServerTest, BlockToolsCheckTheirVersion) {
  Build(project_);
  ASSERT_FALSE(Create("ep-01", "# 第一集\n\n开场。\n\n收尾。\n").contains("error"));
  // Block lists belong to one version. A filter or an offset without the version it was worked out
  // for could mix two states of the document, so both are refused.
  EXPECT_EQ(Call("list_document_blocks",
                 {{"documentId", "ep-01"}, {"filter", {{"kind", "paragraph"}}}})["error"],
            "expectedVersion is required for filtering or continuation");
  EXPECT_EQ(Call("list_document_blocks", {{"documentId", "ep-01"}, {"offset", 50}})["error"],
            "expectedVersion is required for filtering or continuation");
  // An offset past the int range is past the end, never wrapped round to the first page.
  EXPECT_TRUE(
      Call("list_document_blocks",
           {{"documentId", "ep-01"}, {"expectedVersion", 1}, {"offset", 4294967296LL}})["blocks"]
          .empty());

  // The first unfiltered page may be asked for without a version; it answers with the current one,
  // which the follow-up calls then have to give.
  json page = Call("list_document_blocks", {{"documentId", "ep-01"}});
  ASSERT_FALSE(page.contains("error")) << page;
  EXPECT_EQ(page["documentVersion"], 1);
  // One heading and two paragraphs make three blocks, so index 1 is the paragraph 开场。
  ASSERT_EQ(page["blocks"].size(), 3u);
  const std::string block = page["blocks"][1]["blockId"];

  json read = Call("get_document_block",
                   {{"documentId", "ep-01"}, {"blockId", block}, {"expectedVersion", 1}});
  ASSERT_FALSE(read.contains("error")) << read;
  EXPECT_EQ(read["block"]["markdown"], "开场。");
  // Version 0 counts as not given, since saved documents begin at version 1.
  EXPECT_EQ(Call("get_document_block",
                 {{"documentId", "ep-01"}, {"blockId", block}, {"expectedVersion", 0}})["error"],
            "expectedVersion is required");
  EXPECT_EQ(
      Call("get_document_block",
           {{"documentId", "ep-01"}, {"blockId", "block_gone"}, {"expectedVersion", 1}})["error"],
      "block_not_found");
  // The version is compared on an unfiltered first page too as soon as one is given.
  EXPECT_EQ(
      Call("list_document_blocks", {{"documentId", "ep-01"}, {"expectedVersion", 3}})["error"],
      "version_conflict: expectedVersion=3 currentVersion=1; read the current document again");

  json resources = Call("list_project_resources", json::object());
  ASSERT_FALSE(resources.contains("error")) << resources;
  // A document with no resources or assets gives empty lists and no error.
  EXPECT_TRUE(resources["resources"].empty());
  json assets = Call("list_document_assets", {{"documentId", "ep-01"}});
  ASSERT_FALSE(assets.contains("error")) << assets;
  EXPECT_TRUE(assets["assets"].empty());
}

TEST(DocumentMentionTest, EscapesTitleAndIDs) {
  // The title is escaped with backslashes because brackets would end the link text early. The ids
  // are percent-encoded, so a slash inside one becomes %2F and cannot be taken for the slash that
  // separates document and section.
  EXPECT_EQ(DocumentMention("a[b]\\c", "x/y z"), "@[a\\[b\\]\\\\c](mention://x%2Fy%20z)");
  EXPECT_EQ(DocumentMention("夜市", "ep-01", "section_a"), "@[夜市](mention://ep-01/section_a)");
}

TEST(ValidateBlockScopeTest, KeepsNodeAndSelectionEditsInside) {
  // Three sections with one short paragraph each. Every variant below is this text with one or two
  // places changed, so a verdict can be traced to the place.
  const std::string content =
      "<!-- section-id: section_a -->\n## 一\n\n甲。\n\n<!-- section-id: section_b -->\n## 二\n\n"
      "乙。\n\n<!-- section-id: section_c -->\n## 三\n\n丙。";
  service::documentrecords::WorkspaceDocument doc{.id = "ep-01", .content = content, .version = 4};
  DocumentToolScope node{.target =
                             DocumentTarget{.document_id = "ep-01", .section_id = "section_b"}};
  // An allowed edit for a node session: the target's body changes and grows by a paragraph, while
  // everything before and after it stays the same.
  std::string inside = content;
  inside.replace(inside.find("乙。"), std::string("乙。").size(), "乙改。\n\n更多。");
  // Swaps the first line, the marker of section_a, for a new heading, and so touches text in front
  // of the target.
  std::string outside = "# 新开头\n" + content.substr(content.find('\n') + 1);
  // Starts from the allowed edit and adds a change in section_c, so one permitted change does not
  // excuse another beyond the target.
  std::string both = inside;
  both.replace(both.find("丙。"), std::string("丙。").size(), "丙改。");

  DocumentToolScope selection{.document_id = "ep-01", .selection_text = "乙。"};
  std::string in_selection = content;
  in_selection.replace(in_selection.find("乙。"), std::string("乙。").size(), "乙乙。");
  // The full stop occurs three times in the document, so it does not say which place was selected.
  DocumentToolScope twice{.document_id = "ep-01", .selection_text = "。"};
  // The target is in another document than the one being checked.
  DocumentToolScope elsewhere{.target = DocumentTarget{.document_id = "ep-02"}};

  // An empty error means the edit is accepted. The cases "other document" and "selection twice"
  // pass the unchanged text and are still refused: the scope has to fit the document before any
  // difference matters.
  struct Case {
    const char* name;
    const DocumentToolScope* scope;
    std::string content;
    std::string error;
  } cases[] = {
      {"node inside", &node, inside, ""},
      {"node changes first line", &node, outside,
       "edit_scope: content outside target section changed"},
      {"node changes a later section", &node, both,
       "edit_scope: content outside target section changed"},
      {"other document", &elsewhere, content, "edit_scope: target mismatch"},
      {"selection inside", &selection, in_selection, ""},
      {"selection beyond", &selection, both, "edit_scope: block exceeds the selected text"},
      {"selection twice", &twice, content, "edit_scope: selected text missing or ambiguous"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = ValidateBlockScope(*c.scope, doc, c.content);
    EXPECT_EQ(err ? err.Message() : "", c.error);
  }
  // A target section that the stored document does not hold is an error of its own, again with
  // nothing changed.
  DocumentToolScope missing{.target =
                                DocumentTarget{.document_id = "ep-01", .section_id = "section_x"}};
  EXPECT_EQ(ValidateBlockScope(missing, doc, content).Message(), "edit_scope: section missing");
}

TEST_F(DocumentServerTest, UpdateProjectConfigReplacesOnlyTheCategoryDefaults) {
  Build(project_);
  struct Step {
    std::string name;
    json arguments;
    std::string message;
    json defaults;  // null: none stored
  };
  // The steps run in order on one project, and each relies on what the step before left stored.
  // The third keeps one entry: " character " and " preset-a " are trimmed, "style" is dropped, and
  // so is the blank key. The fourth sends the same map and is reported as no change; the last
  // clears it with an empty map, while an absent map changes nothing.
  const std::vector<Step> steps = {
      {"empty patch", json::object(), "项目配置没有变化。", nullptr},
      {"overview without defaults", {{"overview", json::object()}}, "项目配置没有变化。", nullptr},
      {"trimmed, style and blanks dropped",
       {{"overview",
         {{"categoryDefaults", {{" character ", " preset-a "}, {"style", "ink"}, {" ", "x"}}}}}},
       "项目配置已更新。",
       {{"character", "preset-a"}}},
      {"the same again",
       {{"overview", {{"categoryDefaults", {{"character", "preset-a"}}}}}},
       "项目配置没有变化。",
       {{"character", "preset-a"}}},
      {"an empty map clears",
       {{"overview", {{"categoryDefaults", json::object()}}}},
       "项目配置已更新。",
       nullptr},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // The status is "applied" even when nothing changed; only the message tells the two outcomes
    // apart.
    const json out = Call("update_project_config", step.arguments);
    ASSERT_FALSE(out.contains("error")) << out.dump();
    EXPECT_EQ(out["status"], "applied");
    EXPECT_EQ(out["message"], step.message);
    EXPECT_EQ(out["config"]["projectId"], project_);
    // Read back through the other tool, so the step is judged by what was stored and not by what
    // the update claims.
    const json stored = Call("get_project_config", json::object());
    EXPECT_EQ(stored["status"], "ok");
    EXPECT_EQ(stored["message"], "项目配置已读取。");
    // An absent overview reads as an empty object. The value is a temporary whose life the const
    // reference extends to the end of the step.
    const json& overview = stored["config"].value("overview", json::object());
    // After a clear the key must be gone, not merely empty.
    if (step.defaults.is_null()) {
      EXPECT_FALSE(overview.contains("categoryDefaults")) << stored.dump();
    } else {
      EXPECT_EQ(overview["categoryDefaults"], step.defaults) << stored.dump();
    }
  }
  // The tools take no project from the input: another id is not a key of their schemas.
  const json other = Call("update_project_config", {{"projectId", "other"}});
  EXPECT_TRUE(other.contains("error")) << other.dump();
}

TEST_F(DocumentServerTest, UpdateProjectConfigRefusesAPatchPastTheBoundsAndKeepsTheStoredOne) {
  Build(project_);
  // Stored first, so that each refusal below can be shown to leave it untouched.
  const json kept = {{"character", "preset-a"}};
  ASSERT_FALSE(Call("update_project_config", {{"overview", {{"categoryDefaults", kept}}}})
                   .contains("error"));
  json many = json::object();
  for (int i = 0; i < 20000; ++i) many["category-" + std::to_string(i)] = "preset";
  // 256 entries with preset ids of 256 bytes each: both bounds are met exactly, and one more of
  // either would be refused.
  json at_bound = json::object();
  for (int i = 0; i < 256; ++i) at_bound["c" + std::to_string(i)] = std::string(256, 'p');
  struct Case {
    std::string name;
    json defaults;
    std::string error;
  };
  // Each case breaks one bound: 256 entries, 256 bytes for a preset id, 128 bytes for a category.
  // The over-long category is quoted only by its first 200 bytes, followed by its full length of
  // 300.
  const std::vector<Case> cases = {
      {"too many categories", many, "categoryDefaults has 20000 entries; at most 256 are allowed"},
      {"a huge preset id",
       {{"scene", std::string(1 << 20, 'p')}},
       "categoryDefaults preset id of \"scene\" is longer than 256 bytes"},
      {"a long category",
       {{std::string(300, 'k'), "preset"}},
       "categoryDefaults category \"" + std::string(200, 'k') +
           "…(300 bytes)\" is longer than 128 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json out =
        Call("update_project_config", {{"overview", {{"categoryDefaults", c.defaults}}}});
    EXPECT_EQ(out["error"], c.error);
    // A refused patch is dropped as a whole: the stored map is neither cleared nor partly
    // replaced.
    EXPECT_EQ(Call("get_project_config", json::object())["config"]["overview"]["categoryDefaults"],
              kept);
  }
  // Up to the bounds a patch is taken.
  const json full = Call("update_project_config", {{"overview", {{"categoryDefaults", at_bound}}}});
  // The failure output is cut, since this reply carries a map of more than 64 KiB.
  EXPECT_EQ(full["message"], "项目配置已更新。") << full.dump().substr(0, 300);
}

// A megabyte in any place a refusal quotes (a key the schema does not declare, one nested
// in a declared object, a form field's type or id, a change's type, section or block, an
// id to find, a number too long for its field) is answered in a few KiB.
TEST_F(DocumentServerTest, AMegabyteInAnyQuotedPlaceIsAnsweredShort) {
  Build(project_);
  ASSERT_FALSE(Create("ep-01", "# 第一集\n\n开场。\n").contains("error"));
  // 1 << 20 is 1048576 bytes, against an allowed reply of 4096, so an answer that quoted it in
  // full would exceed the limit 256 times over.
  const std::string huge(1 << 20, 'k');
  // Wraps one change in a batch for the saved document at its current version, so the document and
  // version checks are not what refuses it.
  const auto change = [](json one) {
    return json{{"documentId", "ep-01"}, {"expectedVersion", 1}, {"changes", {std::move(one)}}};
  };
  const json form_field = {{"id", "f"}, {"label", "名字"}, {"type", "text"}};
  // Each case puts the long text where a different check would quote it: undeclared keys, form
  // fields, the parts of a change, and a document id to look up.
  const struct Case {
    const char* name;
    std::string tool;
    json arguments;
  } cases[] = {
      {"undeclared key", "list_documents", {{huge, 1}}},
      {"undeclared nested key",
       "update_project_config",
       {{"overview", {{"categoryDefaults", {{huge, 1}}}}}}},
      {"form field type",
       "ask_user_form",
       {{"title", "t"}, {"fields", {{{"id", "f"}, {"label", "l"}, {"type", huge}}}}}},
      {"form field id",
       "ask_user_form",
       {{"title", "t"}, {"fields", {{{"id", huge}, {"label", "l"}, {"type", "nope"}}}}}},
      {"duplicate form field id",
       "ask_user_form",
       {{"title", "t"},
        {"fields",
         {{{"id", huge}, {"label", "l"}, {"type", "text"}},
          {{"id", huge}, {"label", "l"}, {"type", "text"}}}}}},
      {"change type", "apply_document_changes", change({{"type", huge}, {"markdown", "x"}})},
      {"section id", "apply_document_changes",
       change({{"type", "replace_section_body"}, {"sectionId", huge}, {"markdown", "x"}})},
      {"block id", "apply_document_changes",
       change({{"type", "replace_block"},
               {"blockId", huge},
               {"expectedHash", "h"},
               {"markdown", "x"}})},
      {"document id", "get_document", {{"documentId", huge}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rpc and not Call, because the limit applies to the whole reply with its envelope and any
    // structured content, not just to the error text.
    const json answer = Rpc("tools/call", {{"name", c.tool}, {"arguments", c.arguments}});
    // The refusal must be a tool result marked as an error, not an error of the JSON-RPC envelope.
    EXPECT_EQ(answer["result"].value("isError", false), true) << answer.dump().substr(0, 500);
    EXPECT_LT(answer.dump().size(), 4096u) << answer.dump().substr(0, 500);
  }
  // The decoder's own refusal of a number its integer field does not take: a megabyte of
  // "1.000…" is an integer to the schema, but not to the decoder.
  const std::string raw =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"apply_document_changes",)"
      R"("arguments":{"documentId":"ep-01","changes":[],"expectedVersion":1.)" +
      std::string(1 << 20, '0') + "}}}";
  // Handed to the connection directly, since Rpc would serialise the request anew.
  std::optional<std::string> number = connection_->Handle(ctx_, raw);
  ASSERT_TRUE(number.has_value());
  EXPECT_LT(number->size(), 4096u) << number->substr(0, 500);
  EXPECT_EQ(json::parse(*number)["result"].value("isError", false), true) << number->substr(0, 500);
}

TEST_F(DocumentServerTest, LoadSkillAnswersTheLoadableSkillsBesideANotFoundError) {
  // The body mixes line endings and ends in blank lines on purpose. What comes back is "Step one."
  // with a single newline: the header is stripped, CRLF becomes LF and the trailing blank lines
  // go.
  ASSERT_NO_FATAL_FAILURE(
      AddSkill(ctx_, *resources_, *skills_, "outline",
               "---\nname: outline\ndescription: Plans\n---\r\nStep one.\r\n\r\n"));
  ASSERT_NO_FATAL_FAILURE(AddSkill(ctx_, *resources_, *skills_, "beats",
                                   "---\nname: beats\ndescription: Beats\n---\nB\n"));
  Build(project_);
  const json found = Call("load_skill", {{"name", "outline"}});
  EXPECT_EQ(found["content"], "Step one.\n") << found.dump();

  // Rpc is used because Call would drop the structured content that stands beside the error.
  const json missing =
      Rpc("tools/call", {{"name", "load_skill"}, {"arguments", {{"name", " plot "}}}});
  const json& result = missing["result"];
  EXPECT_EQ(result["isError"], true);
  ASSERT_EQ(result["content"].size(), 1u);
  // The name is trimmed in the message, while the structured name below keeps its spaces. The
  // available skills come as beats, outline, although outline was added first.
  EXPECT_EQ(result["content"][0]["text"], "skill not found: plot (available: beats, outline)");
  EXPECT_EQ(result["structuredContent"]["name"], " plot ");
  EXPECT_EQ(result["structuredContent"]["content"], "");
  ASSERT_EQ(result["structuredContent"]["available"].size(), 2u);
  EXPECT_EQ(result["structuredContent"]["available"][0],
            json({{"name", "beats"}, {"description", "Beats"}, {"source", "user"}}));

  // A huge name is echoed as a bounded prefix, in the error and in the structured name.
  const json huge = Rpc(
      "tools/call", {{"name", "load_skill"}, {"arguments", {{"name", std::string(1 << 20, 'n')}}}});
  // The prefix is 200 bytes and the count in brackets is the full length, 1 << 20. The message and
  // the structured name share this form.
  const std::string clipped = std::string(200, 'n') + "…(1048576 bytes)";
  EXPECT_EQ(huge["result"]["content"][0]["text"],
            "skill not found: " + clipped + " (available: beats, outline)");
  EXPECT_EQ(huge["result"]["structuredContent"]["name"], clipped);

  // A project limited to packs that hold none of them loads none.
  PLUVO_ASSERT_OK(resources_->Store()->Projects()->Config().SaveProjectPromptPackConfig(
      ctx_, project_, {.mode = "custom", .enabled_pack_ids = {"elsewhere"}}));
  const json scoped = Call("load_skill", {{"name", "outline"}});
  // With nothing to load, the message ends after the name instead of showing an empty list.
  EXPECT_EQ(scoped["error"], "skill not found: outline") << scoped.dump();
}

// The selection tools block until the card is decided: each call runs on its own
// connection and thread while the test decides through the selection service.
class SelectionToolsTest : public DocumentServerTest {
 protected:
  // The returned future comes from std::async, so dropping it unread blocks until the call ends; a
  // test has to decide its card or let it expire first. Unlike Call it yields the whole result,
  // with isError and structuredContent.
  std::future<json> CallAsync(const std::string& name, const json& arguments) {
    auto connection = built_.server->Connect([](std::string_view) { return Error(); });
    // Taken before the thread starts, because id_ has no lock.
    const int id = ++id_;
    // The connection is captured by value, so the shared pointer keeps it alive for as long as the
    // call waits.
    return std::async(std::launch::async, [this, connection, id, name, arguments] {
      json request = {{"jsonrpc", "2.0"},
                      {"id", id},
                      {"method", "tools/call"},
                      {"params", {{"name", name}, {"arguments", arguments}}}};
      std::optional<std::string> reply = connection->Handle(ctx_, request.dump());
      return reply ? json::parse(*reply)["result"] : json();
    });
  }
  // The card events published so far, once there are at least n.
  std::vector<service::agentcontracts::AgentEvent> AwaitEvents(size_t n) {
    // Polls for at most 200 times 25 ms, or 5 seconds. On a timeout it returns what there is, so
    // the caller has to assert the size before it reads an element.
    for (int i = 0; i < 200 && events_->events().size() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return events_->events();
  }
  // An event without a card gives null, on which the field checks then fail.
  json CardOf(const service::agentcontracts::AgentEvent& event) {
    return event.card ? json::parse(event.card->text()) : json();
  }
};

TEST_F(SelectionToolsTest, ASelectionCardIsShownOnceAndAnswersTheChosenOption) {
  Build(project_);
  const json ask = {
      {"title", " 接下来做什么 "},
      {"kind", "next_step"},
      {"options", {{{"id", "write"}, {"label", "继续写"}}, {{"id", "stop"}, {"label", "停"}}}},
      {"allowCustom", true}};
  // Has to run on another thread: this call returns only once the card is decided further down.
  std::future<json> first = CallAsync("ask_user_selection", ask);
  std::vector<service::agentcontracts::AgentEvent> events = AwaitEvents(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "agent.ui");
  EXPECT_EQ(events[0].project_id, project_);
  EXPECT_EQ(events[0].run_id, "run-1");
  // The title was sent with spaces around it and is trimmed before it becomes the event's message.
  EXPECT_EQ(events[0].message, "接下来做什么");
  const json card = CardOf(events[0]);
  EXPECT_EQ(card["version"], 1);
  EXPECT_EQ(card["kind"], "selection");
  EXPECT_EQ(card["selection"]["projectId"], project_);
  EXPECT_EQ(card["selection"]["runId"], "run-1");
  EXPECT_EQ(card["selection"]["kind"], "next_step");
  EXPECT_EQ(card["selection"]["allowCustom"], true);
  // The answers are not repeated at the top level of the card.
  EXPECT_FALSE(card.contains("options")) << card.dump();
  const std::string id = card["selection"]["id"];

  // The same question again while the card is pending waits on it, unshown.
  std::future<json> second = CallAsync("ask_user_selection", ask);
  // Nothing signals that the second call has settled on the pending card, so it gets half a second
  // in which a wrongly raised second card would show up as a second event.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(events_->events().size(), 1u);

  // One decision releases both calls, since they wait on the same card.
  PLUVO_ASSERT_OK(
      resources_->Store()->Selections()->Decide(ctx_, project_, id, {.option_id = "write"}));
  for (std::future<json>* call : {&first, &second}) {
    const json result = call->get();
    ASSERT_FALSE(result.value("isError", false)) << result.dump();
    EXPECT_EQ(result["structuredContent"]["selectionId"], id);
    EXPECT_EQ(result["structuredContent"]["status"], "selected");
    EXPECT_EQ(result["structuredContent"]["optionId"], "write");
  }
  EXPECT_EQ(events_->events().size(), 1u);

  // A decided card answers at once.
  const json again = Call("await_user_selection", {{"selectionId", id}});
  EXPECT_EQ(again["status"], "selected") << again.dump();
  EXPECT_EQ(again["optionId"], "write");
}

TEST_F(SelectionToolsTest, AFormWithoutAKindIsAFormCardAndAnswersItsValues) {
  Build(project_);
  std::future<json> asked = CallAsync(
      "ask_user_form", {{"title", "确认"},
                        {"submitLabel", " 好 "},
                        {"fields", {{{"id", "name"}, {"label", "名字"}, {"type", "text"}}}}});
  std::vector<service::agentcontracts::AgentEvent> events = AwaitEvents(1);
  ASSERT_EQ(events.size(), 1u);
  const json card = CardOf(events[0]);
  // No kind was sent, so both the card and the form inside it fall back to "form".
  EXPECT_EQ(card["kind"], "form");
  EXPECT_EQ(card["form"]["kind"], "form");
  EXPECT_EQ(card["form"]["submitLabel"], "好");
  EXPECT_EQ(card["form"]["fields"][0]["id"], "name");
  // In a form card the id to decide on is form.selectionId; in a selection card it is
  // selection.id.
  const std::string id = card["form"]["selectionId"];
  // Fully qualified because json here means the nlohmann type, which hides the project's namespace
  // of the same name.
  Result<::pluvo::json::Value> values = ::pluvo::json::Parse(R"({"name":"小林"})");
  PLUVO_ASSERT_OK(values);
  PLUVO_ASSERT_OK(
      resources_->Store()->Selections()->Decide(ctx_, project_, id, {.values = *values}));
  const json result = asked.get();
  ASSERT_FALSE(result.value("isError", false)) << result.dump();
  EXPECT_EQ(result["structuredContent"]["status"], "submitted");
  // The submitted values come back to the waiting agent under the ids of the form's fields.
  EXPECT_EQ(result["structuredContent"]["values"]["name"], "小林");
}

// The agent reads from the schema which intent keys it must give, down to each item.
TEST_F(SelectionToolsTest, TheIntentSchemaRequiresEveryKeyTheCardNeeds) {
  Build(project_);
  const json listed = Rpc("tools/list", json::object());
  for (const std::string tool : {"ask_user_selection", "ask_user_form"}) {
    SCOPED_TRACE(tool);
    json intent;
    for (const auto& t : listed["result"]["tools"]) {
      // Picks the intent schema of the tool under test. If the tool is not listed, intent stays
      // null and the assertion below stops the test.
      if (t["name"] == tool) intent = t["inputSchema"]["properties"]["intent"];
    }
    ASSERT_TRUE(intent.is_object()) << listed.dump();
    EXPECT_EQ(intent["required"], json({"version", "operation", "items"}));
    // Unknown keys in an intent are refused and not ignored.
    EXPECT_EQ(intent["additionalProperties"], false);
    const json item = intent["properties"]["items"]["items"];
    EXPECT_EQ(item["required"], json({"id", "kind", "prompt"}));
    // A brace list of two plain strings is an array for the JSON library; it would become an
    // object only if its elements were pairs themselves.
    EXPECT_EQ(item["properties"]["sourceRefs"]["items"]["required"],
              json({"packageId", "releaseId"}));
    EXPECT_EQ(item["properties"]["notificationTarget"]["required"], json({"kind", "section"}));
    // The text of the description is left open, but the agent must get some explanation of the
    // kinds.
    EXPECT_FALSE(item["properties"]["kind"].value("description", "").empty());
  }
  // An intent with an item missing its prompt is refused before any card is raised.
  const json refused =
      Call("ask_user_form",
           {{"title", "确认"},
            {"kind", "generation_plan"},
            {"intent",
             {{"version", 1},
              {"operation", "create_single"},
              {"items", {{{"id", "i"}, {"kind", "image"}}}}}},
            {"fields", {{{"id", "s"}, {"label", "参数"}, {"type", "generation_settings"}}}}});
  EXPECT_TRUE(refused.contains("error")) << refused.dump();
  EXPECT_TRUE(events_->events().empty());
}

TEST_F(SelectionToolsTest, AwaitNeedsAnExistingCard) {
  Build(project_);
  struct Case {
    json arguments;
    std::string error;
  };
  // An id made of spaces counts as not given, which is a different answer from an id that matches
  // no card.
  const std::vector<Case> cases = {
      {{{"selectionId", "nope"}}, "selection not found"},
      {{{"selectionId", "  "}}, "selectionId is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.dump());
    EXPECT_EQ(Call("await_user_selection", c.arguments)["error"], c.error);
  }
  EXPECT_TRUE(events_->events().empty());
}

// A short limit is raised to the 30 s floor: the card stays open that long, then expires.
TEST_F(SelectionToolsTest, AWaitBelowTheFloorLastsThirtySecondsAndExpires) {
  testsupport::ManualClock clock;
  // Set before Build, which hands the clock to the server.
  time_ = &clock;
  Build(project_);
  // Asks for 5 seconds, which is below the floor.
  std::future<json> asked = CallAsync(
      "ask_user_selection",
      {{"title", "选"}, {"options", {{{"id", "a"}, {"label", "A"}}}}, {"timeoutSeconds", 5}});
  // Should an assertion stop the test, the wait still ends before its future is dropped.
  struct EndTheWait {
    testsupport::ManualClock& clock;
    // Declared after the future, so it is destroyed first. The hour it adds ends the wait; the
    // future's destructor would otherwise block on a clock that nobody moves any more.
    ~EndTheWait() { clock.Advance(std::chrono::hours(1)); }
  } end_the_wait{clock};
  // The call has to be waiting on the clock before time moves, or the first step could pass before
  // its wait began.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  // Past the 5 s asked for, and a second short of the floor, the wait still goes on.
  for (int second = 1; second < 30; ++second) {
    clock.Advance(std::chrono::seconds(1));
    ASSERT_TRUE(clock.AwaitWaiters(1)) << "the wait ended after " << second << " s";
  }
  // A zero wait only asks for the state: at 29 seconds the call has not returned.
  EXPECT_EQ(asked.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  clock.Advance(std::chrono::seconds(1));
  // Ten seconds of real time are allowed for the thread to finish. Calling get right away would
  // hang the test if the wait never ended.
  ASSERT_EQ(asked.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const json result = asked.get();
  ASSERT_FALSE(result.value("isError", false)) << result.dump();
  // Expiry is a normal outcome with a status, not an error result.
  EXPECT_EQ(result["structuredContent"]["status"], "expired") << result.dump();
  // The expired state is stored with the card, so a later await reads it instead of waiting again.
  EXPECT_EQ(Call("await_user_selection",
                 {{"selectionId", result["structuredContent"]["selectionId"]}})["status"],
            "expired");
}

// On the web target a generation form confirms one image or video of a document resource
// section inside the run's scope; anything else is refused before a card is raised.
class WebGenerationFormTest : public SelectionToolsTest {
 protected:
  void SetUp() override {
    SelectionToolsTest::SetUp();
    Build(project_);
    // The results are not looked at here; a failed save would leave its section id empty and stop
    // at the assertions below.
    Create("c1", "## 阿梅\n\n红衣少女");
    Create("s1", "## 镜头一\n\n夜市全景");
    // The documents are read back as resources to learn the section ids and the prompts drawn from
    // them, which the tests compare with the cards.
    auto listed = resources_->Store()->Documents()->ListWorkspaceDocumentResources(ctx_, project_);
    PLUVO_ASSERT_OK(listed);
    for (const auto& r : listed->resources) {
      if (r.document_id == "c1") character_ = r;
      if (r.document_id == "s1") storyboard_ = r;
    }
    ASSERT_FALSE(character_.section_id.empty());
    ASSERT_FALSE(storyboard_.section_id.empty());
    // Two events are already recorded at this point, so these tests compare with this baseline and
    // not with zero.
    saved_events_ = events_->events().size();  // the two saves' events
  }
  // Categories are set apart from create_document's single category.
  json Create(const std::string& id, const std::string& content) {
    // The category decides what may be generated: the tests confirm an image for the character and
    // refuse one for the storyboard.
    const std::string category = id == "c1" ? "character" : "storyboard";
    return Call("create_document",
                {{"documentId", id}, {"title", id}, {"category", category}, {"content", content}});
  }
  // The prompt is arbitrary on purpose: the last test shows that the section's own prompt takes
  // its place on the card.
  json Item(const std::string& kind, const std::string& document, const std::string& section) {
    return {{"id", "i1"},
            {"kind", kind},
            {"prompt", "随便写的"},
            {"documentId", document},
            {"sectionId", section}};
  }
  // With its defaults and one image Item of c1, this is the form that the last test gets accepted.
  // The refused cases each depart from it.
  json Form(const std::vector<json>& items, const std::string& operation = "create_single") {
    return {{"title", "确认生成参数"},
            {"kind", "generation_plan"},
            {"intent", {{"version", 1}, {"operation", operation}, {"items", items}}},
            {"fields",
             {{{"id", "settings"},
               {"label", "参数"},
               {"type", "generation_settings"},
               {"kind", "image"},
               {"required", true}}}}};
  }
  // Differs from Call in the account that its context carries. It uses the fixture's one
  // connection, so it blocks the calling thread if a card is raised.
  json CallOnTheWeb(const std::string& name, const json& arguments) {
    const Context web = domain::WithAccount(ctx_, "acme");
    json request = {{"jsonrpc", "2.0"},
                    {"id", ++id_},
                    {"method", "tools/call"},
                    {"params", {{"name", name}, {"arguments", arguments}}}};
    std::optional<std::string> reply = connection_->Handle(web, request.dump());
    if (!reply) return json();
    json result = json::parse(*reply)["result"];
    if (result.value("isError", false)) return {{"error", result["content"][0]["text"]}};
    return result["structuredContent"];
  }

  service::documentrecords::WorkspaceDocumentResourceRecord character_, storyboard_;
  size_t saved_events_ = 0;
};

TEST_F(WebGenerationFormTest, RefusesWhatIsNotOneResourceImageOrVideo) {
  const std::string c1 = character_.section_id;
  // The document and section are right, and only the project named in the context is foreign, so
  // nothing but the project check can refuse it.
  json other_project = Item("image", "c1", c1);
  other_project["documentContext"] = {{"projectId", "elsewhere"}};
  json wrong_scope = Item("image", "c1", c1);
  wrong_scope["scopeId"] = "project-elsewhere";
  // The reference has both keys that the schema requires, so the refusal comes from the web rules
  // and not from the schema.
  json with_sources = Item("image", "c1", c1);
  with_sources["sourceRefs"] = {{{"packageId", "pack"}, {"releaseId", "r1"}}};
  // Neither of the next two forms has an intent: one is refused for its media field, the other for
  // carrying a kind of its own.
  json plain = {{"title", "表单"},
                {"fields", {{{"id", "pics"}, {"label", "图"}, {"type", "images"}}}}};
  json tagged = {{"title", "表单"},
                 {"kind", "pick"},
                 {"fields", {{{"id", "t"}, {"label", "字"}, {"type", "text"}}}}};
  struct Case {
    std::string name;
    json form;
    std::string error;
  };
  // The two mismatches run in opposite directions: a storyboard section takes no image, and a
  // character section takes no video. A blank section id, here one space, counts as no target.
  const std::vector<Case> cases = {
      {"batch", Form({Item("image", "c1", c1), Item("image", "c1", c1)}, "create_batch"),
       "Web supports a single image or video generation per confirmation"},
      {"audio", Form({Item("audio", "c1", c1)}), "Web generation capability unavailable"},
      {"source refs", Form({with_sources}), "Web generation capability unavailable"},
      {"scope id", Form({wrong_scope}), "generation scope does not match current project"},
      {"other project", Form({other_project}), "generation target is outside current project"},
      {"no target", Form({Item("image", "", " ")}),
       "Web generation requires a document resource target"},
      {"image of a storyboard", Form({Item("image", "s1", storyboard_.section_id)}),
       "document resource does not support this generation kind"},
      {"video of a character", Form({Item("video", "c1", c1)}),
       "document resource does not support this generation kind"},
      {"media field", plain, "media form capability unavailable"},
      {"tagged form", tagged, "form capability unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case must return by itself; a card raised by mistake would leave this call waiting for
    // a decision that nobody makes.
    EXPECT_EQ(CallOnTheWeb("ask_user_form", c.form)["error"], c.error);
  }
  EXPECT_EQ(events_->events().size(), saved_events_);
}

TEST_F(WebGenerationFormTest, StaysInsideTheRunsDocumentScope) {
  // The same acceptable form is sent in every case; only the run's scope changes.
  const json form = Form({Item("image", "c1", character_.section_id)});
  struct Case {
    std::string name;
    std::optional<protocol::AgentDocumentToolScope> scope;  // none: no scope function
    std::string error;
  };
  // The selected text is refused although it lies in the very section the form targets. A node
  // scope has to agree in its document and, when it names one, in its section.
  const std::vector<Case> cases = {
      {"no scope function", std::nullopt, "active project Agent required"},
      {"selected text",
       protocol::AgentDocumentToolScope{.document_id = "c1", .selection_text = "红衣"},
       "generation target is outside current Agent scope"},
      {"another document's node",
       protocol::AgentDocumentToolScope{
           .target = DocumentTarget{.write_mode = "node", .document_id = "s1"},
           .document_id = "s1"},
       "generation target is outside current Agent scope"},
      {"another section",
       protocol::AgentDocumentToolScope{.target = DocumentTarget{.write_mode = "node",
                                                                 .document_id = "c1",
                                                                 .section_id = "section_other"},
                                        .document_id = "c1"},
       "generation target is outside current Agent scope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Builds a new server per case on the same store, so the section ids from SetUp stay valid.
    // For the case without a scope, value_or only supplies a placeholder that is never installed.
    Build(project_, c.scope.value_or(protocol::AgentDocumentToolScope{}), c.scope.has_value());
    EXPECT_EQ(CallOnTheWeb("ask_user_form", form)["error"], c.error);
  }
  EXPECT_EQ(events_->events().size(), saved_events_);
}

TEST_F(WebGenerationFormTest, AResourceImageIsConfirmedWithTheSectionsPromptAndContext) {
  // The node names the document and no section, and the form for one of that document's sections
  // is accepted.
  Build(project_,
        {.target = DocumentTarget{.write_mode = "node", .document_id = "c1"}, .document_id = "c1"});
  const json form = Form({Item("image", "c1", character_.section_id)});
  // The lambda holds the form by reference. The form is declared before the future, so it is still
  // there while the future's destructor waits for the call.
  std::future<json> asked =
      std::async(std::launch::async, [&] { return CallOnTheWeb("ask_user_form", form); });
  std::vector<service::agentcontracts::AgentEvent> events = AwaitEvents(saved_events_ + 1);
  ASSERT_EQ(events.size(), saved_events_ + 1);
  // The card is the last event, after the two from the saves.
  const json card = CardOf(events.back());
  const json item = card["form"]["intent"]["items"][0];
  // The agent's own prompt has been replaced by the one of the stored section, so what the user
  // confirms matches the document.
  EXPECT_EQ(item["prompt"], character_.prompt) << card.dump();
  EXPECT_EQ(item["resourceType"], "character");
  // The item was sent without a context; the server filled it in from the bound project and the
  // target section.
  EXPECT_EQ(
      item["documentContext"],
      json({{"projectId", project_}, {"documentId", "c1"}, {"sectionId", character_.section_id}}));
  const std::string id = card["form"]["selectionId"];
  PLUVO_ASSERT_OK(
      resources_->Store()->Selections()->Decide(ctx_, project_, id, {.cancelled = true}));
  // Cancelling releases the waiting call with a normal result whose status says so, not with an
  // error.
  EXPECT_EQ(asked.get()["status"], "cancelled");
}

}  // namespace
}  // namespace pluvo::mcpservers::document
