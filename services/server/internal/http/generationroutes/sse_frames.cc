/*
 * Turns generation events into server-sent event text and writes it to the response. A frame
 * function encodes the event to JSON and builds the whole frame as one string, and the matching
 * Write function passes that result to WriteFrame for a single write.
 */
#include "services/server/internal/http/generationroutes/sse_frames.h"

#include "packages/base/json.h"
#include "packages/base/strings.h"

namespace pluvo::http::generationroutes {
namespace {

namespace dg = domain::generationrecords;

// A blank type becomes "message", the event name that browsers assume by default.
std::string EventName(std::string_view type) {
  std::string_view name = strings::TrimSpace(type);
  return name.empty() ? std::string("message") : std::string(name);
}

// A frame that failed to build is returned as its error before anything reaches the client.
Error WriteFrame(httpserver::ResponseWriter& w, const Result<std::string>& frame) {
  if (!frame.ok()) return frame.error();
  return w.Write(*frame);
}

}  // namespace

Result<std::string> GenerationNotificationFrame(const dg::GenerationNotificationEvent& event) {
  PLUVO_ASSIGN_OR_RETURN(std::string data, json::MarshalChecked(event));
  std::string frame;
  // The id goes out as stored; only a blank one is left out.
  if (!strings::TrimSpace(event.id).empty()) frame.append("id: ").append(event.id).append("\n");
  frame.append("event: ").append(EventName(event.type)).append("\n");
  // The empty line ends the event. An id "7" with type " done " gives "id: 7", "event: done" and
  // the data line.
  frame.append("data: ").append(data).append("\n\n");
  return frame;
}

Result<std::string> GenerationTextFrame(const dg::GenerationTextStreamEvent& event) {
  // Text frames carry no id line, unlike notification frames.
  PLUVO_ASSIGN_OR_RETURN(std::string data, json::MarshalChecked(event));
  return "event: " + EventName(event.type) + "\ndata: " + data + "\n\n";
}

Error WriteGenerationNotificationSSE(httpserver::ResponseWriter& w,
                                     const dg::GenerationNotificationEvent& event) {
  return WriteFrame(w, GenerationNotificationFrame(event));
}

Error WriteGenerationTextSSE(httpserver::ResponseWriter& w,
                             const dg::GenerationTextStreamEvent& event) {
  return WriteFrame(w, GenerationTextFrame(event));
}

}  // namespace pluvo::http::generationroutes
