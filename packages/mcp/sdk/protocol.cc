#include "packages/mcp/sdk/protocol.h"

#include <utility>

namespace pluvo::mcp::sdk {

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

}  // namespace pluvo::mcp::sdk
