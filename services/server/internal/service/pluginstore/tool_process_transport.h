// ToolProcessTransport: a tool process's standard streams as an MCP client's line channel,
// so plug-in MCP servers and inspected runtime servers are spoken to the same way.
//
//   auto transport = std::make_shared<pluginstore::ToolProcessTransport>(process, 32 << 20);
//   auto session = mcp::client::Session::Connect(ctx, transport, {"host", "1"});
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

#include "packages/mcp/client/transport.h"
#include "packages/tools/pluginhost/tool_process.h"

namespace pluvo::service::pluginstore {

class ToolProcessTransport final : public mcp::client::Transport {
 public:
  // max_line bounds each message read from the process.
  ToolProcessTransport(std::shared_ptr<tools::pluginhost::ToolProcess> process, size_t max_line)
      : process_(std::move(process)), max_line_(max_line) {}

  Error Send(std::string_view message) override;
  Result<std::optional<std::string>> Receive() override;
  // Kills the process, which ends a waiting Receive.
  void Close() override;

 private:
  std::shared_ptr<tools::pluginhost::ToolProcess> process_;
  size_t max_line_;
  std::mutex write_mu_;  // one whole line at a time on stdin
};

}  // namespace pluvo::service::pluginstore
