/*
 * Carries messages to and from a child process over its standard input and output, one message per
 * line. Start launches the child, and the other methods pass on to the Subprocess it owns.
 */
#include "packages/mcp/client/process_transport.h"

#include <string_view>
#include <utility>

namespace pluvo::mcp::client {

Result<std::shared_ptr<ProcessTransport>> ProcessTransport::Start(const Context& ctx,
                                                                  Command command,
                                                                  size_t max_line) {
  PLUVO_ASSIGN_OR_RETURN(std::unique_ptr<Subprocess> child,
                         Subprocess::Start(ctx, {.path = std::move(command.path),
                                                 .args = std::move(command.args),
                                                 .dir = std::move(command.dir),
                                                 .env = std::move(command.env),
                                                 .kill_at_once = true}));
  return std::shared_ptr<ProcessTransport>(new ProcessTransport(std::move(child), max_line));
}

// The newline ends the message, so the message itself must not contain one.
Error ProcessTransport::Send(std::string_view message) {
  std::string line;
  line.reserve(message.size() + 1);
  line.append(message).push_back('\n');
  // Held for the whole write, so lines from several threads do not mix; the line is built before
  // the lock to keep it short.
  std::lock_guard lock(write_mu_);
  return child_->WriteStdin(line);
}

Result<std::optional<std::string>> ProcessTransport::Receive() {
  return child_->ReadLine(max_line_);
}

void ProcessTransport::Kill() { child_->Terminate(); }

void ProcessTransport::CloseStdin() { child_->CloseStdin(); }

int ProcessTransport::Wait() { return child_->Close(); }

}  // namespace pluvo::mcp::client
