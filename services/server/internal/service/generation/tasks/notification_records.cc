#include "services/server/internal/service/generation/tasks/notification_records.h"

#include <string>
#include <utility>

#include "packages/base/format.h"
#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/domain/record_time.h"
#include "services/server/internal/service/generation/tasks/task_record.h"
#include "services/server/internal/service/generation/tasks/task_status.h"

namespace pluvo::service::generation::tasks {
namespace {

std::string NotificationTrimmed(std::string_view text) { return strings::TrimSpaceCopy(text); }

std::string NotificationTextOr(std::string_view text, std::string_view fallback) {
  std::string trimmed = NotificationTrimmed(text);
  return trimmed.empty() ? std::string(fallback) : trimmed;
}

}  // namespace

GenerationNotificationTarget NormalizeGenerationNotificationTarget(
    GenerationNotificationTarget target) {
  target.kind = NotificationTrimmed(target.kind);
  target.project_id = domain::CleanProjectID(target.project_id);
  target.document_id = NotificationTrimmed(target.document_id);
  target.document_title = NotificationTrimmed(target.document_title);
  auto& section = target.section;
  section.block_id = NotificationTrimmed(section.block_id);
  section.document_id = NotificationTrimmed(section.document_id);
  section.heading_text = NotificationTrimmed(section.heading_text);
  section.markdown = NotificationTrimmed(section.markdown);
  section.plain_text = NotificationTrimmed(section.plain_text);
  section.prompt = NotificationTrimmed(section.prompt);
  return target;
}

std::string GenerationNotificationTaskStatus(const GenerationTaskRecord& task) {
  const std::string status = strings::ToLowerASCII(strings::TrimSpace(task.status));
  if (status.empty()) return "pending";
  if (status == "completed") return "completed";
  if (IsTerminalGenerationTaskStatus(status)) return "failed";
  return "pending";
}

int64_t GenerationNotificationAssetCount(const GenerationTaskRecord& task) {
  const std::string kind = NotificationTrimmed(task.kind);
  int64_t count = 0;
  for (const GenerationAsset& asset : ForClient(task).assets) {
    if (NotificationTrimmed(asset.kind) != kind) continue;
    if (!strings::TrimSpace(asset.url).empty() || !strings::TrimSpace(asset.base64).empty()) {
      ++count;
    }
  }
  return count;
}

std::string GenerationNotificationDescription(int64_t count, const GenerationTaskRecord& task,
                                              const GenerationNotificationTarget& target) {
  const std::string place = NotificationTextOr(target.document_title, "未命名文档") + " · " +
                            NotificationTextOr(target.section.heading_text, "未命名章节");
  const std::string kind = NotificationTrimmed(task.kind);
  if (kind == "image") {
    return count <= 1 ? place + " 已生成图片。"
                      : place + " 已生成 " + std::to_string(count) + " 张图片。";
  }
  if (kind == "video") {
    return count <= 1 ? place + " 已生成视频。"
                      : place + " 已生成 " + std::to_string(count) + " 个视频。";
  }
  return place + " 生成已完成。";
}

Result<GenerationNotificationTarget> GenerationNotificationTargetFromModel(
    const repository::generationstore::GenerationNotificationModel& row) {
  GenerationNotificationTarget target;
  // Rows may come from builds that knew more keys.
  json::DecodeOptions options;
  options.allow_unknown_fields = true;
  if (Error err = json::UnmarshalComplete(row.target_json, &target, options)) {
    return Errorf("decoding generation notification target: %w", err);
  }
  return NormalizeGenerationNotificationTarget(std::move(target));
}

Result<GenerationNotificationRecord> GenerationNotificationRecordFromModel(
    const repository::generationstore::GenerationNotificationModel& row) {
  PLUVO_ASSIGN_OR_RETURN(GenerationNotificationTarget target,
                         GenerationNotificationTargetFromModel(row));
  GenerationNotificationRecord record;
  record.owner_account_id = row.owner_account_id;
  record.id = row.id;
  record.task_id = row.task_id;
  record.task_kind = row.task_kind;
  record.task_status = row.task_status;
  record.project_id = NotificationTrimmed(row.project_id.value_or(""));
  record.title = row.title;
  record.description = row.description;
  record.asset_count = row.asset_count;
  record.read_at = row.read_at ? domain::StringFromTime(*row.read_at) : "";
  record.target = std::move(target);
  record.created_at = domain::StringFromTime(row.created_at);
  record.updated_at = domain::StringFromTime(row.updated_at);
  return record;
}

}  // namespace pluvo::service::generation::tasks
