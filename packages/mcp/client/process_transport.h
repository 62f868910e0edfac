// ProcessTransport: the standard streams of a child process as a client's line channel;
// the client writes to the child's standard input and reads its standard output. The
// child leads a process group of its own, and its end (the context's, or Close) is
// SIGKILL to the whole group at once, so nothing it started outlives it.
//
//   PLUVO_ASSIGN_OR_RETURN(auto transport, client::ProcessTransport::Start(ctx, command));
//   auto session = client::Session::Connect(ctx, transport, {"inspector", "1"});
//   ...
//   transport->Kill(); session->Close(); transport->Wait();
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/base/subprocess.h"
#include "packages/mcp/client/transport.h"

namespace pluvo::mcp::client {

// A prepared command: run without a shell, with exactly this environment.
struct Command {
  std::string path;
  std::vector<std::string> args;
  std::string dir;               // empty keeps the host's
  std::vector<std::string> env;  // NAME=value entries, nothing else of the host's
};

class ProcessTransport final : public Transport {
 public:
  // Standard error is discarded; max_line bounds each message read.
  [[nodiscard]] static Result<std::shared_ptr<ProcessTransport>> Start(const Context& ctx,
                                                                       Command command,
                                                                       size_t max_line);

  Error Send(std::string_view message) override;
  Result<std::optional<std::string>> Receive() override;
  // Kills the group, which ends a waiting Receive.
  void Close() override { Kill(); }

  // SIGKILL to the group now.
  void Kill();
  void CloseStdin();
  // Closes the pipes and reaps the child (at most 1 s after its pipes' holders are gone).
  int Wait();

 private:
  ProcessTransport(std::unique_ptr<Subprocess> child, size_t max_line)
      : child_(std::move(child)), max_line_(max_line) {}

  std::unique_ptr<Subprocess> child_;
  size_t max_line_;
  std::mutex write_mu_;  // one whole line at a time
};

}  // namespace pluvo::mcp::client
