// The host side of a generation plug-in executable: every operation is one call that starts
// a fresh child process, writes one request line, answers the plug-in's host calls
// (artifacts, project bindings, an early receipt, login challenges) and reads reply lines
// up to the final one. Copies are cheap; each call works on its own.
//
//   Client client{.executable = package_dir + "/bin/plugin", .artifacts = store_put};
//   PLUVO_ASSIGN_OR_RETURN(Reply reply, client.Call(ctx, Request{.method = "catalog"}));
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/env.h"
#include "packages/base/error.h"
#include "packages/base/json_value.h"
#include "packages/base/result.h"
#include "packages/base/subprocess.h"
#include "packages/generationengine/pluginrpc/manifest.h"
#include "packages/generationengine/pluginrpc/protocol.h"
#include "packages/generationengine/providers.h"

namespace pluvo::generationengine::pluginrpc {

// Serialises the project transactions of concurrent calls per account and project. One
// instance is shared by the clients of one plug-in; an idle key keeps no entry.
class ProjectLocks {
 public:
  using Release = std::function<void()>;
  // Waits until the key is free or ctx is done (its error).
  Result<Release> Acquire(const Context& ctx, const std::string& key);
  size_t EntriesForTesting();
  // The calls holding or waiting for key.
  int RefsForTesting(const std::string& key);

 private:
  struct Entry {
    bool held = false;
    int refs = 0;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Entry> entries_;
};

// A call's derived context and what ends the lease after the process closed.
struct ConnectionLease {
  Context ctx;
  std::function<void()> release;
};

struct Client {
  std::function<Result<std::string>(const Context&)> resolve_executable;
  std::optional<CLIHostServices> cli;
  std::function<Result<std::optional<CLIHostServices>>(const Context&)> resolve_cli;
  std::shared_ptr<ProjectStore> projects;
  std::shared_ptr<ProjectLocks> project_locks;
  std::string executable;
  std::function<Result<SetupValues>(const Context&)> values;
  std::function<std::vector<Connection>()> connections;
  std::function<Result<ConnectionLease>(const Context&)> connection_use;
  ArtifactSink artifacts;
  std::optional<ArtifactStorage> artifact_storage;
  std::map<std::string, json::Value> configuration;
  std::string app_title;
  std::string app_url;
  // The host's environment, for proxy and profile variables and configuration defaults.
  EnvLookup host_env;

  // The final reply of one call; the process has ended when it returns.
  Result<Reply> Call(const Context& ctx, const Request& request) const;
  // A digest of everything a call of request would start its child with: the executable's
  // file identity, the request line (configuration values and
  // connections included) and the child's environment. Starts no process; equal digests
  // mean the plug-in would see the same launch.
  Result<std::string> Identity(const Context& ctx, const Request& request) const;

  class Process;
  // A running call with its request written (text streams read it themselves).
  Result<std::unique_ptr<Process>> Start(const Context& ctx, const Request& request) const;
};

// One running call: its child, the call's cancellation and its reply reader.
class Client::Process {
 public:
  ~Process();
  // One reply line, decoded; the error of a failed reply comes with the decoded reply.
  std::pair<Reply, Error> Next() { return Decode(NextLine()); }
  // The same in two steps, for a reader that recognises its own lines before decoding:
  // the raw line (nullopt at the end of output), then its decoding as Next gives it.
  Result<std::optional<std::string>> NextLine();
  static std::pair<Reply, Error> Decode(const Result<std::optional<std::string>>& line);
  Error Write(std::string_view line);
  // Once: cancel the call, close input, wait for the child.
  int Close();
  const Context& ctx() const { return ctx_; }
  // SIGTERM to the group while the call goes on closing.
  void Cancel() { cancel_(); }

 private:
  friend struct Client;
  Context ctx_;
  CancelFunc cancel_;
  std::unique_ptr<Subprocess> child_;
};

namespace internal {
// The exact environment of a plug-in child.
std::vector<std::string> ChildEnvironment(const std::optional<CLIHostServices>& cli,
                                          const EnvLookup& host_env);
}  // namespace internal

}  // namespace pluvo::generationengine::pluginrpc
