// Weave model messages and streaming: the prompt plan as the system and user messages, the
// turn's attachments as user blocks (images inline, converted to JPEG where the model
// cannot read the format; text files as labelled JSON), one streamed model reply per step
// with bounded size and up to three retries of transient failures before any chunk
// arrived, and the reply's text and reasoning published as message events.
//
//   auto [system, user] = PromptMessages(plan.segments);
//   PLUVO_TRY(AppendAttachments(ctx, user, attachments, session_dir, model));
//   PLUVO_ASSIGN_OR_RETURN(Json reply, StreamResponse(ctx, client, messages, tools, run, step,
//   sink)); PLUVO_TRY(CompleteResponse(ctx, reply, run, step, final, sink, result));
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/agent/engine.h"
#include "packages/agent/event.h"
#include "packages/base/clock.h"
#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/modelplugins/pluginapi/contributions.h"
#include "services/server/internal/service/agentapp/engine/weave/history.h"
#include "services/server/internal/service/agentapp/engine/weave/model_client.h"

namespace pluvo::service::agentapp::engine::weave {

inline constexpr size_t kMaxImageAttachmentBytes = 12582912;
inline constexpr size_t kMaxTextAttachmentBytes = 1048576;
inline constexpr int kVisualMaxEdge = 2048;
inline constexpr int kVisualJPEGQuality = 95;
inline constexpr size_t kMaxReplyBlockBytes = 16777216;
inline constexpr size_t kMaxReplyChunks = 100000;
inline constexpr int kModelAttempts = 4;
inline constexpr std::chrono::seconds kLongestRetryWait{60};

// A model failure that may be retried; its text is message.
struct RetryableModelFailure {
  Error cause;
  std::string message;
};

// The system message and the turn's user message of the prompt segments.
[[nodiscard]] std::pair<Json, Json> PromptMessages(
    const std::vector<pluvo::agent::PromptSegment>& segments);

[[nodiscard]] Error AppendAttachments(const Context& ctx, Json& message,
                                      const std::vector<pluvo::agent::Attachment>& attachments,
                                      std::string_view session_dir,
                                      const modelplugins::pluginapi::AgentModel& model);

[[nodiscard]] Result<std::string> ReadBoundedFile(const std::string& path, size_t limit);

// The "%s-weave-%d-%d" item id of a reply block.
[[nodiscard]] std::string ReplyItemID(std::string_view run_id, int step, int64_t index);

[[nodiscard]] Result<Json> StreamResponse(const Context& ctx, const ModelClient& client,
                                          const std::vector<Json>& messages,
                                          const std::vector<ToolDefinition>& tools,
                                          std::string_view run_id, int step,
                                          pluvo::agent::EventSink& sink,
                                          const TimeSource& time = RealTime());

[[nodiscard]] Error CompleteResponse(const Context& ctx, const Json& reply, std::string_view run_id,
                                     int step, bool final, pluvo::agent::EventSink& sink,
                                     pluvo::agent::RunResult& result);

[[nodiscard]] Error ModelRequestFailure(const Context& ctx, const Error& err,
                                        std::string_view message);
[[nodiscard]] bool IsTransientModelFailure(const Error& err);
// The wait before the retry after attempt n, and whether a retry is allowed at all.
[[nodiscard]] std::pair<std::chrono::milliseconds, bool> ModelRetryDelay(
    const Error& err, int attempt,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
[[nodiscard]] Error WaitModelRetry(const Context& ctx, std::chrono::milliseconds wait,
                                   const TimeSource& time = RealTime());

}  // namespace pluvo::service::agentapp::engine::weave
