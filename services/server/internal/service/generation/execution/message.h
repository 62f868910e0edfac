// The two views of one generation: the message a client sends and the turn that answers it,
// and the task record the store keeps. The conversions are pure: no storage, no locks, no
// clock; records go in by value and new ones come out.
//
//   GenerationTaskRecord task = TaskFromMessage(request, route, QueuedResponse("", "image"));
//   task = TaskWithMessage(std::move(task), provider_turn);
//   GenerationMessageResponse view = TaskMessageView(task);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "packages/generationengine/catalog.h"
#include "services/server/internal/domain/generationrecords/message_records.h"
#include "services/server/internal/service/generation/tasks/generation_records.h"

namespace pluvo::service::generation::execution {

// The first record of a new task: the request's fields, the route's identity and the first
// turn's output. The owner, times, attempts and the record's own asset title stay empty.
[[nodiscard]] tasks::GenerationTaskRecord TaskFromMessage(
    const domain::generationrecords::GenerationMessageRequest& request,
    const generationengine::ModelRoute& route,
    domain::generationrecords::GenerationMessageResponse message);

// A later turn folded into a task. A failed task that still holds stored assets becomes a
// partial success instead, so results the user already has are never shown as a failure.
[[nodiscard]] tasks::GenerationTaskRecord TaskWithMessage(
    tasks::GenerationTaskRecord task,
    const domain::generationrecords::GenerationMessageResponse& message);

// The task as an assistant turn.
[[nodiscard]] domain::generationrecords::GenerationMessageResponse TaskMessageView(
    const tasks::GenerationTaskRecord& task);

// The trimmed capability id, else the one the route's kind implies ("" for other kinds).
[[nodiscard]] std::string CapabilityIDForRequest(std::string_view capability_id,
                                                 const generationengine::ModelRoute& route);

// params with the trimmed title under the reserved asset-title key; params itself when the
// title is blank.
[[nodiscard]] tasks::GenerationParams GenerationParamsWithAssetTitle(
    const tasks::GenerationParams& params, std::string_view title);

// The error a task stores for a turn: its own error, else for a "failed" turn its message or
// "生成请求失败。".
[[nodiscard]] std::string GenerationTaskErrorFromResponse(
    const domain::generationrecords::GenerationMessageResponse& message);

// Assets that are present (an asset id, URL or inline data) and whose slot is not deleted.
[[nodiscard]] int64_t StoredGenerationAssetCount(const tasks::GenerationTaskRecord& task);

// A provider's task id carried in a turn id ("prov:123"); "" when the id has no colon or is
// the task's own id.
[[nodiscard]] std::string GenerationProviderTaskIDFromMessageID(std::string_view message_id,
                                                                std::string_view task_id);

}  // namespace pluvo::service::generation::execution
