// The reader of a streamed chat completion (server-sent events in the chat-completions
// wire format) as a generation text stream. It is strict: an identity that changes midway,
// a second candidate, tool calls, refusals, an unknown finish reason, text after the
// finish and oversized streams are errors, and an unfinished answer never passes as a
// shorter text.
//
//   PLUVO_ASSIGN_OR_RETURN(std::unique_ptr<generationengine::TextStream> stream,
//                          chatstream::New(ctx, cancel, std::move(body), {.model = "m"}));
//   PLUVO_ASSIGN_OR_RETURN(generationengine::TextStreamEvent event, stream->Recv());
//
// One thread calls Recv; Close may come from another and ends a blocked read.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/generationengine/providers.h"
#include "packages/generationengine/records.h"

namespace pluvo::providers::protocols::chatstream {

inline constexpr size_t kMaxLineBytes = size_t{1} << 20;
inline constexpr size_t kMaxEventBytes = size_t{1} << 20;
inline constexpr int64_t kMaxStreamBytes = int64_t{64} << 20;
inline constexpr int64_t kMaxTextBytes = int64_t{8} << 20;
inline constexpr size_t kMaxResponseIDBytes = 512;

struct Options {
  std::string model;  // the model the request named; required
  // Whether a model name in the stream is acceptable; without it the name must equal model.
  std::function<bool(std::string_view)> match_model;
  // An extra check of every chunk's raw JSON.
  std::function<Error(std::string_view)> validate_event;
  // The error to report for an error payload's raw JSON; an empty answer keeps the default.
  std::function<Error(std::string_view)> error;
  // Decodes the raw usage object in place of the default reading.
  std::function<Result<generationengine::Usage>(std::string_view)> decode_usage;
  // The end of the body after a finish reason ends the stream even without "[DONE]".
  bool allow_finish_eof = false;
};

// Takes over body and cancel (Close cancels ctx and closes body). Fails with "text stream
// requires context, body and model" without a body, a cancel function or a model.
[[nodiscard]] Result<std::unique_ptr<generationengine::TextStream>> New(
    const Context& ctx, std::function<void()> cancel,
    std::unique_ptr<generationengine::ByteStream> body, Options options);

}  // namespace pluvo::providers::protocols::chatstream
