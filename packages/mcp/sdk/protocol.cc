/*
 * Decodes JSON-RPC text into messages and builds the answers, errors and tool content that go
 * back. DecodeIncoming checks size, then nesting, then syntax, and passes each value to DecodeOne.
 * A fault in the whole text is set on Incoming and leaves its message list empty, while a fault in
 * one message becomes a kInvalid entry beside its neighbours. Ids travel as JSON text from
 * DecodeOne to ErrorResponse, which keeps their type. The codec at the end writes and reads
 * content items.
 */
#include "packages/mcp/sdk/protocol.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <utility>

#include "packages/base/base64.h"
#include "packages/base/clip.h"

namespace pluvo::mcp::sdk {

// Counts open brackets in one pass without parsing, so text that is too deep never reaches the
// parser. Brackets inside strings do not count: {"a":"[["} has depth 1. Depth of exactly kMaxDepth
// passes, and a stray closing bracket is left for the parser to reject.
bool NestedTooDeep(std::string_view text) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character cannot end the string
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > pluvo::json::kMaxDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

namespace {

using MessageJson = nlohmann::json;

// Writes compact JSON. The replace handler puts U+FFFD in place of invalid UTF-8, where the
// default handler would throw.
std::string DumpJson(const MessageJson& value) {
  return value.dump(-1, ' ', false, MessageJson::error_handler_t::replace);
}

Message InvalidMessage(std::string id, int code, std::string error) {
  return Message{.kind = Message::Kind::kInvalid,
                 .id = std::move(id),
                 .error_code = code,
                 .error = std::move(error)};
}

// Checks the id first, so that later faults can be reported under it. The order of checks decides
// which fault is named when a message has several.
Message DecodeOne(const MessageJson& value) {
  if (!value.is_object()) {
    return InvalidMessage("", kInvalidRequest, "Invalid Request: a message must be an object");
  }
  std::string id;
  auto id_it = value.find("id");
  if (id_it != value.end()) {
    // The protocol's ids are strings or integers; any other id cannot be answered by it.
    if (!id_it->is_string() && !id_it->is_number_integer()) {
      return InvalidMessage("", kInvalidRequest, "Invalid Request: invalid request id");
    }
    // Kept as JSON text, quotes included, so 7 and "7" stay distinct. An empty string id becomes
    // two quote characters, so an empty id here means that the member was absent.
    id = DumpJson(*id_it);
  }
  auto version = value.find("jsonrpc");
  if (version == value.end() || !version->is_string() ||
      version->get_ref<const std::string&>() != "2.0") {
    return InvalidMessage(std::move(id), kInvalidRequest,
                          R"(Invalid Request: jsonrpc must be "2.0")");
  }
  auto method = value.find("method");
  if (method == value.end()) {
    // A reply from the peer carries its request's id and a result or an error.
    if (!id.empty() && (value.contains("result") || value.contains("error"))) {
      return Message{.kind = Message::Kind::kReply, .id = std::move(id)};
    }
    return InvalidMessage(std::move(id), kInvalidRequest, "Invalid Request: the method is missing");
  }
  if (!method->is_string()) {
    return InvalidMessage(std::move(id), kInvalidRequest,
                          "Invalid Request: the method must be a string");
  }
  // The kind is worked out before id is moved from, since the initializers run in the order
  // written. A method without an id makes a notification.
  Message message{.kind = id.empty() ? Message::Kind::kNotification : Message::Kind::kRequest,
                  .method = method->get<std::string>(),
                  .id = std::move(id)};
  // A null params is treated like an absent one, leaving message.params unset.
  if (auto params = value.find("params"); params != value.end() && !params->is_null()) {
    message.params = json::Raw(DumpJson(*params));
  }
  return message;
}

}  // namespace

// An empty version is accepted as well as the last entry of kProtocolVersions, so the order of
// that list matters here.
bool AllowsBatches(std::string_view protocol_version) {
  return protocol_version.empty() || protocol_version == kProtocolVersions.back();
}

bool Incoming::HasRequest() const {
  for (const Message& m : messages) {
    if (m.kind == Message::Kind::kRequest) return true;
  }
  return false;
}

bool Incoming::HasToolCall() const {
  for (const Message& m : messages) {
    if (m.kind == Message::Kind::kRequest && m.method == "tools/call") return true;
  }
  return false;
}

// Callers must look at error_code before the messages. The limit is in bytes, and text of exactly
// max_size passes.
Incoming DecodeIncoming(std::string_view text, size_t max_size) {
  Incoming in;
  if (text.size() > max_size) {
    in.error_code = kInvalidRequest;
    in.error = "Invalid Request: message exceeds " + std::to_string(max_size) + " bytes";
    return in;
  }
  if (NestedTooDeep(text)) {
    in.error_code = kParseError;
    in.error = "Parse error: exceeded max depth";
    return in;
  }
  // With exceptions turned off, bad syntax comes back as a discarded value.
  MessageJson parsed = MessageJson::parse(text, nullptr, false);
  if (parsed.is_discarded()) {
    in.error_code = kParseError;
    in.error = "Parse error: Invalid JSON";
    return in;
  }
  if (!parsed.is_array()) {
    in.messages.push_back(DecodeOne(parsed));
    return in;
  }
  if (parsed.empty()) {
    in.error_code = kInvalidRequest;
    in.error = "Invalid Request: empty batch";
    return in;
  }
  // Set for an array of one message too. An entry that is not an object, as the 5 in [5], becomes
  // a kInvalid message and does not stop the rest.
  in.batch = true;
  in.messages.reserve(parsed.size());
  for (const MessageJson& message : parsed) in.messages.push_back(DecodeOne(message));
  return in;
}

// id_json must be JSON text as Message.id holds it; parsing it back answers a numeric id with a
// number. An empty id_json gives a null id. The message is clipped to kMaxErrorTextBytes.
std::string ErrorResponse(std::string_view id_json, int code, std::string_view message) {
  MessageJson body = {
      {"jsonrpc", "2.0"},
      {"id", id_json.empty() ? MessageJson(nullptr) : MessageJson::parse(id_json, nullptr, false)},
      {"error", {{"code", code}, {"message", ClipForMessage(message, kMaxErrorTextBytes)}}}};
  return DumpJson(body);
}

// Echoes a version found in the list and offers the latest for anything else, so it never reports
// failure.
std::string NegotiateProtocolVersion(std::string_view requested) {
  for (std::string_view known : kProtocolVersions) {
    if (known == requested) return std::string(known);
  }
  return std::string(kLatestProtocolVersion);
}

Error RPCError(int code, std::string message) {
  return WithPayload(std::move(message), RPCErrorPayload{code});
}

// An error that carries no RPCErrorPayload is reported as kInternalError.
int RPCErrorCode(const Error& err) {
  const RPCErrorPayload* payload = As<RPCErrorPayload>(err);
  return payload == nullptr ? kInternalError : payload->code;
}

CallToolResult TextResult(std::string text, bool is_error) {
  // Error text alone is clipped; a successful result keeps its full length.
  if (is_error && text.size() > kMaxErrorTextBytes) text = ClipForMessage(text, kMaxErrorTextBytes);
  return CallToolResult{.content = {Content{.text = std::move(text)}}, .is_error = is_error};
}

// Raw bytes cannot stand in a JSON string, so they are carried as base64.
Content ImageContent(std::string_view bytes, std::string mime_type) {
  return Content{.type = "image", .data = EncodeBase64(bytes), .mime_type = std::move(mime_type)};
}

}  // namespace pluvo::mcp::sdk

namespace pluvo::json {

void Codec<mcp::sdk::Content>::Write(Writer& w, const mcp::sdk::Content& v) {
  w.BeginObject();
  w.Key("type");
  w.String(v.type);
  // A text item keeps its text key even when empty, giving {"type":"text","text":""}. Other types
  // leave the key out when there is no text.
  if (v.type == "text" || !v.text.empty()) {
    w.Key("text");
    w.String(v.text);
  }
  if (!v.data.empty()) {
    w.Key("data");
    w.String(v.data);
  }
  if (!v.mime_type.empty()) {
    w.Key("mimeType");
    w.String(v.mime_type);
  }
  w.EndObject();
}

// Keys may come in any order. A key that is absent leaves that field of v as it was, and one not
// known here goes to the reader's UnknownField.
void Codec<mcp::sdk::Content>::Read(Reader& r, mcp::sdk::Content* v) {
  r.BeginObject();
  for (std::string key; r.NextKey(&key);) {
    if (key == "type") {
      r.ReadString(&v->type);
    } else if (key == "text") {
      r.ReadString(&v->text);
    } else if (key == "data") {
      r.ReadString(&v->data);
    } else if (key == "mimeType") {
      r.ReadString(&v->mime_type);
    } else {
      r.UnknownField(key);
    }
  }
}

}  // namespace pluvo::json
