// ProjectSessions: the remote session of a studio project for a remote account, found or
// created once through the CLI plug-in and remembered. Calls for one (project, store,
// account) run one at a time, so concurrent generations create at most one session.
//
//   clistore::ProjectSessions sessions(binding, store, client);
//   PLUVO_ASSIGN_OR_RETURN(std::string session_id, sessions.Ensure(ctx, account, id, name));
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/generationengine/pluginrpc/manifest.h"

namespace pluvo::service::providerconnection::clistore {

struct RemoteSession {
  std::string project_id;
  std::string provider;
  std::string account_key;
  std::string remote_session_id;
  std::string remote_session_name;
};

// The remembered sessions, keyed by (project id, provider, account key).
class GenerationProviderSessionStore {
 public:
  virtual ~GenerationProviderSessionStore() = default;
  // Nothing when no session is remembered.
  virtual Result<std::optional<RemoteSession>> Get(const Context& ctx, std::string_view project_id,
                                                   std::string_view provider,
                                                   std::string_view account_key) = 0;
  virtual Error Upsert(const Context& ctx, const RemoteSession& session) = 0;
};

// The plug-in's session operations; a search answers the id, or nothing when none matches.
class SessionClient {
 public:
  virtual ~SessionClient() = default;
  virtual Result<std::optional<std::string>> SearchExact(const Context& ctx,
                                                         const std::string& name) = 0;
  virtual Result<std::string> Create(const Context& ctx, const std::string& name) = 0;
};

class ProjectSessions {
 public:
  ProjectSessions(generationengine::pluginrpc::CLIBinding binding,
                  std::shared_ptr<GenerationProviderSessionStore> sessions,
                  std::shared_ptr<SessionClient> client, Error setup_err = Error());

  // An empty id and no error when the project id cleans to nothing.
  [[nodiscard]] Result<std::string> Ensure(const Context& ctx, std::string_view account_key,
                                           std::string_view project_id,
                                           std::string_view project_name);

 private:
  struct KeyLock {
    std::mutex mu;
    int refs = 0;
  };
  std::shared_ptr<KeyLock> Acquire(const std::string& key);
  void Release(const std::string& key, const std::shared_ptr<KeyLock>& lock);

  generationengine::pluginrpc::CLIBinding binding_;
  std::shared_ptr<GenerationProviderSessionStore> sessions_;
  std::shared_ptr<SessionClient> client_;
  Error setup_err_;
  std::mutex locks_mu_;
  std::map<std::string, std::shared_ptr<KeyLock>> locks_;
};

}  // namespace pluvo::service::providerconnection::clistore
