/*
 * Checks the exact JSON text of the conversation, preference and task listings. Each test fills a
 * record, marshals it and compares the whole string, so a renamed key, a changed order, an extra
 * member or a missing one all fail. The records are built in memory, with no database or server
 * involved.
 */
#include "services/server/internal/http/dto/generation_listings.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "packages/base/json.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/generationrecords/conversation_bodies.h"
#include "services/server/internal/domain/generationrecords/preference_bodies.h"

namespace pluvo::http::dto {
namespace {

namespace dg = domain::generationrecords;

TEST(GenerationListingsTest, ConversationsShowTheirFieldsButNotOwnerOrDefault) {
  // The owner and the default flag get values that would be noticed, so either one leaking into
  // the answer would break the exact comparison.
  const dg::GenerationConversationRecord stored{.owner_account_id = "account-secret",
                                                .id = "conv-1",
                                                .scope_id = "scope-1",
                                                .kind = "video",
                                                .title = "title-1",
                                                .is_default = true,
                                                .task_count = 5,
                                                .latest_prompt = "prompt-1",
                                                .created_at = "2026-01-02T03:04:05Z",
                                                .updated_at = "2026-01-02T03:04:06Z"};
  dg::GenerationConversationsResponse listing;
  listing.conversations.push_back(stored);
  // A copy that differs only in its empty prompt. The latestPrompt key must then disappear from
  // the second entry instead of being written as "".
  dg::GenerationConversationRecord quiet = stored;
  quiet.latest_prompt.clear();
  listing.conversations.push_back(quiet);
  // The record's id is written as "sessionId", and the list itself as "sessions".
  EXPECT_EQ(json::Marshal(listing),
            R"({"sessions":[{"sessionId":"conv-1","scopeId":"scope-1","kind":"video",)"
            R"("title":"title-1","taskCount":5,"latestPrompt":"prompt-1",)"
            R"("createdAt":"2026-01-02T03:04:05Z","updatedAt":"2026-01-02T03:04:06Z"},)"
            R"({"sessionId":"conv-1","scopeId":"scope-1","kind":"video","title":"title-1",)"
            R"("taskCount":5,"createdAt":"2026-01-02T03:04:05Z",)"
            R"("updatedAt":"2026-01-02T03:04:06Z"}]})");
}

TEST(GenerationListingsTest, PreferencesShowTheirChoicesButNotTheScope) {
  // The scope is filled in but must not be written. The three id maps use a different kind each
  // (image, video, audio), so mixing them up would show.
  dg::GenerationPreferenceRecord stored{.session_id = "studio",
                                        .scope_id = "scope-secret",
                                        .family_ids = {{"image", "family-1"}},
                                        .route_ids = {{"video", "route-1"}},
                                        .version_ids = {{"audio", "version-1"}},
                                        .style_preset_id = "style-1",
                                        .created_at = "2026-01-02T03:04:05Z",
                                        .updated_at = "2026-01-02T03:04:06Z"};
  // Route parameters are nested by route and then by name, and the value is free JSON, so "1k"
  // must come out as a plain string under "size".
  stored.route_params["route-1"]["size"] = json::Value(nlohmann::ordered_json("1k"));
  // This call returns a Result, which has to be checked before body is dereferenced.
  Result<std::string> body = json::MarshalChecked(stored);
  PLUVO_ASSERT_OK(body);
  EXPECT_EQ(*body, R"({"sessionId":"studio","familyIds":{"image":"family-1"},)"
                   R"("routeIds":{"video":"route-1"},"versionIds":{"audio":"version-1"},)"
                   R"("routeParams":{"route-1":{"size":"1k"}},"stylePresetId":"style-1",)"
                   R"("createdAt":"2026-01-02T03:04:05Z","updatedAt":"2026-01-02T03:04:06Z"})");

  // An empty record shows which keys are always written: the maps appear as {} and the session and
  // style ids as "", while the two timestamps are left out when empty.
  body = json::MarshalChecked(dg::GenerationPreferenceRecord{});
  PLUVO_ASSERT_OK(body);
  EXPECT_EQ(*body,
            R"({"sessionId":"","familyIds":{},"routeIds":{},"versionIds":{},"routeParams":{},)"
            R"("stylePresetId":""})");
}

TEST(GenerationListingsTest, TaskListingsWriteTheirKeysInOrder) {
  // The four counts differ, so two swapped members would show. They do not add up either (3 + 2 +
  // 1 is 6, not 4), since marshalling writes the counts as given and does not derive the total.
  Result<std::string> body = json::MarshalChecked(GenerationBatchTasksResponse{
      .id = "batch-1", .status = "running", .total = 4, .active = 3, .completed = 2, .failed = 1});
  PLUVO_ASSERT_OK(body);
  EXPECT_EQ(*body, R"({"id":"batch-1","status":"running","total":4,"active":3,"completed":2,)"
                   R"("failed":1,"tasks":[]})");
  // Without tasks the key is still written with an empty array, so a client can loop over it
  // without testing for null.
  body = json::MarshalChecked(GenerationTasksResponse{});
  PLUVO_ASSERT_OK(body);
  EXPECT_EQ(*body, R"({"tasks":[]})");
}

}  // namespace
}  // namespace pluvo::http::dto
