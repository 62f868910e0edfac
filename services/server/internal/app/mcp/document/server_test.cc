/*
 * Drives the document tool server through JSON-RPC text, as a client would, over a real workspace
 * in a temporary directory. The fixture opens the workspace and one project once per test; Build
 * then puts a server and a connection on top and can be repeated, so a test may create a document
 * under an open scope and continue under a narrower one with the stored data intact. Saves are
 * observed both in the tool answers and in the events a recording publisher keeps. The last two
 * tests call the mention and edit-scope helpers directly, without a server.
 */
#include "services/server/internal/app/mcp/document/server.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "services/server/internal/app/mcp/document/adapter.h"
#include "services/server/internal/app/mcp/workspace/resources.h"

namespace pluvo::app::mcp::document {
namespace {

using nlohmann::json;

// Compared as an ordered list with what tools/list answers, so the order of registration counts as
// well as the names.
const std::vector<std::string> kDocumentTools = {
    "list_documents",       "get_document",       "create_document",      "apply_document_changes",
    "list_document_blocks", "get_document_block", "list_document_assets", "list_project_resources"};

// Keeps a copy of each published event in order of arrival. The mutex guards both sides, and
// events() hands out a copy so that a test can inspect it without holding the lock.
class RecordingPublisher : public protocol::EventPublisher {
 public:
  void PublishEvent(const service::agent::contracts::AgentEvent& event) override {
    std::lock_guard lock(mu_);
    events_.push_back(event);
  }
  std::vector<service::agent::contracts::AgentEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<service::agent::contracts::AgentEvent> events_;
};

class DocumentServerTest : public ::testing::Test {
 protected:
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
    // The server was built over the store of resources_, so it is let go before the workspace is
    // closed. resources_ is still null when opening failed in SetUp, hence the test.
    built_ = {};
    if (resources_) PLUVO_EXPECT_OK(resources_->Close());
  }

  // A server whose run scope is the double's answer.
  void Build(std::string project, protocol::AgentDocumentToolScope scope = {},
             bool with_scope = true) {
    protocol::DocumentConfig config;
    config.run_id = "run-1";
    // The pointer is copied into the config here, so a test that wants no publisher has to clear
    // events_ before it calls Build.
    config.events = events_;
    // The scope is captured by value because the server calls the function long after Build has
    // returned. With with_scope false the function stays empty, which is a different case from a
    // function that answers an empty scope.
    if (with_scope) config.document_scope = [scope](const Context&) { return scope; };
    auto built = NewDocumentServerFromWorkspace(resources_->Store(), project, "memory", skills_,
                                                nullptr, std::move(config));
    PLUVO_ASSERT_OK(built);
    built_ = *built;
    // Replies come back from Handle, so the callback for messages the server sends on its own
    // accepts them and drops them.
    connection_ = built_.server->Connect([](std::string_view) { return Error(); });
  }

  // Each request gets a new id and passes through real serialisation in both directions. A missing
  // reply is recorded as a failure and becomes a null value, so the optional is not dereferenced
  // when empty.
  json Rpc(const std::string& method, const json& params) {
    json request = {{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", params}};
    std::optional<std::string> reply = connection_->Handle(ctx_, request.dump());
    EXPECT_TRUE(reply.has_value());
    return reply ? json::parse(*reply) : json();
  }
  std::vector<std::string> ToolNames() {
    std::vector<std::string> names;
    const json listed = Rpc("tools/list", json::object());
    for (const auto& tool : listed["result"]["tools"]) {
      names.push_back(tool["name"]);
    }
    return names;
  }
  // The tool's result: structured content on success, {"error": text} on an error result.
  json Call(const std::string& name, const json& arguments) {
    json result = Rpc("tools/call", {{"name", name}, {"arguments", arguments}})["result"];
    // A tool that fails still answers a normal JSON-RPC result with isError set; its text is moved
    // under "error" so that tests can look for one key.
    if (result.value("isError", false)) return {{"error", result["content"][0]["text"]}};
    return result["structuredContent"];
  }
  json Create(const std::string& id, const std::string& content,
              const std::string& title = "第一集") {
    return Call(
        "create_document",
        {{"documentId", id}, {"title", title}, {"category", "screenplay"}, {"content", content}});
  }

  Context ctx_;
  // Declared before resources_ and the server, so it is destroyed after them and the directory
  // object outlives everything that works inside it.
  testsupport::TempDir dir_;
  std::shared_ptr<workspace::Resources> resources_;
  std::shared_ptr<const service::skill::Registry> skills_;
  std::shared_ptr<RecordingPublisher> events_ = std::make_shared<RecordingPublisher>();
  std::string project_;
  BuiltDocumentServer built_;
  std::shared_ptr<::pluvo::mcp::sdk::Connection> connection_;
  int id_ = 0;
};

TEST_F(DocumentServerTest, RegistersTheDocumentToolsOnlyForAProject) {
  Build(project_);
  EXPECT_EQ(ToolNames(), kDocumentTools);
  const json listed = Rpc("tools/list", json::object());
  for (const auto& tool : listed["result"]["tools"]) {
    SCOPED_TRACE(tool["name"].get<std::string>());
    // The default of true makes an absent hint fail the check: in MCP a tool that leaves these
    // hints out counts as destructive and open-world, so each tool has to state false itself.
    EXPECT_FALSE(tool["annotations"].value("destructiveHint", true));
    EXPECT_FALSE(tool["annotations"].value("openWorldHint", true));
  }

  Build("");
  EXPECT_TRUE(ToolNames().empty());

  // The project id is normalised before use: the outer spaces and the exclamation mark go, and the
  // inner space becomes a hyphen, giving My-Project.
  Build(" My Project! ");
  EXPECT_EQ(built_.document->project_id(), "My-Project");
  EXPECT_EQ(ToolNames(), kDocumentTools);
}

// A persona passed in the config is replaced by the fixed one, while the tag is only defaulted
// when it is blank; three spaces count as blank.
TEST_F(DocumentServerTest, ConstructionFixesThePersonaAndDefaultsTheTag) {
  protocol::DocumentConfig config{.role_persona = "别的角色", .agent_tag = "   "};
  auto built = NewDocumentServerFromWorkspace(resources_->Store(), project_, "memory", skills_,
                                              nullptr, config);
  PLUVO_ASSERT_OK(built);
  EXPECT_EQ(built->document->config().role_persona, protocol::kDefaultRolePersona);
  EXPECT_EQ(built->document->config().agent_tag, "Quorvel Pluvo Agent");

  // Each of these two calls leaves out one required collaborator. The builder answers an error
  // naming it, so a wiring mistake shows at construction and not at the first tool call.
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
  Build(project_, {}, /*with_scope=*/false);
  // The check covers a tool about documents and one about project resources, since both depend on
  // the run scope and must refuse in the same words.
  for (const char* tool : {"list_documents", "list_project_resources"}) {
    SCOPED_TRACE(tool);
    EXPECT_EQ(Call(tool, json::object())["error"],
              "run_unavailable: active project Agent required");
  }

  // A failing scope function answers its own error.
  protocol::DocumentConfig config;
  // Built by hand because Build can only supply a scope function that succeeds. The error text has
  // to reach the tool result unchanged, without the run_unavailable prefix.
  config.document_scope = [](const Context&) -> Result<protocol::AgentDocumentToolScope> {
    return Error("Agent application unavailable");
  };
  auto built = NewDocumentServerFromWorkspace(resources_->Store(), project_, "memory", skills_,
                                              nullptr, config);
  PLUVO_ASSERT_OK(built);
  built_ = *built;
  connection_ = built_.server->Connect([](std::string_view) { return Error(); });
  EXPECT_EQ(Call("list_documents", json::object())["error"], "Agent application unavailable");
}

TEST_F(DocumentServerTest, CreatesADocumentWithAStableIDAndPublishesTheSave) {
  Build(project_);
  // CON and COM1 are reserved device names on Windows, a trailing dot is not kept in file names
  // there, and a slash would split a path. Such ids are refused outright and not rewritten,
  // because the caller goes on using the id it sent.
  for (const char* id : {"CON", "COM1", "draft.", "", "a/b"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(Create(id, "abc")["error"], "invalid_input: stable documentId required");
  }
  // A refused create must not announce a save.
  EXPECT_TRUE(events_->events().empty());

  json receipt = Create("ep-01", "abc");
  ASSERT_FALSE(receipt.contains("error")) << receipt;
  EXPECT_EQ(receipt["status"], "created");
  EXPECT_EQ(receipt["version"], 1);
  EXPECT_EQ(receipt["documentSHA256"],
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The receipt identifies the saved text by version and hash and does not send it back to a
  // caller that already has it.
  EXPECT_FALSE(receipt.contains("content"));
  EXPECT_EQ(receipt["mention"], "@[第一集](mention://ep-01)");

  std::vector<service::agent::contracts::AgentEvent> events = events_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "agent.patch.proposed");
  EXPECT_EQ(events[0].project_id, project_);
  EXPECT_EQ(events[0].run_id, "run-1");
  // The event carries its payloads as raw JSON text, so they are parsed before fields can be
  // compared. The proposal describes a document already saved, as its summary says.
  json proposal = json::parse(events[0].document_proposal->text());
  EXPECT_EQ(proposal["documentId"], "ep-01");
  EXPECT_EQ(proposal["summary"], "已保存文档：第一集");
  EXPECT_EQ(json::parse(events[0].documents->text()).size(), 1u);
}

TEST_F(DocumentServerTest, SavesWithoutAnEventPublisher) {
  // Cleared before Build, which copies the pointer. Publishing is optional, and the read
  // afterwards shows that the document was stored all the same.
  events_ = nullptr;
  Build(project_);
  EXPECT_EQ(Create("ep-01", "abc")["status"], "created");
  EXPECT_EQ(Call("get_document", {{"documentId", "ep-01"}})["content"], "abc");
}

TEST_F(DocumentServerTest, NodeAndSelectionSessionsCannotCreate) {
  // The refusal comes before the id is looked at.
  Build(project_, {.document_id = "ep-01", .selection_text = "夜市"});
  EXPECT_EQ(Create("CON", "abc")["error"],
            "edit_scope: this turn may only modify its existing target");
  // A target without selection text also rules out creating. ep-02 is a well-formed id, so only
  // the scope can be the reason for this refusal.
  Build(project_,
        {.target = pluvo::json::Raw(R"({"documentId":"ep-01","sectionId":"section_a"})")});
  EXPECT_EQ(Create("ep-02", "abc")["error"],
            "edit_scope: this turn may only modify its existing target");
}

TEST_F(DocumentServerTest, ListsDocumentsPageByPage) {
  Build(project_);
  for (const char* id : {"a1", "a2", "a3"}) ASSERT_FALSE(Create(id, "x").contains("error"));

  // With three documents and a limit of 2, the first page ends at offset 2 and names it as
  // nextOffset. The page from 2 holds one document and reaches the total of 3, so it has no
  // nextOffset.
  json first = Call("list_documents", {{"limit", 2}});
  ASSERT_EQ(first["documents"].size(), 2u);
  EXPECT_EQ(first["nextOffset"], 2);
  json last = Call("list_documents", {{"offset", 2}, {"limit", 2}});
  EXPECT_EQ(last["documents"].size(), 1u);
  EXPECT_FALSE(last.contains("nextOffset"));
  json all = Call("list_documents", json::object());
  EXPECT_EQ(all["documents"].size(), 3u);
  EXPECT_FALSE(all.contains("nextOffset"));
  // An offset equal to the number of documents is a valid request for an empty page, not an error.
  json beyond = Call("list_documents", {{"offset", 3}});
  EXPECT_TRUE(beyond["documents"].empty());
  EXPECT_FALSE(beyond.contains("nextOffset"));

  // Out-of-range values are refused and not clamped, so a caller cannot take a shortened page for
  // the one it asked for.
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
  // The four headings form a tree: 夜市 and 回家 are level 2 under the title, and 灯 is level 3 under
  // 夜市. The subtree of 夜市 is therefore itself and 灯, and it ends where 回家 begins.
  ASSERT_EQ(whole["sections"].size(), 4u) << whole;
  const std::string market = whole["sections"][1]["id"];
  const std::string lamp = whole["sections"][2]["id"];
  EXPECT_EQ(whole["sections"][1]["title"], "夜市");
  EXPECT_EQ(whole["sections"][1]["headingLevel"], 2);
  EXPECT_EQ(whole["sections"][2]["parentSectionId"], market);

  // The id is sent with spaces around it to show that they are trimmed before the lookup; the
  // answer carries the clean id.
  json part = Call("get_document", {{"documentId", "ep-01"}, {"sectionId", "  " + market + " "}});
  ASSERT_FALSE(part.contains("error")) << part;
  EXPECT_EQ(part["sectionId"], market);
  ASSERT_EQ(part["sections"].size(), 2u);
  EXPECT_EQ(part["sections"][0]["id"], market);
  // The first section keeps its parent's id although the parent is not part of this answer, so the
  // caller can still place the subtree in the whole document.
  EXPECT_EQ(part["sections"][0]["parentSectionId"], whole["sections"][0]["id"]);
  EXPECT_EQ(part["sections"][1]["id"], lamp);
  const std::string content = part["content"];
  // A find at position 0 means the text starts this way: the marker with the section id comes
  // along with the heading.
  EXPECT_EQ(content.rfind("<!-- section-id: " + market + " -->\n## 夜市\n", 0), 0u) << content;
  EXPECT_EQ(content.find("回家"), std::string::npos);

  EXPECT_EQ(Call("get_document", {{"documentId", "ep-01"}, {"sectionId", "chapter-1"}})["error"],
            "section_not_found");
  EXPECT_EQ(Call("get_document", {{"documentId", "nope"}})["error"], "document_not_found");
}

TEST_F(DocumentServerTest, AppliesBatchesAtTheirVersionOnly) {
  Build(project_);
  ASSERT_FALSE(Create("ep-01", "# 第一集\n\n开场。\n").contains("error"));
  // Creation leaves version 1, and each accepted batch raises it by one, so the four rounds end at
  // version 5. The innermost braces make the change an object and the pair around them the array
  // that holds it.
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
  // One event for the create and four for the batches.
  EXPECT_EQ(events_->events().size(), 5u);

  json stale = Call("apply_document_changes",
                    {{"documentId", "ep-01"},
                     {"expectedVersion", 4},
                     {"changes", {{{"type", "replace_document"}, {"markdown", "丢失"}}}}});
  ASSERT_TRUE(stale.contains("error"));
  // This tool reports refusals as JSON inside the error text, unlike the plain sentences of the
  // read tools, so the text is parsed a second time.
  json refused = json::parse(stale["error"].get<std::string>());
  EXPECT_EQ(refused["code"], "version_conflict");
  // The version is checked for the batch as a whole, so no single change is to blame and the index
  // is -1.
  EXPECT_EQ(refused["changeIndex"], -1);
  EXPECT_EQ(refused["message"], "expectedVersion=4 currentVersion=5");
  EXPECT_EQ(refused["applied"], false);

  // Version 0 counts as not given. The case with no changes leaves its code open and only requires
  // a refusal that reports nothing applied.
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
    if (!c.code.empty()) EXPECT_EQ(body["code"], c.code);
    EXPECT_EQ(body["applied"], false);
  }
  // The version and the number of events are the same as before the refused calls, so none of them
  // stored or announced anything.
  EXPECT_EQ(Call("get_document", {{"documentId", "ep-01"}})["version"], 5);
  EXPECT_EQ(events_->events().size(), 5u);
}

TEST_F(DocumentServerTest, MetadataChangesAreRefusedInNodeSessions) {
  Build(project_);
  ASSERT_FALSE(Create("ep-01", "# 第一集\n\n开场。\n").contains("error"));
  // The first server had no target and could create the document; this one works on the same store
  // but is bound to ep-01. Even for its own target document, a change of title lies outside what a
  // node session may edit.
  Build(project_, {.target = pluvo::json::Raw(R"({"documentId":"ep-01"})")});
  json answer = Call("apply_document_changes",
                     {{"documentId", "ep-01"},
                      {"expectedVersion", 1},
                      {"changes", {{{"type", "update_metadata"}, {"title", "新名字"}}}}});
  ASSERT_TRUE(answer.contains("error")) << answer;
  EXPECT_EQ(json::parse(answer["error"].get<std::string>())["code"], "edit_scope");
}

TEST_F(DocumentServerTest, BlockToolsCheckTheirVersion) {
  Build(project_);
  ASSERT_FALSE(Create("ep-01", "# 第一集\n\n开场。\n\n收尾。\n").contains("error"));
  // A filter or an offset past the start makes sense only against a known version, since the
  // blocks may have moved since the last page. A plain first page needs no version.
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

  // The first page reports documentVersion, which the caller passes back in later calls. The
  // heading and the two paragraphs make three blocks, so index 1 is the opening paragraph.
  json page = Call("list_document_blocks", {{"documentId", "ep-01"}});
  ASSERT_FALSE(page.contains("error")) << page;
  EXPECT_EQ(page["documentVersion"], 1);
  ASSERT_EQ(page["blocks"].size(), 3u);
  const std::string block = page["blocks"][1]["blockId"];

  json read = Call("get_document_block",
                   {{"documentId", "ep-01"}, {"blockId", block}, {"expectedVersion", 1}});
  ASSERT_FALSE(read.contains("error")) << read;
  EXPECT_EQ(read["block"]["markdown"], "开场。");
  // Version 0 is treated as missing here too, so it gets the request for a version and not a
  // version conflict.
  EXPECT_EQ(Call("get_document_block",
                 {{"documentId", "ep-01"}, {"blockId", block}, {"expectedVersion", 0}})["error"],
            "expectedVersion is required");
  EXPECT_EQ(
      Call("get_document_block",
           {{"documentId", "ep-01"}, {"blockId", "block_gone"}, {"expectedVersion", 1}})["error"],
      "block_not_found");
  EXPECT_EQ(
      Call("list_document_blocks", {{"documentId", "ep-01"}, {"expectedVersion", 3}})["error"],
      "version_conflict: expectedVersion=3 currentVersion=1; read the current document again");

  json resources = Call("list_project_resources", json::object());
  ASSERT_FALSE(resources.contains("error")) << resources;
  EXPECT_TRUE(resources["resources"].empty());
  json assets = Call("list_document_assets", {{"documentId", "ep-01"}});
  ASSERT_FALSE(assets.contains("error")) << assets;
  EXPECT_TRUE(assets["assets"].empty());
}

TEST(DocumentMentionTest, EscapesTitleAndIDs) {
  // Brackets and backslashes in the title get a backslash so that they cannot end the label early.
  // A slash inside an id becomes %2F, because a bare slash separates the document id from the
  // section id, as the next case shows.
  EXPECT_EQ(DocumentMention("a[b]\\c", "x/y z"), "@[a\\[b\\]\\\\c](mention://x%2Fy%20z)");
  EXPECT_EQ(DocumentMention("夜市", "ep-01", "section_a"), "@[夜市](mention://ep-01/section_a)");
}

// ValidateBlockScope compares a proposed full text with the stored one and allows differences only
// inside the node or the selection. The proposed texts below are all made from the same
// three-section content.
TEST(ValidateBlockScopeTest, KeepsNodeAndSelectionEditsInside) {
  const std::string content =
      "<!-- section-id: section_a -->\n## 一\n\n甲。\n\n<!-- section-id: section_b -->\n## 二\n\n"
      "乙。\n\n<!-- section-id: section_c -->\n## 三\n\n丙。";
  service::documents::records::WorkspaceDocument doc{
      .id = "ep-01", .content = content, .version = 4};
  DocumentToolScope node{.target =
                             DocumentTarget{.document_id = "ep-01", .section_id = "section_b"}};
  std::string inside = content;
  // The new text for section_b also adds a paragraph, so a node edit may change the length of its
  // section and shift what follows.
  inside.replace(inside.find("乙。"), std::string("乙。").size(), "乙改。\n\n更多。");
  // Replaces the first line, which is the marker of section_a and lies before the target section.
  std::string outside = "# 新开头\n" + content.substr(content.find('\n') + 1);
  // Starts from the permitted edit and also changes section_c, so the check has to look past the
  // end of the target and cannot stop at the first allowed difference.
  std::string both = inside;
  both.replace(both.find("丙。"), std::string("丙。").size(), "丙改。");

  DocumentToolScope selection{.document_id = "ep-01", .selection_text = "乙。"};
  std::string in_selection = content;
  in_selection.replace(in_selection.find("乙。"), std::string("乙。").size(), "乙乙。");
  // The full stop 。 occurs three times in the content, once in each section, so it does not tell
  // which place was selected. The scope is refused even though the proposed text is unchanged.
  DocumentToolScope twice{.document_id = "ep-01", .selection_text = "。"};
  // Names another document, so unchanged content is refused as well: the target is compared before
  // any text matters.
  DocumentToolScope elsewhere{.target = DocumentTarget{.document_id = "ep-02"}};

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
  // The document matches but has no section_x. That is an error of its own, so a target that has
  // vanished does not turn into permission to edit the whole document.
  DocumentToolScope missing{.target =
                                DocumentTarget{.document_id = "ep-01", .section_id = "section_x"}};
  EXPECT_EQ(ValidateBlockScope(missing, doc, content).Message(), "edit_scope: section missing");
}

}  // namespace
}  // namespace pluvo::app::mcp::document
