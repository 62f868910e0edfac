/*
 * Checks the conversions between message turns and task records on plain values, with no store or
 * coordinator set up. Small builders supply a route and a bare turn, and each test fills in just
 * the fields its rule depends on. Rules with several outcomes run as tables whose case name or
 * inputs are traced on failure. Many inputs carry stray spaces on purpose, to tell fields that are
 * trimmed from fields that are kept as sent.
 */
#include "services/server/internal/service/generation/execution/message.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "services/server/internal/domain/generationrecords/record_rules.h"

namespace pluvo::service::generation::execution {
namespace {

namespace dg = domain::generationrecords;

// The route's model is "route-model", unlike any model a test requests, so a record that took the
// route's model would be noticed.
generationengine::ModelRoute Route(const std::string& kind, bool async = false) {
  generationengine::ModelRoute route;
  route.id = "route-" + kind;
  route.family_id = "family";
  route.version_id = "v1";
  route.kind = kind;
  route.provider = "provider";
  route.model = "route-model";
  route.async = async;
  return route;
}

// Everything but id, role and status keeps its default, so a test that needs assets, a message or
// an error sets them itself.
dg::GenerationMessageResponse Turn(const std::string& id, const std::string& status) {
  dg::GenerationMessageResponse turn;
  turn.id = id;
  turn.role = "assistant";
  turn.status = status;
  return turn;
}

// "<absent>" stands for a missing key as well as a value that is not a string, which keeps both
// distinct from a stored empty string.
std::string ParamText(const tasks::GenerationParams& params, std::string_view key) {
  auto it = params.find(std::string(key));
  if (it == params.end() || !it->second.get().is_string()) return "<absent>";
  return it->second.get().get<std::string>();
}

// Covers the plain copy in one pass: the request's fields, the route's identity, the turn's
// output, and the fields that must remain empty.
TEST(TaskFromMessageTest, CopiesTheRequestTheRouteAndTheFirstTurn) {
  dg::GenerationMessageRequest request;
  request.batch_id = " batch ";
  request.batch_index = 3;
  request.conversation_id = " conv-1 ";
  // No project id is set, so the expected "p1" can only come from this scope.
  request.scope_id = "project-p1";
  // The request's own document id stays empty, which forces the fallback to the context; the
  // padding shows that the fallback is trimmed too.
  request.document_context = dg::GenerationDocumentContext{.document_id = " doc-1 "};
  request.section_id = " s1 ";
  request.resource_type = "scene";
  request.skip_default_selection = true;
  request.model = " chosen ";
  request.prompt = " a cat ";
  // One real entry among blanks: trimming gives "a", "" and "", and the blanks are dropped,
  // leaving a single URL.
  request.reference_urls = {" a ", "", "   "};
  request.reference_asset_ids = {"asset-1 "};
  request.source_refs = {{.package_id = "pack", .release_id = "r1"}};
  request.params["size"] = json::Value(nlohmann::ordered_json("1024"));

  dg::GenerationMessageResponse turn = Turn("task-1", "queued");
  turn.message = "queued";
  GenerationTaskRecord task = TaskFromMessage(request, Route("image"), turn);

  EXPECT_EQ(task.id, "task-1");
  EXPECT_EQ(task.batch_id, "batch");
  EXPECT_EQ(task.batch_index, 3);
  EXPECT_EQ(task.conversation_id, " conv-1 ") << "kept as sent";
  EXPECT_EQ(task.project_id, "p1") << "from the scope";
  EXPECT_EQ(task.document_id, "doc-1") << "from the document context";
  EXPECT_EQ(task.section_id, "s1");
  EXPECT_EQ(task.capability_id, "image.generate");
  EXPECT_EQ(task.resource_type, "scene");
  EXPECT_TRUE(task.skip_default_selection);
  EXPECT_EQ(task.kind, "image");
  EXPECT_EQ(task.route_id, "route-image");
  EXPECT_EQ(task.family_id, "family");
  EXPECT_EQ(task.version_id, "v1");
  EXPECT_EQ(task.provider, "provider");
  EXPECT_EQ(task.model, " chosen ");
  EXPECT_EQ(task.prompt, " a cat ");
  EXPECT_EQ(task.reference_urls, std::vector<std::string>{"a"});
  EXPECT_EQ(task.reference_asset_ids, std::vector<std::string>{"asset-1"});
  // Compares the dumped text, so the key order counts as well as the values.
  EXPECT_EQ(task.source_refs.get().dump(), R"([{"packageId":"pack","releaseId":"r1"}])");
  EXPECT_EQ(task.status, "queued");
  EXPECT_EQ(task.message, "queued");
  EXPECT_EQ(ParamText(task.params, "size"), "1024");
  EXPECT_TRUE(task.owner_account_id.empty());
  EXPECT_TRUE(task.created_at.empty());
  EXPECT_TRUE(task.asset_title.empty());
  EXPECT_TRUE(task.provider_task_id.empty()) << "not an asynchronous video route";
}

TEST(TaskFromMessageTest, TheAssetTitleTitlesUntitledAssetsAndGoesIntoTheParams) {
  struct Case {
    // param is the title expected under the reserved key, and titled lists the asset titles
    // expected afterwards, in the same order as asset_titles.
    const char* name;
    std::string request_title;
    std::vector<std::string> asset_titles;
    std::string param;
    std::vector<std::string> titled;
  } cases[] = {
      {"request title", " Hero ", {"", "named"}, "Hero", {"Hero", "named"}},
      {"first titled asset", "  ", {" ", " Dawn ", "Dusk"}, "Dawn", {"Dawn", " Dawn ", "Dusk"}},
      {"none", "", {"", ""}, "<absent>", {"", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dg::GenerationMessageRequest request;
    request.asset_title = c.request_title;
    // An unrelated param makes the size check at the end meaningful: 1 when no title is added, 2
    // when one is.
    request.params["seed"] = json::Value(nlohmann::ordered_json(7));
    dg::GenerationMessageResponse turn = Turn("t1", "completed");
    for (const std::string& title : c.asset_titles) {
      turn.assets.push_back({.kind = "image", .title = title, .url = "https://x/a.png"});
    }
    GenerationTaskRecord task = TaskFromMessage(request, Route("image"), turn);
    // In the second case the param is "Dawn", trimmed, and the blank first asset takes it, while
    // the asset that supplied it keeps " Dawn " with its spaces.
    EXPECT_EQ(ParamText(task.params, dg::kParamAssetTitle), c.param);
    // Stops the test on a length mismatch, since the loop below indexes both lists.
    ASSERT_EQ(task.assets.size(), c.titled.size());
    for (size_t i = 0; i < c.titled.size(); ++i) EXPECT_EQ(task.assets[i].title, c.titled[i]);
    EXPECT_EQ(task.params.size(), c.param == "<absent>" ? 1u : 2u);
  }
}

TEST(TaskFromMessageTest, ReservedParamsRecordTheRequestsLayersBindingsAndReferenceItems) {
  dg::GenerationMessageRequest request;
  request.text_purpose = "script";
  request.resolved_text_context = "## 当前内容\n\nx";
  request.reference_bindings = {{.document_id = "doc-1", .asset_id = "asset-1"}};
  // One item has only an asset id and the other only a URL, so the expected text also shows that
  // empty fields are left out rather than written as "".
  request.reference_items = {{.asset_id = "asset-1"}, {.url = "https://x/b.png"}};
  GenerationTaskRecord task = TaskFromMessage(request, Route("text"), Turn("t1", "queued"));
  EXPECT_EQ(ParamText(task.params, dg::kParamTextPurpose), "script");
  EXPECT_EQ(ParamText(task.params, dg::kParamTextContext), "## 当前内容\n\nx");
  // Only the presence of the bindings is checked here, not their stored shape.
  ASSERT_TRUE(task.params.contains(std::string(dg::kParamReferenceBindings)));
  EXPECT_EQ(task.params.at(std::string(dg::kParamReferenceItems)).get().dump(),
            R"([{"assetId":"asset-1"},{"url":"https://x/b.png"}])");
  EXPECT_TRUE(request.params.empty()) << "the caller's params are never changed";
}

// The table covers the error text; the three checks after it cover when a first turn's id counts
// as a provider task id.
TEST(TaskFromMessageTest, ErrorTextAndProviderTaskIdOfTheFirstTurn) {
  struct Case {
    const char* name;
    std::string status, error, message;
    std::string want;
  } cases[] = {
      {"own error", "failed", " boom ", "msg", "boom"},
      {"failed, message", "failed", "", " bad input ", "bad input"},
      {"failed, nothing", "failed", "", " ", "生成请求失败。"},
      {"status compared exactly", "FAILED", "", "", ""},
      {"not failed", "queued", "", "msg", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dg::GenerationMessageResponse turn = Turn("t1", c.status);
    turn.error = c.error;
    turn.message = c.message;
    EXPECT_EQ(TaskFromMessage({}, Route("image"), turn).error, c.want);
  }
  // All three conditions hold: video kind, asynchronous route and a colon in the id. The next two
  // checks remove the colon and then the asynchronous flag, and each gives "".
  EXPECT_EQ(TaskFromMessage({}, Route("video", true), Turn("prov:123", "queued")).provider_task_id,
            "prov:123");
  EXPECT_EQ(TaskFromMessage({}, Route("video", true), Turn("prov123", "queued")).provider_task_id,
            "");
  EXPECT_EQ(TaskFromMessage({}, Route("video", false), Turn("prov:1", "queued")).provider_task_id,
            "");
}

// A given id is trimmed and wins over the kind, while a blank one counts as not given. "Image" and
// "3d" show that an unmatched kind yields "" and no default.
TEST(CapabilityIDForRequestTest, GivenIdElseTheRouteKindComparedExactly) {
  struct Case {
    std::string given, kind, want;
  } cases[] = {
      {" custom.cap ", "image", "custom.cap"},
      {"", "image", "image.generate"},
      {"", "video", "video.generate"},
      {"", "audio", "audio.generate"},
      {"  ", "text", "text.generate"},
      {"", "Image", ""},
      {"", "3d", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given + "/" + c.kind);
    EXPECT_EQ(CapabilityIDForRequest(c.given, Route(c.kind)), c.want);
  }
}

// Starts from a record with an old error, code and retryable flag, so it is visible which of them
// each kind of turn keeps, replaces or clears.
TEST(TaskWithMessageTest, FoldsATurnAndClearsErrorsOfActiveOrCompletedTurns) {
  GenerationTaskRecord task;
  task.id = "t1";
  task.kind = "image";
  task.status = "running";
  task.error = "old error";
  task.error_code = "old_code";
  task.retryable = true;

  dg::GenerationMessageResponse failed = Turn("t1", "failed");
  failed.message = "provider said no";
  failed.error = "quota";
  // The task is passed as a copy, so the running turn further down folds into the same starting
  // record and not into this result.
  GenerationTaskRecord out = TaskWithMessage(task, failed);
  EXPECT_EQ(out.status, "failed");
  EXPECT_EQ(out.error, "quota");
  EXPECT_EQ(out.error_code, "old_code") << "an empty code in the turn keeps the stored one";
  EXPECT_FALSE(out.retryable);

  // The capital letter checks that the active status is recognised regardless of this spelling,
  // and the error set below must be dropped with the stored ones.
  dg::GenerationMessageResponse running = Turn("t1", "Running");
  running.message = "half way";
  running.error = "ignored";
  out = TaskWithMessage(task, running);
  EXPECT_EQ(out.message, "half way");
  EXPECT_EQ(out.error, "");
  EXPECT_EQ(out.error_code, "");
  EXPECT_FALSE(out.retryable);

  GenerationTaskRecord unnamed;
  unnamed.kind = "video";
  // With no id of its own the task adopts "prov:9", which then equals the turn id and is refused
  // as a provider id. Once the task is named "t2", the same turn supplies it.
  out = TaskWithMessage(unnamed, Turn("prov:9", "running"));
  EXPECT_EQ(out.id, "prov:9");
  EXPECT_EQ(out.provider_task_id, "") << "the task's own id is never its provider task id";
  unnamed.id = "t2";
  EXPECT_EQ(TaskWithMessage(unnamed, Turn("prov:9", "running")).provider_task_id, "prov:9");
}

// The same failed turn is folded each time; only the task's deleted slots differ, and they alone
// decide between partial success and failure.
TEST(TaskWithMessageTest, AFailedTurnWithStoredAssetsIsAPartialSuccess) {
  struct Case {
    const char* name;
    std::vector<int64_t> deleted;
    std::string status, message;
  } cases[] = {
      {"two stored", {}, "completed", "部分成功：已生成 2 张，其余失败。rest failed"},
      {"both deleted", {0, 1}, "failed", " rest failed "},
      {"negative slots ignored", {-1}, "completed", "部分成功：已生成 2 张，其余失败。rest failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GenerationTaskRecord task;
    task.id = "t1";
    task.kind = "image";
    task.deleted_asset_slots = c.deleted;
    dg::GenerationMessageResponse turn = Turn("t1", "failed");
    turn.message = " rest failed ";
    turn.error = "one failed";
    // Slot 0 counts by its asset id and slot 1 by its inline data, while slot 2 has a blank URL
    // and never counts. That gives 2 stored, or 0 once slots 0 and 1 are deleted.
    turn.assets = {{.asset_id = "a0", .kind = "image", .slot_index = 0},
                   {.kind = "image", .base64 = "AAAA", .slot_index = 1},
                   {.kind = "image", .url = " ", .slot_index = 2}};
    GenerationTaskRecord out = TaskWithMessage(task, turn);
    EXPECT_EQ(out.status, c.status);
    // The message is trimmed only when the partial-success text is put before it; a plain failure
    // keeps " rest failed " as sent.
    EXPECT_EQ(out.message, c.message);
    // The error survives in every case, including those whose status becomes "completed".
    EXPECT_EQ(out.error, "one failed");
  }
}

// The fields hold different values, so a mix-up between them would show in the checks.
TEST(TaskMessageViewTest, IsTheTaskAsAnAssistantTurn) {
  GenerationTaskRecord task;
  task.id = "t1";
  task.status = "failed";
  task.message = "no";
  task.text = "partial";
  task.assets = {{.asset_id = "a1", .kind = "image", .slot_index = 4}};
  task.usage.total_tokens = 9;
  task.error = "e";
  task.error_code = "c";
  task.error_type = "t";
  task.retryable = true;
  dg::GenerationMessageResponse view = TaskMessageView(task);
  EXPECT_EQ(view.id, "t1");
  EXPECT_EQ(view.role, "assistant");
  EXPECT_EQ(view.status, "failed");
  EXPECT_EQ(view.text, "partial");
  ASSERT_EQ(view.assets.size(), 1u);
  // Slot 4 differs from the asset's position 0, so the index must come from the record and not
  // from counting.
  EXPECT_EQ(view.assets[0].slot_index, 4);
  EXPECT_EQ(view.usage.total_tokens, 9);
  EXPECT_EQ(view.error_code, "c");
  EXPECT_TRUE(view.retryable);
}

}  // namespace
}  // namespace pluvo::service::generation::execution
