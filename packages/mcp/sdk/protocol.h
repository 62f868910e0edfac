// The MCP wire vocabulary the server speaks: protocol revisions, the records of a tool
// and of a tool call's result, and the JSON-RPC error codes. Records are declared JSON
// records, so they encode with the byte-stable writer.
//
//   sdk::Tool tool{.name = "echo", .description = "echoes", .input_schema = schema};
//   sdk::CallToolResult result = sdk::TextResult("done");
//   std::string version = sdk::NegotiateProtocolVersion("2025-06-18");
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "packages/base/error.h"
#include "packages/base/json.h"

namespace pluvo::mcp::sdk {

// The revisions this server speaks, newest first.
inline constexpr std::array<std::string_view, 3> kProtocolVersions = {"2025-11-25", "2025-06-18",
                                                                      "2025-03-26"};
inline constexpr std::string_view kLatestProtocolVersion = kProtocolVersions[0];

// The client's revision when the server knows it, else the newest.
std::string NegotiateProtocolVersion(std::string_view requested);

// Whether text nests arrays and objects deeper than the JSON readers allow. The message
// parser recurses once per level, so a message nested that deep is refused as a parse error
// before it is parsed, instead of exhausting the stack.
bool NestedTooDeep(std::string_view text);

// JSON-RPC error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
// The server cannot take the request now (every worker is busy); the peer may retry.
inline constexpr int kServerBusy = -32000;

// Whether the revision lets a peer send several messages as one JSON-RPC batch (only the
// oldest revision does). An empty revision is one not negotiated yet, which the protocol
// says to take as the oldest.
bool AllowsBatches(std::string_view protocol_version);

// One JSON-RPC message, decoded once by the transport that received it.
struct Message {
  enum class Kind { kRequest, kNotification, kReply, kInvalid };
  Kind kind = Kind::kInvalid;
  std::string method;
  std::string id;      // the id as JSON text; empty: none, or one that cannot be answered
  json::Raw params;    // empty when absent or null
  int error_code = 0;  // kInvalid: the code of its error answer
  std::string error;   // kInvalid: the message of its error answer
};

// What a transport received in one frame (a line, a body): one message or a batch of them,
// or a text refused as a whole (error_code set; then messages is empty).
struct Incoming {
  std::vector<Message> messages;
  bool batch = false;
  int error_code = 0;
  std::string error;
  bool HasRequest() const;
  // Whether a request of the frame calls a tool, which may take long.
  bool HasToolCall() const;
};

// Decodes one frame with the limits every transport shares: at most max_size bytes and the
// JSON readers' nesting depth (a message nested deeper is refused before it is parsed, so
// that the parser's recursion stays bounded).
Incoming DecodeIncoming(std::string_view text, size_t max_size);

// The longest error text an answer carries: a refusal stays a few KiB whatever a message
// quoted.
inline constexpr size_t kMaxErrorTextBytes = 2048;

// A JSON-RPC error answer; id_json is the id's JSON text (empty: null). The message is
// bounded to kMaxErrorTextBytes.
std::string ErrorResponse(std::string_view id_json, int code, std::string_view message);

struct RPCErrorPayload {
  int code = 0;
};

// A protocol error with its JSON-RPC code; a method handler returns it to answer with that
// code (any other error answers kInternalError).
Error RPCError(int code, std::string message);
// The code of an error: RPCError's, else kInternalError.
int RPCErrorCode(const Error& err);

struct Implementation {
  std::string name;
  std::string version;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("name", &Implementation::name), json::Field("version", &Implementation::version));
};

struct ToolAnnotations {
  std::optional<std::string> title;
  std::optional<bool> read_only_hint;
  std::optional<bool> destructive_hint;
  std::optional<bool> idempotent_hint;
  std::optional<bool> open_world_hint;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("title", &ToolAnnotations::title, json::kOmitEmpty),
      json::Field("readOnlyHint", &ToolAnnotations::read_only_hint, json::kOmitEmpty),
      json::Field("destructiveHint", &ToolAnnotations::destructive_hint, json::kOmitEmpty),
      json::Field("idempotentHint", &ToolAnnotations::idempotent_hint, json::kOmitEmpty),
      json::Field("openWorldHint", &ToolAnnotations::open_world_hint, json::kOmitEmpty));
};

struct Tool {
  std::string name;
  std::string title;
  std::string description;
  json::Raw input_schema;   // a JSON object schema; empty: any object
  json::Raw output_schema;  // empty: none
  std::optional<ToolAnnotations> annotations;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("name", &Tool::name), json::Field("title", &Tool::title, json::kOmitEmpty),
      json::Field("description", &Tool::description, json::kOmitEmpty),
      json::Field("inputSchema", &Tool::input_schema),
      json::Field("outputSchema", &Tool::output_schema, json::kOmitEmpty),
      json::Field("annotations", &Tool::annotations, json::kOmitEmpty));
};

// One item of a tool result: a text item, or an image item with its base64 data and MIME
// type. A text item always carries its text; an image item carries no text.
struct Content {
  std::string type = "text";
  std::string text;
  std::string data;       // base64, image items only
  std::string mime_type;  // image items only
};

// An image item of bytes (not yet encoded) of that MIME type.
Content ImageContent(std::string_view bytes, std::string mime_type);

struct CallToolResult {
  std::vector<Content> content;
  json::Raw structured_content;  // empty: none
  bool is_error = false;
  // Not on the wire. Set where structured_content is this process's own encoding of a
  // record without raw or generic values, and the one text item, left empty, repeats it: the
  // answer then writes both without checking or escaping them character by character.
  bool own_encoding = false;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("content", &CallToolResult::content),
      json::Field("structuredContent", &CallToolResult::structured_content, json::kOmitEmpty),
      json::Field("isError", &CallToolResult::is_error, json::kOmitEmpty));
};

// A result with one text item; an error's text is bounded to kMaxErrorTextBytes.
CallToolResult TextResult(std::string text, bool is_error = false);

// What a tool handler receives: the tool's name and its arguments as sent (an object, or
// empty when the call had none).
struct CallToolRequest {
  std::string name;
  json::Raw arguments;
};

}  // namespace pluvo::mcp::sdk

namespace pluvo::json {

template <>
struct Codec<mcp::sdk::Content> {
  static void Write(Writer& w, const mcp::sdk::Content& v);
  static void Read(Reader& r, mcp::sdk::Content* v);
};

}  // namespace pluvo::json
