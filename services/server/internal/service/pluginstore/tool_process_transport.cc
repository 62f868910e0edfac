/*
 * Frames each outgoing message as one newline-terminated line on a process's stdin and reads
 * replies back a line at a time, each read bounded by max_line_.
 */
#include "services/server/internal/service/pluginstore/tool_process_transport.h"

#include <string>

namespace pluvo::service::pluginstore {

Error ToolProcessTransport::Send(std::string_view message) {
  std::string line(message);
  line.push_back('\n');
  // The line is complete before the lock is taken, so the lock covers just the write and
  // concurrent senders cannot interleave.
  std::lock_guard lock(write_mu_);
  return process_->WriteStdin(line);
}

Result<std::optional<std::string>> ToolProcessTransport::Receive() {
  return process_->ReadLine(max_line_);
}

void ToolProcessTransport::Close() { process_->Kill(); }

}  // namespace pluvo::service::pluginstore
