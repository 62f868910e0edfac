// RuntimeExtension: an edition extension attached to the application. The router asks it
// for its name, lets it add route families behind the common middleware chain, and finds
// two optional abilities by type test: a middleware of its own (HTTPMiddlewareProvider)
// and the signed-in account of a web request (WebAccountProvider).
//
//   class Commercial : public RuntimeExtension, public WebAccountProvider { ... };
//   options.edition_extensions.push_back(std::make_shared<Commercial>());
#pragma once

#include <memory>
#include <string>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/httpserver/router.h"

namespace pluvo::service::promptpacks {
class PromptPackService;
}  // namespace pluvo::service::promptpacks

namespace pluvo::http::router {

struct RuntimeExtensionIdentity {
  std::string name;
};

// What an extension's routes may use of the application.
struct RuntimeExtensionServices {
  std::shared_ptr<service::promptpacks::PromptPackService> prompt_packs;
  std::string workspace_dir;
};

class RuntimeExtension {
 public:
  virtual ~RuntimeExtension() = default;
  virtual RuntimeExtensionIdentity Identity() const = 0;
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

}  // namespace pluvo::http::router
