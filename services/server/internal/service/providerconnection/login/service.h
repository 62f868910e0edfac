// Service: the one registry through which the settings pages begin, check and end provider
// sign-ins. Operations are keyed by provider (its credential id) and run one at a time per
// provider, each inside a workspace admission of the runtime manager; plug-in sign-ins
// registered here are owned by it: it reports whether any is busy, so the runtime directory
// is not moved underneath one, and closes them all at shutdown.
//
//   Service logins(std::make_shared<CredentialsOver>(credential_service), admission);
//   PLUVO_TRY(logins.RegisterPluginLogin("codex-cli", device_login));
//   PLUVO_ASSIGN_OR_RETURN(APIKeyLoginResult begun, logins.BeginProviderLogin(ctx, "codex-cli",
//   false));
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/json_record.h"
#include "packages/base/one_shot.h"
#include "packages/base/result.h"
#include "services/server/internal/service/credentials/login_account.h"
#include "services/server/internal/service/credentials/records.h"
#include "services/server/internal/service/providerconnection/login/cli_authentication.h"
#include "services/server/internal/service/providerconnection/login/lifecycle.h"
#include "services/server/internal/service/providerconnection/login/records.h"

namespace pluvo::service::credentials {
class Service;
}  // namespace pluvo::service::credentials

namespace pluvo::service::providerconnection::login {

using credentials::APIKeyList;
using credentials::APIKeyProvider;

struct APIKeyLoginResult {
  std::vector<APIKeyProvider> providers;
  ProviderLoginChallenge login;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("providers", &APIKeyLoginResult::providers),
                      json::Field("login", &APIKeyLoginResult::login));
};

// What the service needs of the credential service.
class Credentials {
 public:
  virtual ~Credentials() = default;
  virtual Error Clear(std::string_view provider_id) = 0;
  virtual Result<APIKeyList> ClearAPIKey(const Context& ctx, std::string_view provider_id) = 0;
  virtual std::pair<APIKeyProvider, bool> FindAPIKeyProvider(std::string_view provider_id) = 0;
  virtual Result<APIKeyList> ListAPIKeys(const Context& ctx) = 0;
  virtual Error Set(std::string_view provider_id, std::string_view value) = 0;
};

// The credential service as the facade.
class CredentialsOver final : public Credentials {
 public:
  explicit CredentialsOver(std::shared_ptr<credentials::Service> service)
      : service_(std::move(service)) {}
  Error Clear(std::string_view provider_id) override;
  Result<APIKeyList> ClearAPIKey(const Context& ctx, std::string_view provider_id) override;
  std::pair<APIKeyProvider, bool> FindAPIKeyProvider(std::string_view provider_id) override;
  Result<APIKeyList> ListAPIKeys(const Context& ctx) override;
  Error Set(std::string_view provider_id, std::string_view value) override;

 private:
  std::shared_ptr<credentials::Service> service_;
};

// The credential service's account handle as a sign-in's remembered account.
class AccountOver final : public LoginAccount {
 public:
  explicit AccountOver(credentials::LoginAccount account) : account_(std::move(account)) {}
  Error Confirm(const Context& ctx, const std::string& account_key) override;
  Error Reset(const Context& ctx, bool forget) override;
  Result<std::string> Stored(const Context& ctx) override;

 private:
  credentials::LoginAccount account_;
};

// The operations of one provider's sign-in. Close present makes the sign-in owned by the
// service, which then needs its WorkspaceBusy as well.
struct ProviderLoginOperations {
  std::function<Result<APIKeyLoginResult>(const Context&, bool force)> begin;
  std::function<Result<APIKeyLoginResult>(const Context&, const std::string& device_code)> complete;
  std::function<Result<APIKeyList>(const Context&)> logout;
  std::function<Error(const Context&)> close;
  std::function<bool()> workspace_busy;
};

// The runtime manager's workspace admission: the release, or why it is refused.
using WorkspaceAdmission = std::function<Result<std::function<void()>>(const Context&)>;

class Service {
 public:
  // Without an admission every operation is admitted.
  explicit Service(std::shared_ptr<Credentials> credentials,
                   WorkspaceAdmission admission = nullptr);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  Error RegisterPluginLogin(const std::string& provider_id, std::shared_ptr<PluginLogin> login);
  Error SetProviderLoginOperations(const std::string& provider_id,
                                   ProviderLoginOperations operations);
  // Closers and busy checks already recorded stay.
  void RemoveProviderLoginOperations(const std::string& provider_id);

  Result<APIKeyLoginResult> BeginProviderLogin(const Context& ctx, const std::string& provider_id,
                                               bool force);
  Result<APIKeyLoginResult> CompleteProviderLogin(const Context& ctx,
                                                  const std::string& provider_id,
                                                  const std::string& device_code);
  // Signs an "oauth" provider out; clears any other provider's typed key.
  Result<APIKeyList> ClearAPIKey(const Context& ctx, const std::string& provider_id);
  // Marks or unmarks an "oauth" provider's slot as signed in ("oauth:" + the time).
  Error UpdateProviderLoginReadiness(const Context& ctx, const std::string& provider_id,
                                     bool ready);

  // True while an operation is inside the service or an owned sign-in reports busy.
  bool WorkspaceBusy() const;
  // Closes every owned sign-in and waits for the operations inside; every call answers the
  // joined close errors once closing has ended, or its context's error when that ends first.
  Error Close(const Context& ctx);

 private:
  struct Entry {
    ProviderLoginOperations operations;
    std::shared_ptr<Slot> use;
  };
  struct Inside {
    Context ctx;
    OnceRelease release;
  };
  Result<Inside> Enter(const Context& ctx);
  std::shared_ptr<Entry> FindEntry(std::string_view provider_id) const;
  template <typename T>
  Result<T> WithProviderLogin(
      const Context& ctx, const std::string& provider_id,
      const std::function<Result<T>(const Context&, const ProviderLoginOperations&)>& run);

  const std::shared_ptr<Credentials> credentials_;
  const WorkspaceAdmission admission_;
  mutable std::mutex dispatch_mu_;  // guards dispatch_
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> dispatch_;

  mutable std::mutex lifecycle_mu_;  // guards every field below
  bool closing_ = false;
  Context ctx_;
  CancelFunc cancel_;
  int64_t active_ = 0;
  std::condition_variable drained_;
  OneShot closed_;
  std::vector<std::function<Error(const Context&)>> closers_;
  std::vector<std::function<bool()>> busy_checks_;
  Error close_err_;  // written before closed_ fires
  std::thread closer_;
};

}  // namespace pluvo::service::providerconnection::login
