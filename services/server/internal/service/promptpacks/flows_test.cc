// Pack flows: prompt expansion on its own, and listing, resolution and the save check over
// a real SQLite settings file.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "packages/base/crypto.h"
#include "packages/base/format.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/sqldb/db.h"
#include "packages/sqldb/testing/temp_dir.h"
#include "services/server/internal/repository/schema_create.h"
#include "services/server/internal/repository/sqlite_open.h"
#include "services/server/internal/service/promptpacks/service.h"
#include "services/server/internal/service/workflow/graph_test_support.h"

namespace pluvo::service::promptpacks {
namespace {

using repository::packs::PackEntryModel;
using repository::packs::PackModel;
using workflow::graphtest::Edge;
using workflow::graphtest::Flow;
using workflow::graphtest::Graph;
using workflow::graphtest::Node;

// A flow a user may save: text t feeds the prompt of the image stage img, whose prompt is
// given; extra goes after the flow's own members.
std::string FlowWithPrompt(const std::string& prompt, const std::string& extra = "") {
  // Node img comes second, after t, and the code below reads its prompt as nodes[1], so the order
  // of the two matters.
  return Flow(
      Graph({Node("t", "text"), Node("img", "image", Sprintf(R"("config":{"prompt":%q})", prompt))},
            {Edge("e", "t", "text", "img", "prompt")}),
      extra);
}

// An entry in memory only, with the id in the pack/prompt/slug form that prompt-pack references
// use.
Entry Prompt(const std::string& pack, const std::string& slug, const std::string& body,
             const std::string& metadata = "{}") {
  return Entry{.id = pack + "/prompt/" + slug,
               .pack_id = pack,
               .kind = "prompt",
               .slug = slug,
               .body = body,
               .metadata = nlohmann::json::parse(metadata)};
}

std::string Ref(const std::string& slug) { return "@[p](workflow-prompt://" + slug + ")"; }

// p1 refers to p2 and so on; the last one holds plain text.
std::vector<Entry> Chain(int n) {
  // Chain(2) gives p1 holding a reference to p2, and p2 holding end between spaces. The expanded
  // text is end alone, which shows that bodies are trimmed.
  std::vector<Entry> out;
  for (int i = 1; i <= n; ++i) {
    out.push_back(
        Prompt("acme", Sprintf("p%d", i), i < n ? Ref(Sprintf("p%d", i + 1)) : "  end  "));
  }
  return out;
}

// Parses a flow around the prompt and expands it without a database, as if the flow belonged to
// acme. A parse failure and an expansion failure both come back as the error.
Result<std::string> ExpandedStagePrompt(const std::string& prompt,
                                        const std::vector<Entry>& prompts,
                                        const std::string& extra = "") {
  PLUVO_ASSIGN_OR_RETURN(workflow::FlowDefinition flow,
                         workflow::ParseFlowDefinition(FlowWithPrompt(prompt, extra)));
  PLUVO_TRY(internal::ExpandFlowPrompts("acme", &flow, prompts));
  return (*flow.private_graph.nodes)[1].config->prompt;
}

// Chain(32) ends with 32 prompts on the path and passes; Chain(33) reaches its last prompt with 32
// already active and gives the same message as a loop. The id in the prompt-pack reference is
// percent-encoded, so acme%2Fprompt%2Fx has to be decoded to acme/prompt/x before the lookup.
TEST(FlowPromptExpansionTest, ExpandsPackPromptsAndBoundsTheirNesting) {
  const std::string kLoop = "invalid prompt pack: 工作流提示词存在循环引用或嵌套过深";
  // A format string: each case fills in the slug it expects. A hidden prompt and one of another
  // pack give the same message as an absent one.
  const std::string kMissing =
      "prompt pack entry not found: 工作流引用的提示词 \"%s\" 不在当前技能包中或已删除";
  struct Case {
    std::string name;
    std::string prompt;
    std::vector<Entry> prompts;
    std::string want;  // the stage prompt, or the failure's message after the node's
    bool ok = true;
    // More members for the flow's JSON, used here for promptRefs, which are checked even when the
    // prompt text has no reference in it.
    std::string extra = "";
  } cases[] = {
      {"node reference stays", "a @[up](workflow-node://t) b", {}, "a @[up](workflow-node://t) b"},
      {"by slug and by id",
       Ref("x") + "|@[q](prompt-pack://acme%2Fprompt%2Fx)",
       {Prompt("acme", "x", "\n X \n")},
       "X|X"},
      {"nested with a node reference",
       Ref("x"),
       {Prompt("acme", "x", "x:" + Ref("y")), Prompt("acme", "y", "@[u](workflow-node://t)")},
       "x:@[u](workflow-node://t)"},
      {"chain of 32", Ref("p1"), Chain(32), "end"},
      {"chain of 33", Ref("p1"), Chain(33), "节点 \"img\"：" + kLoop, false},
      {"loop",
       Ref("a"),
       {Prompt("acme", "a", "a" + Ref("b")), Prompt("acme", "b", "b" + Ref("a"))},
       "节点 \"img\"：" + kLoop,
       false},
      {"self", Ref("a"), {Prompt("acme", "a", Ref("a"))}, "节点 \"img\"：" + kLoop, false},
      {"other pack",
       Ref("x"),
       {Prompt("shop", "x", "X")},
       "节点 \"img\"：" + Sprintf(kMissing, "x"),
       false},
      {"hidden",
       Ref("x"),
       {Prompt("acme", "x", "X", R"({"hidden":true})")},
       "节点 \"img\"：" + Sprintf(kMissing, "x"),
       false},
      {"declared ref of another pack",
       "plain",
       {Prompt("acme", "x", "X")},
       Sprintf(kMissing, "x"),
       false,
       R"("promptRefs":[{"packId":"shop","slug":"x"}])"},
      {"declared ref of this pack",
       "plain",
       {Prompt("acme", "x", "X")},
       "plain",
       true,
       R"("promptRefs":[{"packId":"acme","slug":"x"}])"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = ExpandedStagePrompt(c.prompt, c.prompts, c.extra);
    if (c.ok) {
      EXPECT_THAT(got, testsupport::IsOkAndHolds(c.want)) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      // Declared references fail before the nodes are visited, so that case expects the message
      // without the node's name in front.
      EXPECT_EQ(got.error().Message(), c.want) << c.name;
    }
  }
}

// Rows go straight to the repository, so a test can store broken or hidden flows and then see what
// the service makes of them.
class PackFlowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = repository::OpenSQLite(ctx_, dir_.path() + "/settings.db");
    PLUVO_ASSERT_OK(db);
    db_ = *db;
    PLUVO_ASSERT_OK(repository::EnsureSettingsRepositorySchemas(ctx_, *db_));
    repo_ = std::make_shared<repository::packs::PackRepository>(db_);
    service_ = std::make_unique<PromptPackService>(repo_, Error(), dir_.path() + "/packs");
  }
  // Drops the service and the repository before closing the database they use. db_ is null if
  // SetUp failed before opening it.
  void TearDown() override {
    service_.reset();
    repo_.reset();
    if (db_) {
      PLUVO_EXPECT_OK(db_->Close());
    }
  }

  // A disabled pack stays out of the general listing but can still be reached by id through a pack
  // scope.
  void AddPack(const std::string& id, bool enabled = true) {
    PLUVO_ASSERT_OK(repo_->UpsertPack(PackModel{.id = id,
                                                .name = "Pack " + id,
                                                .version = "1.0.0",
                                                .source = "local",
                                                .enabled = enabled,
                                                .created_at = Time::FromUnix(1714550400),
                                                .updated_at = Time::FromUnix(1714550400)}));
  }
  // Unlike Prompt above, this writes a row, with the metadata as unparsed JSON text. The name is a
  // parameter because the listing can fall back on it.
  void AddEntry(const std::string& pack, const std::string& kind, const std::string& slug,
                const std::string& name, const std::string& body,
                const std::string& metadata = "{}") {
    PLUVO_ASSERT_OK(repo_->UpsertEntry(PackEntryModel{.id = pack + "/" + kind + "/" + slug,
                                                      .pack_id = pack,
                                                      .kind = kind,
                                                      .slug = slug,
                                                      .name = name,
                                                      .body = body,
                                                      .metadata = metadata,
                                                      .source = "user"}));
  }

  Context ctx_;
  sqldb::testing::TempDir dir_;
  std::shared_ptr<sqldb::DB> db_;
  std::shared_ptr<repository::packs::PackRepository> repo_;
  std::unique_ptr<PromptPackService> service_;
};

// A failure becomes a one-element list holding the message, so a comparison with the expected
// names prints it.
std::vector<std::string> Listed(const Result<std::vector<FlowSummary>>& got) {
  std::vector<std::string> out;
  if (!got.ok()) return {got.error().Message()};
  for (const FlowSummary& s : *got) out.push_back(s.pack_id + "/" + s.slug + "=" + s.name);
  return out;
}

TEST_F(PackFlowsTest, ListsFlowsOfEnabledOrNamedPacks) {
  AddPack("acme");
  AddPack("off", /*enabled=*/false);
  const std::string plain = FlowWithPrompt("draw");
  // The flow's own title wins over the entry's name. In the two rows below the flow has neither
  // title nor name, so the entry's name is used and, where that is blank, the slug.
  AddEntry("acme", "flow", "a-titled", "Entry", FlowWithPrompt("draw", R"("title":" Titled ")"));
  AddEntry("acme", "flow", "b-named", " Entry name ", plain);
  AddEntry("acme", "flow", "c-slug", "  ", plain);
  // Not valid JSON, yet no failure for the listing: this row is skipped and the others still
  // appear.
  AddEntry("acme", "flow", "d-broken", "Broken", "{not json");
  AddEntry("acme", "flow", "e-hidden", "Hidden", plain, R"({"hidden":true})");
  AddEntry("acme", "prompt", "p", "Prompt", "text");
  AddEntry("off", "flow", "f", "Off", plain);

  const workflow::FlowCatalogService& catalog = *service_;
  EXPECT_EQ(Listed(catalog.ListFlowSummaries(ctx_)),
            (std::vector<std::string>{"acme/a-titled=Titled", "acme/b-named=Entry name",
                                      "acme/c-slug=c-slug"}));
  // The padded id is trimmed, the unknown one is dropped and the repeated one gives its flow once.
  // The disabled pack is listed because it was asked for by id.
  EXPECT_EQ(Listed(catalog.ListFlowSummariesForPackIDs(ctx_, {" off ", "nope", "off"})),
            (std::vector<std::string>{"off/f=Off"}));
  Result<std::vector<FlowSummary>> titled = service_->ListFlowSummaries(ctx_);
  PLUVO_ASSERT_OK(titled);
  // The summary's name is trimmed, but its title is passed on as stored.
  EXPECT_EQ((*titled)[0].title, " Titled ");
  EXPECT_EQ((*titled)[0].pack_name, "Pack acme");
  EXPECT_EQ((*titled)[0].pack_source, "local");
}

TEST_F(PackFlowsTest, ResolvesUnderThePackScope) {
  AddPack("acme");
  AddPack("off", /*enabled=*/false);
  const std::string body = FlowWithPrompt(Ref("x") + " @[t](workflow-node://t)");
  // Both packs hold the same flow and prompt, so only the enabled flag and the scope decide
  // between them in the cases below.
  for (const char* pack : {"acme", "off"}) {
    AddEntry(pack, "prompt", "x", "X", " style ");
    AddEntry(pack, "flow", "make", "Make", body);
  }
  AddEntry("acme", "flow", "secret", "Secret", body, R"({"hidden":true})");
  // As the flow run engine sees the service: a resolver, scoped by a type test.
  const workflow::FlowResolver& resolver = *service_;
  const auto* scoped = dynamic_cast<const workflow::ScopedFlowResolver*>(&resolver);
  ASSERT_NE(scoped, nullptr);
  struct Case {
    std::string name;
    // Kept as a function, so each call runs inside the loop and its outcome is reported under the
    // case's name.
    std::function<Result<workflow::FlowDefinition>()> resolve;
    std::string want;  // the stage prompt, or the failure
  } cases[] = {
      {"enabled", [&] { return resolver.ResolveFlowDefinition(ctx_, " acme ", " make "); },
       "style @[t](workflow-node://t)"},
      {"disabled", [&] { return resolver.ResolveFlowDefinition(ctx_, "off", "make"); },
       "prompt pack not found: pack off is disabled"},
      {"disabled in scope",
       [&] {
         return scoped->ResolveFlowDefinitionForPackIDs(ctx_, {"acme", "off"}, "off", "make");
       },
       "style @[t](workflow-node://t)"},
      {"outside scope",
       [&] { return scoped->ResolveFlowDefinitionForPackIDs(ctx_, {"acme"}, "off", "make"); },
       "prompt pack not found: pack off is outside project scope"},
      {"missing", [&] { return resolver.ResolveFlowDefinition(ctx_, "acme", "nope"); },
       "prompt pack entry not found: flow acme/nope"},
      {"hidden", [&] { return resolver.ResolveFlowDefinition(ctx_, "acme", "secret"); },
       "prompt pack entry not found: flow acme/secret"},
      {"no pack", [&] { return resolver.ResolveFlowDefinition(ctx_, "nope", "make"); },
       "prompt pack not found: nope"},
  };
  for (const Case& c : cases) {
    Result<workflow::FlowDefinition> got = c.resolve();
    // On success this compares the prompt of the second node, img: the pack prompt's text has been
    // put in, trimmed from " style " to style, while the node reference remains.
    EXPECT_EQ(got.ok() ? (*got->private_graph.nodes)[1].config->prompt : got.error().Message(),
              c.want)
        << c.name;
  }
}

TEST_F(PackFlowsTest, LinkedFlowBringsItsResourcesAlong) {
  const std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + "pixels";
  const std::string id = crypto::Sha256Hex(png);
  AddPack("src");
  AddPack("dst");
  PLUVO_ASSERT_OK(service_->UploadResource(ctx_, "src", "a.png", "image", png));
  AddEntry("src", "flow", "make", "Make",
           Flow(Graph(
               {Node("ref", "image",
                     Sprintf(R"("definition":{"role":"constant"},"value":{"resourceId":%q})", id)),
                Node("img", "image", R"("config":{})")},
               {Edge("e", "ref", "image", "img", "references")})));
  // The linked row has no body of its own, so the graph that comes back can only be that of
  // src/flow/make.
  AddEntry("dst", "flow", "make", "Copy", "",
           R"({"linked":true,"copied_from":"src/flow/make","copied_from_pack":"src"})");
  // Shows that dst doesn't have the file beforehand, so the last check can only pass through the
  // copy made while resolving.
  ASSERT_FALSE(service_->ReadResource("dst", id).ok());
  Result<workflow::FlowDefinition> got = service_->ResolveFlowDefinition(ctx_, "dst", "make");
  PLUVO_ASSERT_OK(got);
  EXPECT_EQ((*got->private_graph.nodes)[0].value->resource_id, id);
  PLUVO_EXPECT_OK(service_->ReadResource("dst", id));
}

TEST_F(PackFlowsTest, SaveCheckStoresReferencesAndNamesTheEntry) {
  const std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + "pixels";
  const std::string id = crypto::Sha256Hex(png);
  AddPack("acme");
  AddPack("shop");
  AddEntry("acme", "prompt", "x", "X", "style");
  AddEntry("shop", "prompt", "y", "Y", "other");
  // Gives shop its own x, so that its case below gets past the prompt check and fails on the
  // resource, which was uploaded to acme alone.
  AddEntry("shop", "prompt", "x", "X", "style");
  PLUVO_ASSERT_OK(service_->UploadResource(ctx_, "acme", "a.png", "image", png));
  // Stored before uploads were marked, so the save check has to raise the schema version.
  auto with_constant = [&](const std::string& kind) {
    std::string flow = Flow(Graph(
        {Node("t", "text"),
         Node("ref", kind,
              Sprintf(R"("definition":{"role":"constant"},"value":{"resourceId":%q})", id)),
         Node("img", "image", Sprintf(R"("config":{"prompt":%q})", Ref("x")))},
        {Edge("e1", "t", "text", "img", "prompt"), Edge("e2", "ref", kind, "img", "references")}));
    // Relies on schemaVersion being the first member of the JSON that Flow writes; only the digit
    // changes, from 2 to 1.
    return flow.replace(0, std::string(R"({"schemaVersion":2)").size(), R"({"schemaVersion":1)");
  };

  Entry ok{.id = "acme/flow/make",
           .pack_id = "acme",
           .kind = "flow",
           .slug = "make",
           .body = with_constant("image")};
  PLUVO_ASSERT_OK(service_->ValidateFlowEntryWrite(ctx_, &ok));
  Result<workflow::FlowDefinition> stored = workflow::ParseFlowDefinition(ok.body);
  PLUVO_ASSERT_OK(stored);
  // The uploaded image makes the check raise the version from 1 to 2.
  EXPECT_EQ(stored->schema_version, 2);
  // The stored body keeps the reference, although the check itself expanded it to style on the
  // way.
  EXPECT_EQ((*stored->private_graph.nodes)[2].config->prompt, Ref("x"));

  struct Case {
    std::string name;
    Entry entry;
    std::string want;
  } cases[] = {
      {"prompt of another pack",
       Entry{.pack_id = "acme",
             .kind = "flow",
             .slug = "s",
             .name = " Named ",
             .body = FlowWithPrompt(Ref("y"))},
       "工作流「Named」无法保存：节点 \"img\"：prompt pack entry not found: 工作流引用的提示词 "
       "\"y\" "
       "不在当前技能包中或已删除"},
      {"resource not stored",
       Entry{.pack_id = "shop", .kind = "flow", .slug = "s", .body = with_constant("image")},
       "工作流「s」无法保存：节点 ref: invalid prompt pack: 技能包素材缺失，请重新上传（" + id +
           "）"},
  };
  for (Case& c : cases) {
    Error err = service_->ValidateFlowEntryWrite(ctx_, &c.entry);
    ASSERT_TRUE(err) << c.name;
    // In the first case the cause is an entry that wasn't found, yet ErrInvalidPack has to match
    // as well.
    EXPECT_TRUE(Is(err, ErrInvalidPack())) << c.name;
    ASSERT_NE(As<FlowSaveValidationError>(err), nullptr) << c.name;
    // The message names the flow by its trimmed name in the first case and by its slug in the
    // second, which has neither title nor name.
    EXPECT_EQ(err.Message(), c.want) << c.name;
  }

  // The save graph only joins images to images; a constant of another kind than its file
  // is refused by the resource listing itself.
  Entry video{
      .pack_id = "acme",
      .kind = "flow",
      .slug = "v",
      .title = "T",
      .body = Flow(Graph({Node("in", "image"), Node("c", "video",
                                                    Sprintf(R"("definition":{"role":"constant"},)"
                                                            R"("value":{"resourceId":%q})",
                                                            id))},
                         {}))};
  // The id belongs to a stored image, so the read succeeds and it is the mismatch with the video
  // node that fails. The entry's title, T, is the first choice for the name in the message.
  Result<std::vector<archive::ResourceFile>> files = service_->EntryResources("acme", video);
  ASSERT_FALSE(files.ok());
  EXPECT_EQ(files.error().Message(), "工作流「T」无法保存：节点 c 的素材类型不匹配");
}

}  // namespace
}  // namespace pluvo::service::promptpacks
