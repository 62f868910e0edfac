#include "packages/mcp/sdk/protocol.h"

#include <cstdint>
#include <utility>

namespace pluvo::mcp::sdk {
namespace {

std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t n = static_cast<uint8_t>(bytes[i]) << 16 |
                       static_cast<uint8_t>(bytes[i + 1]) << 8 | static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (i < bytes.size()) {
    uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace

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

std::string NegotiateProtocolVersion(std::string_view requested) {
  for (std::string_view known : kProtocolVersions) {
    if (known == requested) return std::string(known);
  }
  return std::string(kLatestProtocolVersion);
}

Error RPCError(int code, std::string message) {
  return WithPayload(std::move(message), RPCErrorPayload{code});
}

int RPCErrorCode(const Error& err) {
  const RPCErrorPayload* payload = As<RPCErrorPayload>(err);
  return payload == nullptr ? kInternalError : payload->code;
}

CallToolResult TextResult(std::string text, bool is_error) {
  return CallToolResult{.content = {Content{.text = std::move(text)}}, .is_error = is_error};
}

Content ImageContent(std::string_view bytes, std::string mime_type) {
  return Content{.type = "image", .data = Base64(bytes), .mime_type = std::move(mime_type)};
}

}  // namespace pluvo::mcp::sdk

namespace pluvo::json {

void Codec<mcp::sdk::Content>::Write(Writer& w, const mcp::sdk::Content& v) {
  w.BeginObject();
  w.Key("type");
  w.String(v.type);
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
