// RuntimeExtension: an edition extension attached to the application. The runtime module
// initialises it once at start with the host record (and the credential store) and closes it
// with the settings module; the router asks it for its name, lets it add route families
// behind the common middleware chain, and finds optional abilities by type test: a
// middleware of its own (HTTPMiddlewareProvider), the signed-in account of a web request
// (WebAccountProvider) and the maker account's credential (QuorvelCredentialSourceProvider).
//
//   class Commercial : public RuntimeExtension, public WebAccountProvider { ... };
//   options.edition_extensions.push_back(std::make_shared<Commercial>());
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/httpserver/router.h"
#include "services/server/internal/service/generation/core/collaborators.h"
#include "services/server/internal/service/settings/credential_reader.h"

namespace pluvo::service::promptpacks {
class PromptPackService;
}  // namespace pluvo::service::promptpacks

namespace pluvo::http::router {

struct RuntimeExtensionIdentity {
  std::string name;
  std::string version;
  std::vector<std::string> capabilities;
};

// The credential service as an extension sees it.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  [[nodiscard]] virtual Error Clear(std::string_view key) = 0;
  [[nodiscard]] virtual Result<service::settings::StoredCredential> Get(std::string_view key) = 0;
  [[nodiscard]] virtual Error Set(std::string_view key, std::string_view value) = 0;
};

// What an extension is initialised with: the target and the configured roots of the maker's
// online business service, and the running credential store.
struct RuntimeExtensionHost {
  bool web_mode = false;
  std::string web_origin;
  std::string kolvane_base_url;
  std::string kolvane_api_base_url;
  std::shared_ptr<CredentialStore> credential_store;
};

// What an extension's routes may use of the application.
struct RuntimeExtensionServices {
  std::shared_ptr<service::promptpacks::PromptPackService> prompt_packs;
  std::string workspace_dir;
};

class RuntimeExtension {
 public:
  virtual ~RuntimeExtension() = default;
  // Releases what the extension holds; runs when the settings module closes, also after a
  // failed Initialize.
  [[nodiscard]] virtual Error Close() { return Error(); }
  virtual RuntimeExtensionIdentity Identity() const = 0;
  // Called once when the runtime module starts.
  [[nodiscard]] virtual Error Initialize(const RuntimeExtensionHost&) { return Error(); }
  // Adds the extension's route families to the engine.
  virtual void RegisterRoutes(httpserver::Router& engine,
                              const RuntimeExtensionServices& services) = 0;
};

// Optional: an extension that runs a middleware of its own in the full router's chain.
class HTTPMiddlewareProvider {
 public:
  virtual ~HTTPMiddlewareProvider() = default;
  virtual httpserver::Middleware HTTPMiddleware() = 0;
};

// Optional: an extension that knows the signed-in account of a web request.
class WebAccountProvider {
 public:
  virtual ~WebAccountProvider() = default;
  // The account id ("" when nobody is signed in), or the lookup's failure.
  virtual Result<std::string> WebAccountID(const Context& request_context) = 0;
};

// Optional: an extension that holds the maker's online account credential. A null source
// means it has none to offer.
class QuorvelCredentialSourceProvider {
 public:
  virtual ~QuorvelCredentialSourceProvider() = default;
  virtual std::shared_ptr<service::generation::core::QuorvelCredentialSource>
  QuorvelCredentialSource() = 0;
};

}  // namespace pluvo::http::router
