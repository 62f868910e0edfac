// What a streamed text generation hands its caller: one event per step ("start", "delta" for
// each piece as it arrives, then "done" or "error"), and the bound on the text one stream
// may hold.
//
//   Error err = coordinator.StreamPluginText(ctx, [&](const GenerationTextStreamEvent& e) {
//     return sse.Send(e.type, e);
//   }, message, route, request, conversation);
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "packages/base/error.h"
#include "packages/generationengine/records.h"
#include "services/server/internal/domain/generationrecords/message_records.h"

namespace pluvo::service::generation::execution {

// An error ends the stream.
using TextStreamEmit =
    std::function<Error(const domain::generationrecords::GenerationTextStreamEvent& event)>;

// 8 MiB of accumulated text; a piece that would pass it fails the stream.
inline constexpr size_t kTextStreamMaxBytes = size_t{8} << 20;

// "文本结果超过大小限制"
const Error& ErrTextResultTooLarge();

// What a stream sent, once its saves have ended: the whole text, its latest usage and the
// next piece's number. A failed save may or may not have landed, so the last write saves
// what the task lacks of it.
struct TextStreamRest {
  std::string text;
  std::optional<generationengine::Usage> usage;
  bool usage_unsaved = false;
  int64_t next_seq = 1;
};

}  // namespace pluvo::service::generation::execution
