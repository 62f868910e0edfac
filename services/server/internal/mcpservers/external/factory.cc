#include "services/server/internal/mcpservers/external/factory.h"

#include <mutex>
#include <string>
#include <utility>

#include "packages/base/log.h"
#include "services/server/internal/mcpservers/external/server.h"

namespace pluvo::mcpservers::external {

namespace {

// The one server every request shares: it holds nothing of a request (each call brings its
// own context), so building it per request only repeated the same work. A failed build is
// not kept: the next request tries again.
class SharedExternalServer {
 public:
  explicit SharedExternalServer(ExternalRouteDeps deps) : deps_(std::move(deps)) {}

  std::shared_ptr<mcp::sdk::Server> Get() {
    std::lock_guard lock(mu_);
    if (server_) return server_;
    Result<BuiltExternalServer> built = NewExternalServerFromWorkspace(
        deps_.workspace, "http", deps_.events, deps_.skills, deps_.scopes);
    if (!built.ok()) {
      log::Default().Error(
          "external mcp http server unavailable",
          {{"workspace_dir", deps_.workspace ? deps_.workspace->Dir() : std::string()},
           {"error", built.error().Message()}});
      return nullptr;
    }
    server_ = built->server;
    return server_;
  }

 private:
  const ExternalRouteDeps deps_;
  std::mutex mu_;
  std::shared_ptr<mcp::sdk::Server> server_;  // guarded by mu_
};

}  // namespace

http::mcproutes::ServerFactory ExternalServerFactory(ExternalRouteDeps deps) {
  auto shared = std::make_shared<SharedExternalServer>(std::move(deps));
  return [shared](httpserver::Request&) { return shared->Get(); };
}

}  // namespace pluvo::mcpservers::external
