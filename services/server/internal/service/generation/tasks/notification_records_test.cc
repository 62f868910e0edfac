// The rules of a notification: its status, the count of finished assets, the completion
// text and the target read back from a row.
#include "services/server/internal/service/generation/tasks/notification_records.h"

#include <gtest/gtest.h>

#include <string>

#include "packages/base/testing/status_matchers.h"

namespace pluvo::service::generation::tasks {
namespace {

GenerationTaskRecord NotificationTask(const std::string& kind, const std::string& status) {
  GenerationTaskRecord task;
  task.id = "t1";
  task.kind = kind;
  task.status = status;
  return task;
}

TEST(NotificationRecordsTest, StatusFollowsTheTaskStatusVocabulary) {
  const struct {
    const char *task, *notification;
  } cases[] = {
      {"", "pending"},         {" Completed ", "completed"}, {"success", "failed"},
      {"succeeded", "failed"}, {"failed", "failed"},         {"CANCELLED", "failed"},
      {"error", "failed"},     {"running", "pending"},       {"queued", "pending"},
      {"whatever", "pending"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.task);
    EXPECT_EQ(GenerationNotificationTaskStatus(NotificationTask("image", c.task)), c.notification);
  }
}

TEST(NotificationRecordsTest, CountsVisibleAssetsOfTheTasksKindWithContent) {
  GenerationTaskRecord task = NotificationTask(" image ", "completed");
  task.assets = {
      {.kind = "image", .url = "/a.png", .slot_index = 0},
      {.kind = " image ", .base64 = "iVBORw0", .slot_index = 1},
      {.kind = "video", .url = "/b.mp4", .slot_index = 2},
      {.kind = "image", .url = "  ", .slot_index = 3},
      {.kind = "image", .url = "/removed.png", .slot_index = 4},
  };
  task.deleted_asset_slots = {4};
  EXPECT_EQ(GenerationNotificationAssetCount(task), 2);
}

TEST(NotificationRecordsTest, DescriptionNamesThePlaceAndWhatWasMade) {
  GenerationNotificationTarget named;
  named.document_title = " 第一集 ";
  named.section.heading_text = " 开场 ";
  const GenerationNotificationTarget blank;
  const struct {
    const char* kind;
    int64_t count;
    const GenerationNotificationTarget* target;
    const char* text;
  } cases[] = {
      {"image", 3, &blank, "未命名文档 · 未命名章节 已生成 3 张图片。"},
      {"image", 1, &named, "第一集 · 开场 已生成图片。"},
      {"image", 0, &named, "第一集 · 开场 已生成图片。"},
      {"video", 1, &named, "第一集 · 开场 已生成视频。"},
      {"video", 2, &named, "第一集 · 开场 已生成 2 个视频。"},
      {"audio", 4, &named, "第一集 · 开场 生成已完成。"},
      {"text", 0, &blank, "未命名文档 · 未命名章节 生成已完成。"},
      {"Image", 2, &named, "第一集 · 开场 生成已完成。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.count));
    EXPECT_EQ(GenerationNotificationDescription(c.count, NotificationTask(c.kind, "completed"),
                                                *c.target),
              c.text);
  }
}

TEST(NotificationRecordsTest, TargetsAreTrimmedWithTheirProjectCleaned) {
  GenerationNotificationTarget raw;
  raw.kind = " section ";
  raw.project_id = " my project! ";
  raw.document_title = " 第一集 ";
  raw.section.heading_text = " 开场\n";
  raw.section.heading_level = 2;
  raw.section.heading_occurrence = -1;
  GenerationNotificationTarget target = NormalizeGenerationNotificationTarget(raw);
  EXPECT_EQ(target.kind, "section");
  EXPECT_EQ(target.project_id, "my-project");
  EXPECT_EQ(target.document_title, "第一集");
  EXPECT_EQ(target.section.heading_text, "开场");
  EXPECT_EQ(target.section.heading_level, 2);
  EXPECT_EQ(target.section.heading_occurrence, -1);
}

TEST(NotificationRecordsTest, RecordsCarryTheirRowAndADecodedTarget) {
  repository::generationstore::GenerationNotificationModel row;
  row.owner_account_id = "acct-1";
  row.id = "n1";
  row.task_id = "t1";
  row.task_status = "completed";
  row.project_id = " p1 ";
  row.target_json =
      R"({"kind":" section ","projectId":"p1","later":true,"section":{"headingText":"A"}})";
  row.created_at = Time::FromUnix(1714550400);
  row.updated_at = Time::FromUnixMilli(1714550400500);
  auto record = GenerationNotificationRecordFromModel(row);
  PLUVO_ASSERT_OK(record);
  EXPECT_EQ(record->owner_account_id, "acct-1");
  EXPECT_EQ(record->project_id, "p1");
  EXPECT_EQ(record->target.kind, "section");
  EXPECT_EQ(record->target.section.heading_text, "A");
  EXPECT_EQ(record->read_at, "");
  EXPECT_EQ(record->created_at, "2024-05-01T08:00:00Z");
  EXPECT_EQ(record->updated_at, "2024-05-01T08:00:00.5Z");

  row.target_json = "{";
  auto broken = GenerationNotificationRecordFromModel(row);
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(broken.error().Message().starts_with("decoding generation notification target: "))
      << broken.error().Message();
}

}  // namespace
}  // namespace pluvo::service::generation::tasks
