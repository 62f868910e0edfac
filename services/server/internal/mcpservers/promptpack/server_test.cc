/*
 * Drives the prompt pack tools through JSON-RPC over an in-process connection, with real pack,
 * skill and selection services on a temporary workspace. SetUp opens the services, a test seeds
 * packs directly through them, and Build must run before the first tool call. A change blocks
 * until its card is decided, so such calls run on a second thread while the test thread finds the
 * card and answers it. The checks then compare the tool's reply with the stored pack, the card and
 * the published events.
 */
#include "services/server/internal/mcpservers/promptpack/server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/json.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "services/server/internal/mcpservers/workspace/resources.h"
#include "services/server/internal/repository/packs/repositories.h"

namespace pluvo::mcpservers::promptpack {
namespace {

using nlohmann::json;
namespace packs = service::promptpacks;

// Has no title and keeps document_category at the top level, so a round trip shows both the
// parser's default title and the move of the category into the hints and back.
constexpr char kSkill[] =
    "---\nname: outline\ndescription: Writes an outline\ndocument_category: script\n---\nBody "
    "text\n";
// A valid flow whose own name is "a"; filed under another slug it fails only on the name check.
constexpr char kFlowNamedA[] =
    R"({"schemaVersion":2,"name":"a","privateGraph":{"schemaVersion":3,"nodes":[{"id":"t","kind":"text","position":{"x":1,"y":2}}],"edges":[]},"publicContract":{}})";

// Keeps the published events for later checks. The lock is needed because a tool call may publish
// from the thread Decided started while the test thread reads; events() returns a copy for the
// same reason.
class CardPublisher : public protocol::EventPublisher {
 public:
  void PublishEvent(const service::agentcontracts::AgentEvent& event) override {
    std::lock_guard lock(mu_);
    events_.push_back(event);
  }
  std::vector<service::agentcontracts::AgentEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<service::agentcontracts::AgentEvent> events_;
};

// AddPack and SaveEntries bypass the tools, so a test can set up states the tools refuse to
// create, such as an imported pack. Rpc must not run on two threads at once, because the request
// counter is a plain int.
class PromptPackServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::shared_ptr<workspace::Resources>> opened =
        workspace::Open(dir_.Join("workspace"), true, {config::DatabaseConfig{}});
    PLUVO_ASSERT_OK(opened);
    resources_ = *opened;
    // The repository works on the workspace's settings database, so the workspace has to be open
    // first.
    repo_ =
        std::make_shared<repository::packs::PackRepository>(resources_->Databases()->settings_db);
    packs_ = std::make_shared<packs::PromptPackService>(repo_, Error(), dir_.Join("packfiles"));
    skills_ = std::make_shared<service::skill::Registry>(service::skill::NewRegistry(packs_));
  }
  void TearDown() override {
    // The connection and server go before the workspace is closed, so that neither is left holding
    // services on a closed database. The null check covers a SetUp that stopped before opening it.
    connection_.reset();
    server_.reset();
    if (resources_) {
      PLUVO_EXPECT_OK(resources_->Close());
    }
  }

  // Empty arguments give a server without a session or run. No plug-in assets are passed, so the
  // runtime asset tools are listed but not configured.
  void Build(std::string session = "s1", std::string run = "r1") {
    protocol::DocumentConfig config;
    config.session_id = std::move(session);
    config.run_id = std::move(run);
    auto built = NewGlobalPromptPackServer(packs_, skills_, resources_->Store()->Selections(),
                                           nullptr, events_, "memory", config);
    PLUVO_ASSERT_OK(built);
    server_ = *built;
    // Anything sent to this callback is dropped; Rpc reads its reply from the return value of
    // Handle.
    connection_ = server_->Connect([](std::string_view) { return Error(); });
  }

  // Goes straight to the repository because the source must be free to choose, which create_pack
  // does not allow.
  void AddPack(const std::string& id, const std::string& source) {
    PLUVO_ASSERT_OK(repo_->UpsertPack({.id = id,
                                       .name = "Pack " + id,
                                       .version = "1.0.0",
                                       .author = "me",
                                       .source = source,
                                       .enabled = true}));
  }
  // Appends to what the pack already holds, under the same id scheme the server uses, and saves
  // against the current revision. Every call with a new entry therefore moves the pack on, which
  // one test uses to cause a conflict.
  void SaveEntries(const std::string& pack, std::vector<packs::Entry> entries) {
    auto now_result = packs_->GetPackContents(ctx_, pack);
    PLUVO_ASSERT_OK(now_result);
    packs::PackContents now = std::move(now_result).value();
    packs::SavePackDraftInput draft{
        .base_revision = now.revision, .entries = now.entries, .categories = now.categories};
    for (packs::Entry e : entries) {
      e.pack_id = pack;
      e.id = pack + "/" + e.kind + "/" + e.slug;
      if (e.source.empty()) e.source = "user";
      draft.entries.push_back(std::move(e));
    }
    // Adds each prompt's category to the draft when the pack lacks it, as the server does on a
    // write. Prompts with object metadata must have a "category" key, since operator[] on a const
    // json with a missing key is undefined.
    for (const packs::Entry& e : draft.entries) {
      if (e.kind != "prompt" || !e.metadata.is_object()) continue;
      const json& category = e.metadata["category"];
      if (!category.is_string()) continue;
      bool known = false;
      for (const auto& c : draft.categories) known = known || c.id == category.get<std::string>();
      if (!known) draft.categories.push_back({.id = category, .pack_id = pack, .label = "C"});
    }
    PLUVO_ASSERT_OK(packs_->SavePackDraft(ctx_, pack, draft));
  }

  json Rpc(const std::string& method, const json& params) {
    json request = {{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", params}};
    std::optional<std::string> reply = connection_->Handle(ctx_, request.dump());
    EXPECT_TRUE(reply.has_value());
    return reply ? json::parse(*reply) : json();
  }
  // The tool's result: its structured content, or {"error": text} for an error result.
  json Call(const std::string& tool, const json& arguments) {
    json result = Rpc("tools/call", {{"name", tool}, {"arguments", arguments}})["result"];
    // A refused call is still a successful JSON-RPC reply: the failure shows only in isError, with
    // its text in the first content item.
    if (result.value("isError", false)) return {{"error", result["content"][0]["text"]}};
    return result["structuredContent"];
  }

  // The one pending account-wide card, once it is there.
  service::selections::Record AwaitCard() {
    // The card is raised on another thread, so the store is polled: 200 tries 25 ms apart, about
    // five seconds. The first pending card is taken, so a test must not leave another one open.
    for (int i = 0; i < 200; ++i) {
      auto pending = resources_->Store()->Selections()->ListPending(ctx_, "");
      if (pending.ok() && !pending->empty()) return pending->front();
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ADD_FAILURE() << "no card was raised";
    return {};
  }
  // Runs a change from call to answer. The call blocks until the card is decided and so needs its
  // own thread; its references to the arguments stay valid because answer.get() waits for it
  // before returning.
  json Decided(const std::string& tool, const json& arguments, const std::string& option) {
    std::future<json> answer =
        std::async(std::launch::async, [&] { return Call(tool, arguments); });
    service::selections::Record card = AwaitCard();
    PLUVO_EXPECT_OK(
        resources_->Store()->Selections()->Decide(ctx_, "", card.id, {.option_id = option}));
    // This is the card as it was while pending, which lets a test check the title and prompt the
    // user saw.
    last_card_ = card;
    return answer.get();
  }

  Context ctx_ = Context::Background();
  // Declared before the services that keep files in it, so it is destroyed after them.
  testsupport::TempDir dir_;
  std::shared_ptr<workspace::Resources> resources_;
  std::shared_ptr<repository::packs::PackRepository> repo_;
  std::shared_ptr<packs::PromptPackService> packs_;
  std::shared_ptr<service::skill::Registry> skills_;
  std::shared_ptr<CardPublisher> events_ = std::make_shared<CardPublisher>();
  std::shared_ptr<mcp::sdk::Server> server_;
  std::shared_ptr<mcp::sdk::Connection> connection_;
  service::selections::Record last_card_;
  int id_ = 0;
};

// Tools are registered whatever the session is; the refusal comes from the check inside each
// handler. That is why the listing works while the calls fail.
TEST_F(PromptPackServerTest, TheCatalogInstanceListsEveryToolButRefusesEveryCall) {
  Build("", "");
  std::vector<std::string> names;
  const json listed = Rpc("tools/list", json::object());
  for (const auto& tool : listed["result"]["tools"]) {
    names.push_back(tool["name"]);
  }
  // Compares the order too: the prompt pack tools come first, then the runtime asset tools.
  EXPECT_EQ(names, (std::vector<std::string>{"list_prompt_packs", "get_prompt_pack",
                                             "apply_prompt_pack_change", "list_runtime_assets",
                                             "apply_runtime_asset_change"}))
      << listed.dump();
  struct Case {
    std::string tool;
    json arguments;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"list_prompt_packs", json::object(), "global prompt-pack mcp requires sessionId and runId"},
      {"get_prompt_pack", {{"packId", "x"}}, "global prompt-pack mcp requires sessionId and runId"},
      {"apply_prompt_pack_change",
       {{"operation", "create_pack"}, {"pack", {{"name", "n"}}}},
       "global prompt-pack mcp requires sessionId and runId"},
      // Without plug-in assets the runtime asset tools are not configured at all.
      {"list_runtime_assets", json::object(), "global Runtime asset services are not configured"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Call(c.tool, c.arguments), json({{"error", c.error}})) << c.tool;
  }
}

TEST_F(PromptPackServerTest, ReadsShowLocalPacksOnly) {
  AddPack("mine", "local");
  AddPack("bought", "imported");
  AddPack("empty", "local");
  // The padded category and the numeric type are deliberate: the first must come back trimmed, the
  // second must be left out.
  SaveEntries("mine", {{.kind = "skill",
                        .slug = "outline",
                        .title = "大纲",
                        .description = "Writes an outline",
                        .body = "Body text",
                        .metadata = json::parse(R"({"hint":{"document_category":" script "}})")},
                       {.kind = "prompt",
                        .slug = "prompt-one",
                        .body = "Draw it",
                        .metadata = json::parse(R"({"category":"extra","type":7})")}});
  Build();

  json listed = Call("list_prompt_packs", json::object());
  ASSERT_EQ(listed["packs"].size(), 2u) << listed.dump();
  std::vector<std::string> ids;
  for (const auto& p : listed["packs"]) ids.push_back(p["id"]);
  // The packs come back in another order than they were added, and "bought" is missing because it
  // is imported.
  EXPECT_EQ(ids, (std::vector<std::string>{"empty", "mine"}));
  // In the list an empty set of entries is left out of the JSON, while get_prompt_pack below
  // returns it as an empty array.
  EXPECT_FALSE(listed["packs"][0].contains("entries"));
  json got = Call("get_prompt_pack", {{"packId", " mine "}});
  ASSERT_FALSE(got.contains("error")) << got.dump();
  for (const auto& e : got["entries"]) {
    if (e["kind"] == "skill") {
      // The category sits among the stored hints but appears as a top-level key, and no "hint"
      // block remains once it was the only one.
      EXPECT_EQ(e["content"],
                "---\nname: outline\ntitle: 大纲\ndescription: Writes an outline\n"
                "document_category: script\n---\nBody text");
    } else {
      EXPECT_EQ(e["category"], "extra");
      EXPECT_FALSE(e.contains("type")) << "a type that is not text is left out";
    }
  }
  EXPECT_EQ(Call("get_prompt_pack", {{"packId", "empty"}})["entries"], json::array());
  EXPECT_EQ(Call("get_prompt_pack", {{"packId", "bought"}}),
            json({{"error", "only local authoring packs are available to the global Agent"}}));
  EXPECT_EQ(Call("get_prompt_pack", {{"packId", "  "}}), json({{"error", "packId is required"}}));
}

// A megabyte in a place a refusal quotes is answered in a few KiB.
TEST_F(PromptPackServerTest, AMegabyteInAQuotedPlaceIsAnsweredShort) {
  AddPack("mine", "local");
  Build();
  // 1 << 20 is 1,048,576 characters. Each case puts it where the refusal would repeat it: as a
  // value, as an unknown key and as the operation.
  const std::string huge(1 << 20, 'p');
  const struct Case {
    const char* name;
    std::string tool;
    json arguments;
  } cases[] = {
      {"pack id", "get_prompt_pack", {{"packId", huge}}},
      {"undeclared key", "get_prompt_pack", {{"packId", "mine"}, {huge, 1}}},
      {"operation", "apply_prompt_pack_change", {{"operation", huge}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json answer = Rpc("tools/call", {{"name", c.tool}, {"arguments", c.arguments}});
    EXPECT_EQ(answer["result"].value("isError", false), true) << answer.dump().substr(0, 500);
    // The limit applies to the whole reply and not only to the message, so a second copy of the
    // input anywhere in it would fail as well.
    EXPECT_LT(answer.dump().size(), 4096u) << answer.dump().substr(0, 500);
  }
}

TEST_F(PromptPackServerTest, CreatePackWritesOnceAfterConfirmationAndReplays) {
  Build();
  // The padded name, the missing version and the missing packId make the server trim, fill in a
  // default and generate an id before it hashes.
  const json change = {{"operation", "create_pack"},
                       {"pack", {{"name", " 我的 <包> "}, {"description", "d"}}}};
  json applied = Decided("apply_prompt_pack_change", change, "apply");
  ASSERT_EQ(applied["status"], "applied") << applied.dump();
  EXPECT_EQ(applied["message"], "技能包变更已应用。");
  EXPECT_EQ(last_card_.title, "确认创建技能包");
  EXPECT_EQ(last_card_.kind, "prompt_pack_change");
  const std::string fingerprint = applied["fingerprint"];
  ASSERT_TRUE(std::regex_match(fingerprint, std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(last_card_.prompt,
            "创建本地技能包「我的 <包>」\n版本：1.0.0\n内容指纹：" + fingerprint.substr(0, 12));
  const std::string pack_id = applied["pack"]["id"];
  EXPECT_TRUE(std::regex_match(pack_id, std::regex("local\\.pluvi\\.[0-9a-f]{24}")));
  EXPECT_EQ(applied["pack"]["name"], "我的 <包>");
  auto stored_result = packs_->GetPack(ctx_, pack_id);
  PLUVO_ASSERT_OK(stored_result);
  packs::Pack stored = std::move(stored_result).value();
  EXPECT_EQ(stored.source, "local");

  // The fingerprint hashes the escaped JSON of the normalised change, generated id included.
  const std::string canonical =
      R"({"operation":"create_pack","packId":")" + pack_id +
      R"(","pack":{"name":"我的 \u003c包\u003e","version":"1.0.0","description":"d"}})";
  PromptPackChangeInput parsed;
  PLUVO_ASSERT_OK(::pluvo::json::UnmarshalComplete(canonical, &parsed));
  auto again_result = PromptPackChangeFingerprint(parsed);
  PLUVO_ASSERT_OK(again_result);
  std::string again = std::move(again_result).value();
  EXPECT_EQ(again, fingerprint);

  const std::vector<service::agentcontracts::AgentEvent> shown = events_->events();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].type, "agent.ui");
  EXPECT_EQ(shown[0].message, "确认创建技能包");
  ASSERT_TRUE(shown[0].card.has_value());
  // The event carries the card as JSON text, so it is parsed once more before its fields can be
  // checked.
  json card = json::parse(shown[0].card->text());
  EXPECT_EQ(card["kind"], "selection");
  EXPECT_EQ(card["selection"]["kind"], "prompt_pack_change");
  EXPECT_EQ(card["selection"]["id"], last_card_.id);

  // Called directly and not through Decided, since no new card is expected and nobody would answer
  // one. The pack exists by now, yet the retry gets the recorded outcome instead of an "already
  // exists" error.
  json replay = Call("apply_prompt_pack_change", change);
  EXPECT_EQ(replay["status"], "replay") << replay.dump();
  EXPECT_EQ(replay["replayed"], true);
  EXPECT_EQ(replay["selectionId"], last_card_.id);
  EXPECT_EQ(events_->events().size(), 1u) << "a reused card is not shown again";
}

TEST_F(PromptPackServerTest, ACancelledChangeWritesNothing) {
  Build();
  // The packId is given explicitly so that the lookup below knows which pack must not exist.
  json rejected = Decided(
      "apply_prompt_pack_change",
      {{"operation", "create_pack"}, {"packId", "nope-pack"}, {"pack", {{"name", "N"}}}}, "reject");
  EXPECT_EQ(rejected["status"], "rejected");
  EXPECT_EQ(rejected["message"], "用户拒绝了这项技能包变更。");
  EXPECT_FALSE(rejected.contains("pack"));
  // Checks for the not-found error itself, so another store failure would not pass as proof that
  // nothing was written.
  EXPECT_TRUE(Is(packs_->GetPack(ctx_, "nope-pack").error(), packs::ErrPackNotFound()));
}

TEST_F(PromptPackServerTest, ChangesThatCannotBeConfirmedFailBeforeAnyCard) {
  AddPack("mine", "local");
  AddPack("bought", "imported");
  Build();
  struct Case {
    std::string name;
    json change;
    std::string error;
  };
  // Valid on its own, so a case that uses it fails only for the reason it is meant to show.
  const json prompt = {{"kind", "prompt"}, {"slug", "p"}, {"name", "P"}, {"content", "x"}};
  const std::vector<Case> cases = {
      {"pack with entry",
       {{"operation", "create_pack"}, {"pack", {{"name", "n"}}}, {"entry", prompt}},
       "create_pack requires pack metadata only"},
      {"entry with pack",
       {{"operation", "create_entry"},
        {"packId", "mine"},
        {"pack", {{"name", "n"}}},
        {"entry", prompt}},
       "create_entry requires one complete entry"},
      {"flow named otherwise",
       {{"operation", "create_entry"},
        {"packId", "mine"},
        {"entry", {{"kind", "flow"}, {"slug", "b"}, {"content", kFlowNamedA}}}},
       R"(flow name "a" must match slug "b")"},
      {"imported pack",
       {{"operation", "create_entry"}, {"packId", "bought"}, {"entry", prompt}},
       "only local authoring packs are available to the global Agent"},
      {"prompt without name",
       {{"operation", "create_entry"},
        {"packId", "mine"},
        {"entry", {{"kind", "prompt"}, {"slug", "p"}, {"content", "x"}}}},
       "prompt name is required"},
      {"unknown kind",
       {{"operation", "create_entry"},
        {"packId", "mine"},
        {"entry", {{"kind", "macro"}, {"slug", "p"}, {"content", "x"}}}},
       "entry kind must be skill, prompt, or flow"},
      {"update without id",
       {{"operation", "update_entry"}, {"packId", "mine"}, {"entry", prompt}},
       "update_entry requires entryId"},
      {"unknown operation",
       {{"operation", "delete_pack"}},
       R"(unsupported prompt-pack operation "delete_pack")"},
  };
  for (const Case& c : cases) {
    // These calls run on the test thread. A case that got as far as a card would wait here with
    // nobody to decide it.
    EXPECT_EQ(Call("apply_prompt_pack_change", c.change), json({{"error", c.error}})) << c.name;
  }
  auto pending_result = resources_->Store()->Selections()->ListPending(ctx_, "");
  PLUVO_ASSERT_OK(pending_result);
  auto pending = std::move(pending_result).value();
  // Together these show that no card was stored and none was shown, so the refusals came before
  // the confirmation step.
  EXPECT_TRUE(pending.empty());
  EXPECT_TRUE(events_->events().empty());
}

TEST_F(PromptPackServerTest, EntryChangesAreStoredAgainstTheConfirmedRevision) {
  AddPack("mine", "local");
  Build();
  // A skill: stored with its frontmatter's metadata, read back as the same SKILL.md.
  json skill = Decided("apply_prompt_pack_change",
                       {{"operation", "create_entry"},
                        {"packId", "mine"},
                        {"entry", {{"kind", "skill"}, {"slug", "outline"}, {"content", kSkill}}}},
                       "apply");
  ASSERT_EQ(skill["status"], "applied") << skill.dump();
  EXPECT_EQ(skill["entry"]["id"], "mine/skill/outline");
  // The title is the parser's default, as the input has none. The final newline of the input is
  // gone because the body is trimmed when the text is rebuilt.
  EXPECT_EQ(skill["entry"]["content"],
            "---\nname: outline\ntitle: 未命名 Skill\ndescription: Writes an outline\n"
            "document_category: script\n---\nBody text");
  EXPECT_EQ(last_card_.title, "确认创建技能包内容");
  // The registry reads from the same pack service, so it finds the new skill without being
  // rebuilt. The top-level category from the frontmatter must be among its hints.
  auto loaded_result = skills_->Get(ctx_, "outline");
  PLUVO_ASSERT_OK(loaded_result);
  auto loaded = std::move(loaded_result).value();
  EXPECT_EQ(loaded.hint.at("document_category"), "script");

  // A prompt without a category lands in "extra", which the pack gets labelled 其他.
  json prompt = Decided(
      "apply_prompt_pack_change",
      {{"operation", "create_entry"},
       {"packId", "mine"},
       {"entry", {{"kind", "prompt"}, {"slug", "prompt-one"}, {"name", "P"}, {"content", "Draw"}}}},
      "apply");
  ASSERT_EQ(prompt["status"], "applied") << prompt.dump();
  EXPECT_EQ(prompt["entry"]["category"], "extra");
  auto contents_result = packs_->GetPackContents(ctx_, "mine");
  PLUVO_ASSERT_OK(contents_result);
  packs::PackContents contents = std::move(contents_result).value();
  bool labelled = false;
  for (const auto& c : contents.categories)
    labelled = labelled || (c.id == "extra" && c.label == "其他");
  EXPECT_TRUE(labelled);

  // Someone edits the pack while the card waits: the confirmed write fails and is recorded.
  const json update = {
      {"operation", "update_entry"},
      {"packId", "mine"},
      {"entryId", "mine/prompt/prompt-one"},
      {"entry", {{"kind", "prompt"}, {"slug", "prompt-one"}, {"name", "P2"}, {"content", "New"}}}};
  std::future<json> answer =
      std::async(std::launch::async, [&] { return Call("apply_prompt_pack_change", update); });
  // Once the card is there, its action already names the revision from before the edit below.
  // Saving any earlier would let the change pick up the new revision and succeed.
  service::selections::Record card = AwaitCard();
  EXPECT_EQ(card.title, "确认修改技能包内容");
  // The edit adds an unrelated prompt and leaves the update's target alone, which shows that the
  // conflict is judged for the whole pack and not for each entry.
  SaveEntries("mine", {{.kind = "prompt",
                        .slug = "prompt-nine",
                        .name = "X",
                        .body = "y",
                        .metadata = json::parse(R"({"category":"extra"})")}});
  PLUVO_ASSERT_OK(
      resources_->Store()->Selections()->Decide(ctx_, "", card.id, {.option_id = "apply"}));
  json failed = answer.get();
  // The conflict arises after approval, so it is reported as a change with status "failed" and a
  // message, not as a tool error.
  EXPECT_EQ(failed["status"], "failed") << failed.dump();
  EXPECT_NE(failed["message"].get<std::string>().find("prompt pack content revision conflict"),
            std::string::npos);
  // The failure is replayed, never written.
  json replayed = Call("apply_prompt_pack_change", update);
  EXPECT_EQ(replayed["status"], "failed");
  EXPECT_EQ(replayed["replayed"], true);
  auto after_result = packs_->GetPackContents(ctx_, "mine");
  PLUVO_ASSERT_OK(after_result);
  packs::PackContents after = std::move(after_result).value();
  for (const packs::Entry& e : after.entries) {
    if (e.id == "mine/prompt/prompt-one") {
      // The update would have stored "New". The old text is still there, with the newline the body
      // gained when it was saved.
      EXPECT_EQ(e.body, "Draw\n");
    }
  }
}

}  // namespace
}  // namespace pluvo::mcpservers::promptpack
