#include "packages/mcp/sdk/streamable_http.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "packages/base/strings.h"
#include "packages/httpserver/event_stream.h"

namespace pluvo::mcp::sdk {
namespace {

using Json = nlohmann::json;
using httpserver::Request;
using httpserver::ResponseWriter;

void WriteRPCError(ResponseWriter& w, int status, int code, std::string_view message) {
  Json body = {
      {"jsonrpc", "2.0"}, {"error", {{"code", code}, {"message", message}}}, {"id", nullptr}};
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(body.dump()).Ignore();
}

void WritePlain(ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(std::string(text) + "\n").Ignore();
}

// Whether the Accept header lists the media type (or its wildcards).
bool Accepts(const Request& req, std::string_view type) {
  for (const std::string& header : req.Header().Values("Accept")) {
    for (const std::string& part : strings::Split(header, ",")) {
      std::string_view media = strings::TrimSpace(part);
      media = strings::TrimSpace(media.substr(0, media.find(';')));
      if (strings::EqualFoldASCII(media, type)) return true;
    }
  }
  return false;
}

bool IsJSONContent(const Request& req) {
  const std::string header = req.Header().Get("Content-Type");
  std::string_view type = header;
  type = strings::TrimSpace(type.substr(0, type.find(';')));
  return strings::EqualFoldASCII(type, "application/json");
}

void Serve(const ServerFactory& factory, Request& req, ResponseWriter& w) {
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
  if (NestedTooDeep(*body)) {
    WriteRPCError(w, 400, kParseError, "Parse error: exceeded max depth");
    return;
  }
  Json parsed = Json::parse(*body, nullptr, false);
  if (parsed.is_discarded()) {
    WriteRPCError(w, 400, kParseError, "Parse error: Invalid JSON");
    return;
  }
  std::vector<std::string> messages;
  bool any_request = false;
  auto take = [&](const Json& message, std::string text) {
    any_request = any_request ||
                  (message.is_object() && message.contains("method") && message.contains("id"));
    messages.push_back(std::move(text));
  };
  if (parsed.is_array()) {
    for (const Json& message : parsed) take(message, message.dump());
  } else {
    take(parsed, std::string(*body));
  }
  if (messages.empty()) {
    WriteRPCError(w, 400, kInvalidRequest, "Invalid Request: empty batch");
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
  std::shared_ptr<Connection> connection = server->Connect(send);
  if (!any_request) {
    for (const std::string& message : messages) connection->Handle(req.Context(), message);
    w.WriteHeader(202);
    return;
  }
  stream.emplace(req, w);
  if (stream->Open()) return;  // the client is gone
  for (const std::string& message : messages) {
    if (std::optional<std::string> reply = connection->Handle(req.Context(), message)) {
      if (send(*reply)) return;
    }
  }
}

}  // namespace

httpserver::Handler StatelessHTTPHandler(ServerFactory factory) {
  return
      [factory = std::move(factory)](Request& req, ResponseWriter& w) { Serve(factory, req, w); };
}

}  // namespace pluvo::mcp::sdk
