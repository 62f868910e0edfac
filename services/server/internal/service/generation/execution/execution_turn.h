// The turn a runtime execution's status gives its task: the status mapping of projection
// with its billing and query messages, and the notice of an execution whose plug-in left
// the registry. Internal to the coordinator's sources.
#pragma once

#include <optional>

#include "packages/generationengine/tasks/task.h"
#include "services/server/internal/domain/generationrecords/message_records.h"
#include "services/server/internal/service/generation/tasks/generation_records.h"

namespace pluvo::service::generation::execution::internal {

// The task's view with the execution's status applied; none for a completed execution
// (its result is saved instead) and for a status projection does not know.
[[nodiscard]] std::optional<domain::generationrecords::GenerationMessageResponse> ExecutionTurn(
    const tasks::GenerationTaskRecord& task, const generationengine::tasks::Task& execution);

// The turn once the execution's plug-in is gone: failed unless it was queued or cancelled,
// the task's own output kept, and the removal notice (asking for confirmation while the
// provider may still hold the work).
[[nodiscard]] domain::generationrecords::GenerationMessageResponse WithRemovedPluginNotice(
    domain::generationrecords::GenerationMessageResponse turn,
    const tasks::GenerationTaskRecord& task, const generationengine::tasks::Task& execution);

}  // namespace pluvo::service::generation::execution::internal
