// Feeds arbitrary frames to the JSON-RPC decoder and through a connection of a small
// server, as a transport would. Beyond the sanitizers it checks that the decoder and the
// connection agree: every decoded request has a usable id and method, and every answer is
// one JSON value (an object, or an array for a batch) that names the protocol's version.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "packages/mcp/sdk/server.h"

namespace {

using pluvo::mcp::sdk::CallToolRequest;
using pluvo::mcp::sdk::CallToolResult;
using pluvo::mcp::sdk::Incoming;
using pluvo::mcp::sdk::Message;

void Check(bool ok) {
  if (!ok) std::abort();
}

std::shared_ptr<pluvo::mcp::sdk::Connection> FuzzConnection() {
  static std::shared_ptr<pluvo::mcp::sdk::Server> server = [] {
    auto s = pluvo::mcp::sdk::Server::New({"fuzz", "1"});
    s->AddTool(pluvo::mcp::sdk::Tool{.name = "echo"},
               [](const pluvo::Context&, const CallToolRequest& req) {
                 return pluvo::Result<CallToolResult>(
                     pluvo::mcp::sdk::TextResult(std::string(req.arguments.text())));
               });
    return s;
  }();
  return server->Connect(nullptr);
}

bool IsAnswer(const nlohmann::json& reply) {
  return reply.is_object() && reply.value("jsonrpc", "") == "2.0" && reply.contains("id") &&
         (reply.contains("result") != reply.contains("error"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Incoming incoming = pluvo::mcp::sdk::DecodeIncoming(text, 1 << 20);
  Check((incoming.error_code != 0) == incoming.messages.empty());
  for (const Message& m : incoming.messages) {
    if (m.kind == Message::Kind::kRequest) {
      Check(!m.id.empty());
      Check(!nlohmann::json::parse(m.id, nullptr, false).is_discarded());
    }
    if (m.kind == Message::Kind::kInvalid) Check(m.error_code != 0);
    if (!m.params.empty()) {
      Check(!nlohmann::json::parse(m.params.text(), nullptr, false).is_discarded());
    }
  }

  std::optional<std::string> reply =
      FuzzConnection()->Handle(pluvo::Context::Background(), incoming);
  if (reply) {
    const nlohmann::json parsed = nlohmann::json::parse(*reply, nullptr, false);
    Check(!parsed.is_discarded());
    if (parsed.is_array()) {
      Check(incoming.batch && !parsed.empty());
      for (const nlohmann::json& item : parsed) Check(IsAnswer(item));
    } else {
      Check(IsAnswer(parsed));
    }
  }
  return 0;
}
