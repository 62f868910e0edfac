// Router: routes requests by method and path pattern through an ordered middleware chain.
//
// Patterns are segments between slashes: a literal matches itself, ":name" matches one
// segment (readable as req.Param("name")), a final "*name" matches the rest of the path
// with its leading slash. At one position a literal wins over a parameter and a parameter
// over a catch-all; when the preferred branch fails further down, the next one is tried.
// The route is matched before any middleware runs, so middleware sees RoutePattern() and
// the parameters. Router-wide middleware (Use) runs for every request, matched or not,
// in the order installed; a group's middleware runs after it, for that group's routes.
// Requests that match no route run the router-wide chain and then the NoRoute handler.
//
//   Router router;
//   router.Use(RequestLog());
//   RouteGroup api = router.Group("/api/v1");
//   api.Use(Guard());
//   api.Get("/projects/:projectId", GetProject);
//   router.NoRoute(NotFound);
//   if (Error err = router.Err()) return err;   // a refused registration
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/base/error.h"
#include "packages/httpserver/request.h"
#include "packages/httpserver/response_writer.h"

namespace pluvo::httpserver {

using Handler = std::function<void(Request& req, ResponseWriter& w)>;

class Next;
// A member of the chain: answers and returns, or calls next() and may then act on the
// answer (w.Status(), w.BytesWritten()).
using Middleware = std::function<void(Request& req, ResponseWriter& w, const Next& next)>;

namespace internal {
struct RouterState;
struct Chain;
}  // namespace internal

// Runs the rest of the chain; a second call does nothing.
class Next {
 public:
  void operator()() const;

 private:
  friend struct internal::Chain;
  Next(const internal::Chain* chain, size_t index, Request* req, ResponseWriter* w)
      : chain_(chain), index_(index), req_(req), w_(w) {}
  const internal::Chain* chain_;
  size_t index_;
  Request* req_;
  ResponseWriter* w_;
  mutable bool called_ = false;
};

struct RouteOptions {
  // Largest request body the route accepts; 0 keeps the server's default.
  size_t body_limit = 0;
  // The handler takes its body itself as it arrives (Request::ReceiveBody). Without it, a
  // body still on its way when the handler is due is gathered whole first, within the
  // route's limit and without a thread waiting for it, so that the handler's Body() never
  // waits on the client. A handler that raises its limit must receive its body itself, or
  // say the higher limit here.
  bool receives_body = false;
  // The route's whole chain is short work that never waits (no lock others hold long, no
  // disk, no network, no body to read): a request without a body runs on the event loop
  // that read it, which saves handing it to a worker and waking that worker.
  bool on_loop = false;
};

// Whether a request with this method and path, and no body, may run on the event loop.
using LoopCheck = std::function<bool(std::string_view method, std::string_view path)>;

// The nine methods one "any" registration covers.
const std::vector<std::string>& AnyMethods();

// Routes below a base path, with middleware of their own (copied into each route when it
// is registered, so Use affects only later registrations).
class RouteGroup {
 public:
  RouteGroup Group(std::string_view relative_path) const;
  void Use(Middleware middleware);

  void Handle(std::string_view method, std::string_view relative_path, Handler handler,
              RouteOptions options = {});
  void Get(std::string_view path, Handler h, RouteOptions o = {}) { Handle("GET", path, h, o); }
  void Post(std::string_view path, Handler h, RouteOptions o = {}) { Handle("POST", path, h, o); }
  void Put(std::string_view path, Handler h, RouteOptions o = {}) { Handle("PUT", path, h, o); }
  void Patch(std::string_view path, Handler h, RouteOptions o = {}) { Handle("PATCH", path, h, o); }
  void Delete(std::string_view path, Handler h, RouteOptions o = {}) {
    Handle("DELETE", path, h, o);
  }
  void Head(std::string_view path, Handler h, RouteOptions o = {}) { Handle("HEAD", path, h, o); }
  void Options(std::string_view path, Handler h, RouteOptions o = {}) {
    Handle("OPTIONS", path, h, o);
  }
  // The same handler for every method of AnyMethods().
  void Any(std::string_view path, Handler handler, RouteOptions options = {});

  const std::string& BasePath() const { return base_path_; }

 private:
  friend class Router;
  RouteGroup(std::shared_ptr<internal::RouterState> state, std::string base_path,
             std::vector<Middleware> middleware);

  std::shared_ptr<internal::RouterState> state_;
  std::string base_path_;
  std::vector<Middleware> middleware_;
};

class Router {
 public:
  Router();

  // Router-wide middleware, run for every request in the order installed.
  void Use(Middleware middleware);
  // The group at the root (no base path, no middleware of its own).
  RouteGroup Root() const;
  RouteGroup Group(std::string_view base_path) const;
  void Handle(std::string_view method, std::string_view pattern, Handler handler,
              RouteOptions options = {});
  void Get(std::string_view path, Handler h, RouteOptions o = {}) { Handle("GET", path, h, o); }
  void Post(std::string_view path, Handler h, RouteOptions o = {}) { Handle("POST", path, h, o); }
  void Put(std::string_view path, Handler h, RouteOptions o = {}) { Handle("PUT", path, h, o); }
  void Patch(std::string_view path, Handler h, RouteOptions o = {}) { Handle("PATCH", path, h, o); }
  void Delete(std::string_view path, Handler h, RouteOptions o = {}) {
    Handle("DELETE", path, h, o);
  }
  void Any(std::string_view path, Handler handler, RouteOptions options = {});
  // Answers requests that match no route, after the router-wide chain.
  void NoRoute(Handler handler);

  // The first registration the router refused (a repeated method and pattern, two
  // parameter names at one position, a catch-all before the end, a malformed pattern).
  Error Err() const;
  // Number of registered method-and-pattern routes.
  size_t RouteCount() const;
  // Every registered route as (method, pattern), in the order registered; an "any" route
  // appears once per method.
  std::vector<std::pair<std::string, std::string>> Routes() const;

  // Routes one request. The table must be complete before the first call.
  void ServeHTTP(Request& req, ResponseWriter& w) const;
  // The router as a server handler (shares this router's table).
  Handler AsHandler() const;
  // Whether the route a request would take was registered with on_loop; shares the table.
  // For ServerOptions::on_loop.
  bool RunsOnLoop(std::string_view method, std::string_view path) const;
  LoopCheck AsLoopCheck() const;

 private:
  explicit Router(std::shared_ptr<internal::RouterState> state) : state_(std::move(state)) {}
  std::shared_ptr<internal::RouterState> state_;
};

}  // namespace pluvo::httpserver
