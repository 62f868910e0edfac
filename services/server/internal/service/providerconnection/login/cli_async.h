// CLIAsync: a CLI plug-in's asynchronous provider run under the plug-in's sign-in. Every
// call is admitted by the sign-in first; a submission also needs the signed-in account and,
// for a request that names a project, the project's remote session. A submission refused
// before the provider is called fails with the generation contract's not-submitted error.
//
//   auto provider = NewCLIAsync(plugin_provider, login, sessions);
//   PLUVO_ASSIGN_OR_RETURN(generationengine::TaskHandle handle,
//                          provider->Submit(ctx, request, id));
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/generationengine/providers.h"
#include "services/server/internal/service/providerconnection/login/cli_authentication.h"

namespace pluvo::service::providerconnection::login {

// The remote session of a project: (ctx, account key, project id, project name) → session id.
using ProjectSession = std::function<Result<std::string>(
    const Context& ctx, const std::string& account_key, const std::string& project_id,
    const std::string& project_name)>;

class CLIAsync final : public generationengine::AsyncProvider,
                       public generationengine::ReceiptSubmitter,
                       public generationengine::AsyncObserver,
                       public generationengine::AsyncCanceler {
 public:
  // session may be empty: the plug-in declares no project sessions.
  CLIAsync(std::shared_ptr<generationengine::AsyncProvider> provider,
           std::shared_ptr<CLIAuthentication> login, ProjectSession session);

  Result<generationengine::TaskHandle> Submit(const Context& ctx,
                                              const generationengine::Request& request,
                                              const std::string& attempt_id) override;
  Result<generationengine::TaskHandle> SubmitWithReceipt(const Context& ctx,
                                                         const generationengine::Request& request,
                                                         const std::string& attempt_id,
                                                         const Publish& publish) override;
  Result<generationengine::TaskUpdate> Poll(const Context& ctx,
                                            const generationengine::TaskHandle& handle) override;
  // Polls when the provider cannot observe.
  Result<generationengine::TaskUpdate> Observe(const Context& ctx,
                                               const generationengine::TaskHandle& handle) override;
  // Not cancelled, and no error, when the provider cannot cancel.
  Result<bool> Cancel(const Context& ctx, const generationengine::TaskHandle& handle) override;

 private:
  std::shared_ptr<generationengine::AsyncProvider> provider_;
  std::shared_ptr<CLIAuthentication> login_;
  ProjectSession session_;
};

std::shared_ptr<generationengine::AsyncProvider> NewCLIAsync(
    std::shared_ptr<generationengine::AsyncProvider> provider,
    std::shared_ptr<CLIAuthentication> login, ProjectSession session);

}  // namespace pluvo::service::providerconnection::login
