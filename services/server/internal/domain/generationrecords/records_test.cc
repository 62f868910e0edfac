/*
 * Checks the record rules, the error kinds and the exact JSON text of the generation records. The
 * rule tests call the functions directly with matching, foreign and wrongly typed values. The JSON
 * tests marshal a record and search the body for fragments, so they pin key names, key order and
 * which empty values are written without fixing the whole body. Each test builds its own records
 * and shares no state with the others.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "packages/base/format.h"
#include "packages/base/json.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/generationrecords/catalog_bodies.h"
#include "services/server/internal/domain/generationrecords/errors.h"
#include "services/server/internal/domain/generationrecords/message_records.h"
#include "services/server/internal/domain/generationrecords/record_rules.h"
#include "services/server/internal/domain/generationrecords/task_records.h"

namespace pluvo::domain::generationrecords {
namespace {

// Takes a JSON value and not a string, so that a test can also store an execution id of the wrong
// type.
GenerationTaskRecord TaskWithExecution(const std::string& id, const nlohmann::ordered_json& value) {
  GenerationTaskRecord task;
  task.id = id;
  task.params[std::string(kParamPluginExecution)] = value;
  return task;
}

TEST(GenerationRecordRulesTest, ExecutionIDsBelongToTheirTask) {
  // The SHA-256 digest of "abc" begins with the bytes ba 78 16 bf 8f 01 cf ea, which become the 16
  // hex digits between the dashes.
  EXPECT_EQ(ExecutionPrefix("abc"), "gpx-ba7816bf8f01cfea-");
  const std::string id = "gpx-ba7816bf8f01cfea-7";
  EXPECT_EQ(ExecutionID(TaskWithExecution("abc", id)), id);
  EXPECT_EQ(ExecutionID(TaskWithExecution("abd", id)), "");  // copied from another task
  // A number under the execution key counts as no id and must not throw.
  EXPECT_EQ(ExecutionID(TaskWithExecution("abc", 7)), "");
  EXPECT_EQ(ExecutionID(GenerationTaskRecord{.id = "abc"}), "");
}

TEST(GenerationRecordRulesTest, ResourceTypesAndTextParams) {
  // Surrounding white space, including a newline, is trimmed before the comparison, which is exact
  // and case-sensitive: " scene " matches but "Scene" does not.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" scene ", "scene"},           {"Scene", ""}, {"prop", "prop"}, {"character", "character"},
      {"storyboard\n", "storyboard"}, {"video", ""}, {"", ""}};
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(SelectedResourceType(text), want) << text;
  }
  EXPECT_EQ(ResourceTypeForRequest(GenerationMessageRequest{.resource_type = " prop"}), "prop");

  GenerationParams params;
  params["title"] = nlohmann::ordered_json("  Hero  ");
  params["count"] = nlohmann::ordered_json(3);
  EXPECT_EQ(StringFromGenerationParam(params, "title"), "Hero");
  // The number 3 is not turned into the text "3"; a value that is not a string reads like a
  // missing one.
  EXPECT_EQ(StringFromGenerationParam(params, "count"), "");
  EXPECT_EQ(StringFromGenerationParam(params, "missing"), "");
  EXPECT_EQ(StringFromGenerationParam({}, "title"), "");
}

TEST(GenerationErrorTest, TheOutermostKindWins) {
  // Wrapping "no error" stays "no error", so a caller can wrap a result without testing it first.
  PLUVO_EXPECT_OK(WrapError(kErrorKindTimeout, Error()));
  const Error cause("route gone");
  const Error inner = WrapError(kErrorKindNotFound, cause);
  // The chain is conflict, then "retrying", then not_found, then the cause. The search for a kind
  // starts at the outside and passes through Errorf layers that have none.
  const Error outer = WrapError(kErrorKindConflict, Errorf("retrying: %w", inner));
  EXPECT_EQ(ErrorKindOf(outer), "conflict");
  EXPECT_EQ(ErrorKindOf(Errorf("loading: %w", inner)), "not_found");
  // An error without a kind and no error at all both give "internal", so the kind alone does not
  // show that something failed.
  EXPECT_EQ(ErrorKindOf(cause), "internal");
  EXPECT_EQ(ErrorKindOf(Error()), "internal");
  // The classification adds no text and hides no cause.
  EXPECT_EQ(outer.Message(), "retrying: route gone");
  EXPECT_TRUE(Is(outer, cause));
}

TEST(GenerationRecordRulesTest, DecodesStoredColumns) {
  std::map<std::string, json::Value> params;
  // Blank text is decoded as null and succeeds, leaving the map empty.
  PLUVO_EXPECT_OK(DecodeGenerationJSON(" \n\t", &params));
  EXPECT_TRUE(params.empty());
  // Only the prefix is compared below, because the rest of the message is the decoder's own
  // wording.
  Error broken = DecodeGenerationJSON("{", &params);
  ASSERT_TRUE(broken);
  EXPECT_TRUE(broken.Message().starts_with("decoding generation task json: ")) << broken.Message();

  std::vector<ContentSourceRef> refs;
  // A key written by a newer build does not make the stored record unreadable.
  PLUVO_ASSERT_OK(
      DecodeGenerationJSON(R"([{"packageId":"p","releaseId":"r","channel":"beta"}])", &refs));
  EXPECT_EQ(refs, (std::vector<ContentSourceRef>{{"p", "r"}}));
  std::map<std::string, std::string> texts;
  // An Error is true when it holds a failure, so this expects the second object to be refused
  // although each object is valid alone.
  EXPECT_TRUE(DecodeGenerationJSON(R"({"a":"x"} {"b":"y"})", &texts));  // trailing data
  std::map<std::string, std::map<std::string, json::Value>> nested;
  PLUVO_ASSERT_OK(DecodeGenerationJSON(R"({"route":{"size":"1k"}})", &nested));
  EXPECT_EQ(nested["route"]["size"].get(), "1k");
}

TEST(GenerationRecordsJsonTest, TaskRecordKeepsServerFieldsOut) {
  GenerationTaskRecord task{.owner_account_id = "acct-1",
                            .id = "t1",
                            .conversation_id = "c1",
                            .skip_default_selection = true,
                            .kind = "image",
                            .route_id = "r",
                            .status = "completed"};
  task.assets.push_back({.kind = "image", .url = "https://example.com/a.png"});
  task.params["b"] = nlohmann::ordered_json(1);
  // Both levels are filled out of order, b before a and z before y; the expected body below has
  // them sorted at both levels.
  task.params["a"] = nlohmann::ordered_json({{"z", 1}, {"y", 2}});
  Result<std::string> marshalled = json::MarshalChecked(task);
  PLUVO_ASSERT_OK(marshalled);
  const std::string& body = *marshalled;
  EXPECT_EQ(body.find("acct-1"), std::string::npos);
  EXPECT_EQ(body.find("skipDefaultSelection"), std::string::npos);
  EXPECT_NE(body.find(R"("sessionId":"c1")"), std::string::npos);
  EXPECT_NE(body.find(R"("params":{"a":{"y":2,"z":1},"b":1})"), std::string::npos);
  // The slot index is written even for the first slot.
  EXPECT_NE(
      body.find(R"("assets":[{"kind":"image","url":"https://example.com/a.png","slotIndex":0}])"),
      std::string::npos);
  // Zero token counts are written too. The fragment ends at the comma, so it does not pin the
  // usage keys that follow.
  EXPECT_NE(body.find(R"("usage":{"inputTokens":0,"outputTokens":0,"totalTokens":0,)"),
            std::string::npos);
  // These fields were left unset and must be missing from the body altogether, not written as
  // empty or zero.
  for (const char* absent : {"batchId", "sourceRefs", "durationMs", "attempts", "retryable"}) {
    EXPECT_EQ(body.find(absent), std::string::npos) << absent;
  }
}

TEST(GenerationRecordsJsonTest, MessageRequestsDecodeWithoutServerFields) {
  GenerationMessageRequest request;
  PLUVO_ASSERT_OK(json::UnmarshalComplete(
      R"({"kind":"text","sessionId":"c1","routeId":"r","prompt":"hi","referenceUrls":[],)"
      R"("referenceAssetIds":[],"params":{},"textContext":{"currentContent":"x"}})",
      &request));
  EXPECT_EQ(request.conversation_id, "c1");
  ASSERT_TRUE(request.text_context.has_value());
  EXPECT_EQ(request.text_context->current_content, "x");
  // What the server fills while resolving cannot come from the client.
  GenerationMessageRequest refused;
  // The request is decoded strictly: "scopeId" is not among its JSON fields, so the whole body is
  // refused instead of the key being ignored. Stored columns are more lenient.
  EXPECT_TRUE(json::UnmarshalComplete(R"({"routeId":"r","scopeId":"other"})", &refused));

  // The checks below search for the values and not the key names, so a leak under any key would be
  // found.
  request.batch_id = "b1";
  request.resolved_system_instruction = "secret system text";
  Result<std::string> marshalled = json::MarshalChecked(request);
  PLUVO_ASSERT_OK(marshalled);
  const std::string& body = *marshalled;
  EXPECT_EQ(body.find("b1"), std::string::npos);
  EXPECT_EQ(body.find("secret system text"), std::string::npos);
  // The client sent no model, yet "model" is written as empty text because its field has no
  // kOmitEmpty.
  EXPECT_NE(body.find(R"("model":"","prompt":"hi")"), std::string::npos);
}

TEST(GenerationRecordsJsonTest, QueueGroupsWriteTheirKeyAndNullLimit) {
  // The id is a JSON array of the three parts, so empty parts keep their place and a quote inside
  // a part is escaped. Different parts therefore cannot run together into the same id.
  EXPECT_EQ(QueueGroupID("p", "", "r\"1"), R"(["p","","r\"1"])");
  GenerationQueueGroup group{
      .id = QueueGroupID("p", "", ""), .plugin_id = "p", .limit_mode = "unlimited"};
  Result<std::string> marshalled = json::MarshalChecked(group);
  PLUVO_ASSERT_OK(marshalled);
  const std::string& body = *marshalled;
  EXPECT_NE(body.find(R"("credentialIds":[])"), std::string::npos);
  // An unset limit is written as null and not dropped, unlike the absent keys checked below.
  EXPECT_NE(body.find(R"("maxConcurrent":null)"), std::string::npos);
  EXPECT_NE(body.find(R"("routes":[])"), std::string::npos);
  // The closing quote after rateLimit limits the search to a key ending there, so a longer key
  // with the same beginning would not fail the test.
  for (const char* absent : {"routeId", "targetId", "rateLimit\"", "referenceUrl"}) {
    EXPECT_EQ(body.find(absent), std::string::npos) << absent;
  }
  group.limit_mode = "limited";
  group.max_concurrent = 4;
  EXPECT_NE(json::MarshalChecked(group)->find(R"("maxConcurrent":4)"), std::string::npos);
}

}  // namespace
}  // namespace pluvo::domain::generationrecords
