/*
 * Pins the JSON text that the generation record structs produce and accept. Each test fills a
 * struct, marshals it through BodyOf, then compares the whole text or searches it with Contains;
 * some also decode a short literal. What is checked comes from each struct's kJsonFields tuple:
 * which members appear, under which key, in which order, and whether an empty value is dropped.
 * Renaming a key, reordering a tuple or changing an omit flag can therefore break a test here
 * although the C++ still compiles.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packages/base/json.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/generationrecords/asset_bodies.h"
#include "services/server/internal/domain/generationrecords/batch_bodies.h"
#include "services/server/internal/domain/generationrecords/conversation_bodies.h"
#include "services/server/internal/domain/generationrecords/notification_bodies.h"
#include "services/server/internal/domain/generationrecords/preference_bodies.h"
#include "services/server/internal/domain/generationrecords/storyboard_bodies.h"

namespace pluvo::domain::generationrecords {
namespace {

// The check is non-fatal, so a value that fails to marshal records a failure and the test goes on
// with an empty text. That recorded failure matters for the negative checks, which would pass
// against an empty text.
template <typename T>
std::string BodyOf(const T& value) {
  Result<std::string> body = json::MarshalChecked(value);
  EXPECT_TRUE(body.ok()) << body.error().Message();
  return body.ok() ? *body : "";
}

// Matches raw text, so a part spanning several keys holds only while those keys stay adjacent, in
// order and without spaces.
bool Contains(const std::string& body, const std::string& part) {
  return body.find(part) != std::string::npos;
}

TEST(GenerationApiBodiesTest, ConversationsAreSessionsWithoutOwnerOrDefault) {
  GenerationConversationRecord conversation{.owner_account_id = "acct-1",
                                            .id = "c1",
                                            .scope_id = "studio",
                                            .kind = "image",
                                            .title = "Hero",
                                            .is_default = true};
  // The owner and the default flag are set above yet missing here. The zero task count and empty
  // times are written, while the empty latest prompt is left out.
  EXPECT_EQ(BodyOf(conversation),
            R"({"sessionId":"c1","scopeId":"studio","kind":"image","title":"Hero",)"
            R"("taskCount":0,"createdAt":"","updatedAt":""})");
  GenerationConversationsResponse list{.conversations = {conversation}};
  EXPECT_TRUE(Contains(BodyOf(list), R"({"sessions":[{"sessionId":"c1")"));
  // A client cannot claim the default flag or an owner.
  GenerationConversationRecord decoded;
  // No field maps the key "default", and decoding is expected to succeed all the same.
  EXPECT_TRUE(json::UnmarshalComplete(R"({"sessionId":"c1","default":true})", &decoded));
}

TEST(GenerationApiBodiesTest, SelectionLabelsAreNullInRecordsAndAbsentInUpdates) {
  SelectedGenerationAssetRecord selected{.id = "s1", .resource_type = ""};
  const std::string record = BodyOf(selected);
  EXPECT_TRUE(Contains(record, R"("label":null)")) << record;
  EXPECT_TRUE(Contains(record, R"("assetIndex":0,"resourceType":"","resourceId":"")")) << record;
  // An empty label is a value of its own: it is written as "", not as null.
  selected.label = "";
  EXPECT_TRUE(Contains(BodyOf(selected), R"("label":"")"));

  UpdateSelectedGenerationAssetRequest update;
  // Every field of the request is omitted when empty, so an untouched update has no keys at all.
  EXPECT_EQ(BodyOf(update), "{}");
  update.label = "";
  update.selected = false;
  update.asset_index = 0;
  // Present but empty is a change, so it is written.
  EXPECT_EQ(BodyOf(update), R"({"selected":false,"label":"","assetIndex":0})");
  UpdateSelectedGenerationAssetRequest decoded;
  PLUVO_ASSERT_OK(json::UnmarshalComplete(R"({"selected":true,"label":null})", &decoded));
  EXPECT_EQ(decoded.selected, true);
  // Null decodes to an absent label, the same state as leaving the key out.
  EXPECT_FALSE(decoded.label.has_value());
}

TEST(GenerationApiBodiesTest, BatchPreflightFailuresStayOnTheServer) {
  GenerationBatchRequest batch{.kind = "image"};
  batch.items.push_back({.id = "shot-1",
                         .request = {.kind = "image", .route_id = "r", .prompt = "a"},
                         .preflight_error = "route refused the size"});
  const std::string body = BodyOf(batch);
  // Both the message and the key name are searched for, so a renamed key cannot hide a leaked
  // value.
  EXPECT_FALSE(Contains(body, "route refused the size")) << body;
  EXPECT_FALSE(Contains(body, "preflight")) << body;
  EXPECT_TRUE(Contains(body, R"({"kind":"image","items":[{"id":"shot-1","request":{)")) << body;
  GenerationBatchRequest decoded;
  EXPECT_TRUE(json::UnmarshalComplete(
      R"({"items":[{"request":{"routeId":"r"},"preflightError":"x"}]})", &decoded));
}

TEST(GenerationApiBodiesTest, PreferencesWriteTheirScopeOnlyWhenStored) {
  UpdateGenerationPreferenceRequest update;
  update.route_ids["image"] = "r";
  const std::string update_body = BodyOf(update);
  EXPECT_FALSE(Contains(update_body, "sessionId")) << update_body;
  // The scope is set, but the exact text below has no place for it; the empty maps appear as {}.
  GenerationPreferenceRecord stored{.scope_id = "hidden"};
  const std::string stored_body = BodyOf(stored);
  EXPECT_EQ(stored_body, R"({"sessionId":"","familyIds":{},"routeIds":{},"versionIds":{},)"
                         R"("routeParams":{},"stylePresetId":""})");
}

TEST(GenerationApiBodiesTest, NotificationSectionsAreAlwaysWholeAndOwnersNever) {
  GenerationNotificationEvent event{
      .owner_account_id = "acct-1", .id = "e1", .type = std::string(kNotificationCompleted)};
  // The owner sits at two levels, in the event and in its nested notification, and neither may
  // reach the text.
  event.notification.owner_account_id = "acct-1";
  const std::string body = BodyOf(event);
  EXPECT_FALSE(Contains(body, "acct-1")) << body;
  EXPECT_TRUE(Contains(body, R"("target":{"section":{"blockId":"","documentId":"",)"
                             R"("headingLevel":0,"headingOccurrence":0,"headingText":"",)"
                             R"("markdown":"","plainText":"","prompt":""}})"))
      << body;
}

TEST(GenerationApiBodiesTest, StoryboardAndListAssetsLeaveOutEmptyMedia) {
  // Empty titles and labels are still written; only the media fields left unset disappear.
  StoryboardVideoAsset video{.id = "v1", .src = "/media/v1.mp4", .title = "Shot"};
  EXPECT_EQ(BodyOf(video), R"({"id":"v1","sectionTitle":"","sourceLabel":"","src":"/media/v1.mp4",)"
                           R"("title":"Shot"})");
  GenerationListMediaAssetRecord media{.id = "m1", .duration_seconds = 2.5};
  const std::string body = BodyOf(media);
  EXPECT_TRUE(Contains(body, R"("durationSeconds":2.5)")) << body;
  EXPECT_FALSE(Contains(body, "posterUrl")) << body;
}

}  // namespace
}  // namespace pluvo::domain::generationrecords
