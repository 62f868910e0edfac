#include "packages/mcp/sdk/streamable_http.h"

#include <new>
#include <optional>
#include <string>
#include <vector>

#include "packages/base/clip.h"
#include "packages/base/strings.h"
#include "packages/httpserver/event_stream.h"

namespace pluvo::mcp::sdk {
namespace {

using httpserver::Request;
using httpserver::ResponseWriter;

void WriteJSON(ResponseWriter& w, int status, const std::string& body) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(body).Ignore();
}

void WriteRPCError(ResponseWriter& w, int status, int code, std::string_view message) {
  WriteJSON(w, status, ErrorResponse("", code, message));
}

void WritePlain(ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(std::string(text) + "\n").Ignore();
}

// Whether the Accept header lists the media type or a wildcard that covers it.
bool Accepts(const Request& req, std::string_view type) {
  const std::string_view major = type.substr(0, type.find('/'));
  for (const std::string& header : req.Header().Values("Accept")) {
    for (const std::string& part : strings::Split(header, ",")) {
      std::string_view media = strings::TrimSpace(part);
      media = strings::TrimSpace(media.substr(0, media.find(';')));
      if (strings::EqualFoldASCII(media, type) || media == "*/*") return true;
      if (media.size() == major.size() + 2 && media.substr(major.size()) == "/*" &&
          strings::EqualFoldASCII(media.substr(0, major.size()), major)) {
        return true;
      }
    }
  }
  return false;
}

bool KnownProtocolVersion(std::string_view version) {
  for (std::string_view known : kProtocolVersions) {
    if (known == version) return true;
  }
  return false;
}

bool IsJSONContent(const Request& req) {
  const std::string header = req.Header().Get("Content-Type");
  std::string_view type = header;
  type = strings::TrimSpace(type.substr(0, type.find(';')));
  return strings::EqualFoldASCII(type, "application/json");
}

void Serve(const ServerFactory& factory, const HTTPOptions& options, Request& req,
           ResponseWriter& w) {
  if (req.Method() != "POST") {
    w.Header().Set("Allow", "POST");
    WriteRPCError(w, 405, -32000, "Method not allowed.");
    return;
  }
  if (!Accepts(req, "application/json") || !Accepts(req, "text/event-stream")) {
    WriteRPCError(w, 406, -32000,
                  "Not Acceptable: Client must accept both application/json and "
                  "text/event-stream");
    return;
  }
  if (!IsJSONContent(req)) {
    WriteRPCError(w, 415, -32000, "Unsupported Media Type: Content-Type must be application/json");
    return;
  }
  const std::string version = req.Header().Get("MCP-Protocol-Version");
  if (!version.empty() && !KnownProtocolVersion(version)) {
    std::string supported;
    for (std::string_view known : kProtocolVersions) {
      supported += (supported.empty() ? "" : ", ") + std::string(known);
    }
    WriteRPCError(w, 400, -32000,
                  "Bad Request: Unsupported protocol version " + ClipForMessage(version, 40) +
                      " (supported versions: " + supported + ")");
    return;
  }
  std::shared_ptr<Server> server = factory ? factory(req) : nullptr;
  if (!server) {
    WritePlain(w, 400, "no server available");
    return;
  }
  Result<std::string_view> body = req.Body();
  if (!body.ok()) {
    const bool too_large = Is(body.error(), httpserver::ErrBodyTooLarge());
    WriteRPCError(w, too_large ? 413 : 400, kParseError, "Parse error: " + body.error().Message());
    return;
  }
  // The body's size is bounded by the route already.
  const Incoming incoming = DecodeIncoming(*body, body->size());
  if (incoming.error_code != 0) {
    WriteRPCError(w, 400, incoming.error_code, incoming.error);
    return;
  }

  std::optional<httpserver::EventStream> stream;
  Error stream_failed;
  auto send = [&](std::string_view message) -> Error {
    if (!stream) return Error("no request is answered");
    if (stream_failed) return stream_failed;
    stream_failed =
        stream->Send(httpserver::Event{.event = "message", .data = std::string(message)});
    return stream_failed;
  };
  std::shared_ptr<Connection> connection = server->Connect(send, version);
  if (incoming.batch && !connection->AcceptsBatches()) {
    WriteJSON(
        w, 400,
        ErrorResponse("", kInvalidRequest,
                      "Invalid Request: batches are not allowed in protocol revision " + version));
    return;
  }
  if (!incoming.HasRequest()) {
    std::vector<std::string> refusals;
    for (const Message& message : incoming.messages) {
      if (std::optional<std::string> reply = connection->Handle(req.Context(), message)) {
        refusals.push_back(std::move(*reply));
      }
    }
    if (refusals.empty()) {
      w.WriteHeader(202);
    } else if (!incoming.batch) {
      WriteJSON(w, 400, refusals.front());
    } else {
      WriteJSON(w, 400, "[" + strings::JoinStrings(refusals, ",") + "]");
    }
    return;
  }
  // An answer ready at once goes out in one write, its head with its first message; a tool
  // call may take long, so its head goes out as it starts. The handler works on its thread
  // while the stream is open, so it keeps its place among the workers: a burst of calls
  // waits for places as other requests do instead of taking a thread each.
  stream.emplace(req, w,
                 httpserver::EventStreamOptions{.keep_alive = options.keep_alive,
                                                .head_with_first_frame = !incoming.HasToolCall(),
                                                .keeps_place = true});
  if (stream->Open()) return;  // the client is gone
  for (size_t i = 0; i < incoming.messages.size(); ++i) {
    std::optional<std::string> reply = connection->Handle(req.Context(), incoming.messages[i]);
    if (!reply) continue;
    httpserver::Event event{.event = "message", .data = std::move(*reply)};
    if (i + 1 == incoming.messages.size()) {
      // The last reply takes the stream's end with it.
      (void)stream->SendLast(std::move(event));
      return;
    }
    if (stream_failed) return;
    stream_failed = stream->Send(event);
    if (stream_failed) return;
  }
}

// Out of memory before the head has gone is answered as this transport answers its errors,
// as unavailable for now; after it, the throw goes on to the server, which cuts the answer.
void ServeOrRefuse(const ServerFactory& factory, const HTTPOptions& options, Request& req,
                   ResponseWriter& w) {
  try {
    Serve(factory, options, req, w);
  } catch (const std::bad_alloc&) {
    if (!w.Reset()) throw;
    w.Header().Set("Retry-After", "1");
    WriteRPCError(w, 503, kInternalError, "Service Unavailable: out of memory; try again later");
  }
}

}  // namespace

httpserver::Handler StatelessHTTPHandler(ServerFactory factory, HTTPOptions options) {
  return [factory = std::move(factory), options](Request& req, ResponseWriter& w) {
    ServeOrRefuse(factory, options, req, w);
  };
}

}  // namespace pluvo::mcp::sdk
