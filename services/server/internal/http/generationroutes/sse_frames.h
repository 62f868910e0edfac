// The server-sent event frames of the two generation streams. Each frame goes out in one
// write, so that a client never sees half an event.
//
//   if (Error err = WriteGenerationNotificationSSE(w, event)) return;  // nothing written
#pragma once

#include <string>
#include <string_view>

#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/httpserver/response_writer.h"
#include "services/server/internal/domain/generationrecords/message_records.h"
#include "services/server/internal/domain/generationrecords/notification_bodies.h"

namespace pluvo::http::generationroutes {

// The idle notification stream's heartbeat: a comment and an empty "stream.ping" event.
inline constexpr std::string_view kNotificationPingFrame =
    ": ping\nevent: stream.ping\ndata: {}\n\n";

// "id: " (when the trimmed id is not blank), "event: " with the trimmed type or "message",
// then "data: " and the JSON of the event; the owning account is never written.
[[nodiscard]] Result<std::string> GenerationNotificationFrame(
    const domain::generationrecords::GenerationNotificationEvent& event);
// "event: " with the trimmed type or "message", then "data: " and the event's JSON.
[[nodiscard]] Result<std::string> GenerationTextFrame(
    const domain::generationrecords::GenerationTextStreamEvent& event);

// The frame written; an encoding or write failure is returned and nothing more is written.
[[nodiscard]] Error WriteGenerationNotificationSSE(
    httpserver::ResponseWriter& w,
    const domain::generationrecords::GenerationNotificationEvent& event);
[[nodiscard]] Error WriteGenerationTextSSE(
    httpserver::ResponseWriter& w,
    const domain::generationrecords::GenerationTextStreamEvent& event);

}  // namespace pluvo::http::generationroutes
