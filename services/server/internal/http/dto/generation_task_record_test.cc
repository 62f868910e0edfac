/*
 * Pins the JSON of a task as clients receive it. A task with all its fields filled and a nearly
 * empty one are turned into the wire type, marshalled and compared as whole strings, so an extra
 * key, a lost key or a changed order fails. A last test checks that the conversion itself leaves
 * the record's contents equal.
 */
#include "services/server/internal/http/dto/generation_task_record.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "packages/base/json.h"
#include "packages/base/testing/status_matchers.h"

namespace pluvo::http::dto {
namespace {

namespace gt = domain::generationrecords;

// A stored task with every field set to a value of its own, the server-only ones included.
gt::GenerationTaskRecord DistinctTask() {
  // Neighbouring values differ so that swapped fields show: the token counts run from 11 to 15,
  // and the timestamps differ in their seconds, 05 to 08.
  gt::GenerationTaskRecord task{
      .owner_account_id = "account-secret",
      .id = "task-1",
      .batch_id = "batch-1",
      .batch_item_id = "item-1",
      .batch_index = 7,
      .provider_task_id = "ptask-1",
      .conversation_id = "conv-1",
      .project_id = "proj-1",
      .document_id = "doc-1",
      .section_id = "sec-1",
      .source_section_version_id = "secver-1",
      .capability_id = "cap-1",
      .resource_type = "prop",
      .skip_default_selection = true,
      .kind = "image",
      .route_id = "route-1",
      .family_id = "family-1",
      .version_id = "version-1",
      .provider = "prov-1",
      .model = "model-1",
      .prompt = "prompt-1",
      .source_refs = json::Value(
          nlohmann::ordered_json::array({{{"packageId", "pack-1"}, {"releaseId", "rel-1"}}})),
      .asset_title = "title-1",
      .reference_urls = {"https://example.com/u.png"},
      .reference_asset_ids = {"ref-asset-1"},
      .status = "completed",
      .message = "status text",
      .text = "generated text",
      .assets = {{.asset_id = "asset-1", .kind = "image", .slot_index = 2}},
      .deleted_asset_slots = {0, 1},
      .usage = {.input_tokens = 11,
                .output_tokens = 12,
                .total_tokens = 13,
                .reasoning_tokens = 14,
                .cached_tokens = 15},
      .error = "error text",
      .error_code = "code-1",
      .error_type = "type-1",
      .retryable = true,
      .created_at = "2026-01-02T03:04:05Z",
      .updated_at = "2026-01-02T03:04:06Z",
      .duration_ms = 1234,
      .attempts = {{.id = "attempt-1",
                    .task_id = "task-1",
                    .action = "submit",
                    .status = "failed",
                    .created_at = "2026-01-02T03:04:07Z"}},
      .retry_count = 3,
      .last_attempt_at = "2026-01-02T03:04:08Z",
  };
  // The entries go in as seed then frame, and frame holds w before h. The expected JSON has frame
  // before seed and h before w, so the test also proves that keys inside params are sorted at both
  // levels.
  task.params["seed"] = json::Value(nlohmann::ordered_json(42));
  task.params["frame"] = json::Value(nlohmann::ordered_json({{"w", 16}, {"h", 9}}));
  return task;
}

// Runs the same two steps as a handler would: conversion, then marshalling. A failed marshal is
// recorded with its message and yields an empty string, which avoids reading a missing value and
// then fails the caller's comparison too.
std::string WireJSON(const gt::GenerationTaskRecord& task) {
  Result<std::string> body = json::MarshalChecked(GenerationTaskRecordFromDomain(task));
  EXPECT_TRUE(body.ok()) << body.error().Message();
  return body.ok() ? *body : "";
}

// The task sets owner_account_id and skip_default_selection, and neither appears in the expected
// string. Since the whole string is compared, adding either to the record's JSON fields would
// break this test.
TEST(GenerationTaskRecordTest, EveryFieldIsCopiedUnderItsKeyInTheWireOrder) {
  EXPECT_EQ(
      WireJSON(DistinctTask()),
      R"({"id":"task-1","batchId":"batch-1","batchItemId":"item-1","batchIndex":7,)"
      R"("providerTaskId":"ptask-1","sessionId":"conv-1","projectId":"proj-1",)"
      R"("documentId":"doc-1","sectionId":"sec-1","sectionVersionId":"secver-1",)"
      R"("capabilityId":"cap-1","resourceType":"prop","kind":"image","routeId":"route-1",)"
      R"("familyId":"family-1","versionId":"version-1","provider":"prov-1","model":"model-1",)"
      R"("prompt":"prompt-1","sourceRefs":[{"packageId":"pack-1","releaseId":"rel-1"}],)"
      R"("assetTitle":"title-1","referenceUrls":["https://example.com/u.png"],)"
      R"("referenceAssetIds":["ref-asset-1"],"params":{"frame":{"h":9,"w":16},"seed":42},)"
      R"("status":"completed","message":"status text","text":"generated text",)"
      R"("assets":[{"assetId":"asset-1","kind":"image","slotIndex":2}],)"
      R"("deletedAssetSlots":[0,1],)"
      R"("usage":{"inputTokens":11,"outputTokens":12,"totalTokens":13,"reasoningTokens":14,)"
      R"("cachedTokens":15},"error":"error text","errorCode":"code-1","errorType":"type-1",)"
      R"("retryable":true,"createdAt":"2026-01-02T03:04:05Z","updatedAt":"2026-01-02T03:04:06Z",)"
      R"("durationMs":1234,"attempts":[{"id":"attempt-1","taskId":"task-1","action":"submit",)"
      R"("status":"failed","createdAt":"2026-01-02T03:04:07Z"}],"retryCount":3,)"
      R"("lastAttemptAt":"2026-01-02T03:04:08Z"})");
}

// Covers the three ways an empty field can end up: written as it is, written as null, or left out.
TEST(GenerationTaskRecordTest, EmptyValuesAreLeftOutOrWrittenAsNull) {
  // How the store reads back a fresh task: no source references is an empty list.
  gt::GenerationTaskRecord task{.owner_account_id = "account-secret",
                                .skip_default_selection = true,
                                .source_refs = json::Value(nlohmann::ordered_json::array())};
  // Zero is not treated alike everywhere. The batch index is left out at 0, while retryCount and
  // the token counts are written as 0. Lists differ as well: assets becomes null, but
  // deletedAssetSlots and attempts vanish.
  EXPECT_EQ(WireJSON(task),
            R"({"id":"","kind":"","routeId":"","familyId":"","versionId":"","provider":"",)"
            R"("model":"","prompt":"","referenceUrls":null,"referenceAssetIds":null,)"
            R"("params":null,"status":"","message":"","assets":null,)"
            R"("usage":{"inputTokens":0,"outputTokens":0,"totalTokens":0,"reasoningTokens":0,)"
            R"("cachedTokens":0},"createdAt":"","updatedAt":"","retryCount":0})");
  // A default Value is null rather than an empty array. The writer handles the two on separate
  // paths, so both need a check that the key is absent.
  task.source_refs = json::Value();
  EXPECT_EQ(WireJSON(task).find("sourceRefs"), std::string::npos);
}

// Compares the wrapped record with its source through the record's own equality, which can also
// notice a change in fields that never reach the JSON.
TEST(GenerationTaskRecordTest, TheStoredRecordIsNotChanged) {
  const gt::GenerationTaskRecord task = DistinctTask();
  const GenerationTaskRecord wire = GenerationTaskRecordFromDomain(task);
  EXPECT_EQ(wire.task, task);
}

}  // namespace
}  // namespace pluvo::http::dto
