// The rules that turn a task into its notification: the notification status, the count of
// finished assets, the completion text, and the records and targets read from rows.
//
//   GenerationNotificationTarget target = NormalizeGenerationNotificationTarget(raw);
//   int64_t n = GenerationNotificationAssetCount(task);       // assets of the task's kind
//   std::string text = GenerationNotificationDescription(n, task, target);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "packages/base/result.h"
#include "services/server/internal/domain/generationrecords/notification_bodies.h"
#include "services/server/internal/repository/generationstore/notification_model.h"
#include "services/server/internal/service/generation/tasks/generation_records.h"

namespace pluvo::service::generation::tasks {

using domain::generationrecords::GenerationNotificationRecord;
using domain::generationrecords::GenerationNotificationTarget;

// The title of every completed notification.
inline constexpr std::string_view kGenerationNotificationTitle = "生成完成";

// Every text trimmed, the project id cleaned; the integers as given.
[[nodiscard]] GenerationNotificationTarget NormalizeGenerationNotificationTarget(
    GenerationNotificationTarget target);
// "completed" for a task exactly completed, "failed" for any other terminal one, else
// "pending".
[[nodiscard]] std::string GenerationNotificationTaskStatus(const GenerationTaskRecord& task);
// The assets a client sees of the task's own kind that have a URL or inline content.
[[nodiscard]] int64_t GenerationNotificationAssetCount(const GenerationTaskRecord& task);
// "<document> · <section> ..." in the form of the task's kind and count.
[[nodiscard]] std::string GenerationNotificationDescription(
    int64_t count, const GenerationTaskRecord& task, const GenerationNotificationTarget& target);

// Decoded and normalised; "decoding generation notification target: ..." otherwise.
[[nodiscard]] Result<GenerationNotificationTarget> GenerationNotificationTargetFromModel(
    const repository::generationstore::GenerationNotificationModel& row);
[[nodiscard]] Result<GenerationNotificationRecord> GenerationNotificationRecordFromModel(
    const repository::generationstore::GenerationNotificationModel& row);

}  // namespace pluvo::service::generation::tasks
