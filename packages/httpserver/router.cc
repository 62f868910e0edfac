/*
 * Registers handlers under a method and a path pattern, and sends each request through middleware
 * to the handler that matches. A group joins its base path to the pattern and passes it with its
 * middleware to RouterState::Add, which grows one segment tree per method and appends the route to
 * a list; tree nodes hold indexes into that list. For a request, Match walks the method's tree,
 * then a Chain on the stack runs router-wide middleware, the route's own and the handler, each
 * member starting the next through Next. Routers, their groups and the functions from AsHandler
 * and AsLoopCheck share one RouterState. The first request marks it as serving, after which Add
 * and Router::Use refuse changes, because requests read the table without a lock.
 */
#include "packages/httpserver/router.h"

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "packages/base/format.h"

namespace pluvo::httpserver {
namespace internal {

// A route tree node; named outside the anonymous namespace because RouterState holds it.
struct RouteNode {
  std::map<std::string, std::unique_ptr<RouteNode>, std::less<>> literals;
  std::unique_ptr<RouteNode> param;
  // The name belongs to the position, so all routes of a method that pass through param share it.
  std::string param_name;
  std::string catch_all_name;
  int catch_all_route = -1;
  // Index into RouterState::routes of the route whose pattern ends here; -1 marks a mere step
  // towards longer patterns.
  int route = -1;
};

namespace {

// "/a/b" gives "a", "b"; "/" gives one empty segment; "/a/" gives "a" and "".
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  // No segments means no match: Match then returns the root's own route, which stays -1 because a
  // registered pattern has at least one segment.
  if (path.empty() || path.front() != '/') return out;
  // Room for the segments of most API paths, taken once: a request's path is split twice.
  out.reserve(8);
  size_t start = 1;
  for (;;) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      // For "/a/" start is 3 here, the length of the path, so substr gives the empty last segment
      // and does not throw.
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

}  // namespace

struct Route {
  std::string method;
  std::string pattern;
  std::vector<Middleware> middleware;
  Handler handler;
  RouteOptions options;
};

// An index stored in a tree is the position of its route in routes, so routes may only be appended
// to. Running chains also point into engine and routes.
struct RouterState {
  std::vector<Middleware> engine;
  std::map<std::string, RouteNode, std::less<>> trees;
  std::deque<Route> routes;
  Handler no_route;
  Error err;
  std::atomic<bool> serving{false};

  void Refuse(Error e) {
    // Registration returns nothing, so the refusal is kept for Err(); later ones are dropped.
    if (!err) err = std::move(e);
  }

  void Add(std::string_view method, std::string pattern, std::vector<Middleware> middleware,
           Handler handler, RouteOptions options);
  int Match(const RouteNode& node, const std::vector<std::string_view>& segments, size_t i,
            std::vector<std::pair<std::string, std::string>>* params) const;
};

// Follows the pattern down the method's tree, adding nodes where they are missing, and stores the
// route's index where the pattern ends. A first "GET /a/:id" gives the root a literal "a", that
// node a parameter child named "id", and the child route 0.
void RouterState::Add(std::string_view method, std::string pattern,
                      std::vector<Middleware> middleware, Handler handler, RouteOptions options) {
  if (serving.load()) {
    return Refuse(Errorf("route %s %s registered while serving", method, pattern));
  }
  if (method.empty() || pattern.empty() || pattern.front() != '/') {
    return Refuse(Errorf("invalid route %s %q: patterns begin with a slash", method, pattern));
  }
  if (!handler) return Refuse(Errorf("route %s %s has no handler", method, pattern));
  std::vector<std::string_view> segments = Segments(pattern);
  RouteNode* node = &trees[std::string(method)];
  // The position the new route will take, so each path that stores it must also append exactly one
  // route.
  int index = static_cast<int>(routes.size());
  for (size_t i = 0; i < segments.size(); ++i) {
    std::string_view segment = segments[i];
    if (!segment.empty() && segment.front() == '*') {
      std::string name(segment.substr(1));
      if (name.empty() || i + 1 != segments.size()) {
        return Refuse(
            Errorf("invalid route %s %s: a catch-all stands last and has a name", method, pattern));
      }
      if (node->catch_all_route >= 0) {
        if (node->catch_all_name != name) {
          return Refuse(Errorf("route %s %s: catch-all *%s conflicts with *%s", method, pattern,
                               name, node->catch_all_name));
        }
        return Refuse(Errorf("route %s %s already registered", method, pattern));
      }
      node->catch_all_name = std::move(name);
      node->catch_all_route = index;
      routes.push_back(Route{std::string(method), std::move(pattern), std::move(middleware),
                             std::move(handler), options});
      return;
    }
    if (!segment.empty() && segment.front() == ':') {
      std::string name(segment.substr(1));
      if (name.empty()) {
        return Refuse(Errorf("invalid route %s %s: a parameter needs a name", method, pattern));
      }
      // Match takes the name from the node, so one position cannot serve two: after "/a/:id",
      // "/a/:key/b" is refused.
      if (node->param && node->param_name != name) {
        return Refuse(Errorf("route %s %s: parameter :%s conflicts with :%s at the same place",
                             method, pattern, name, node->param_name));
      }
      if (!node->param) {
        node->param = std::make_unique<RouteNode>();
        node->param_name = std::move(name);
      }
      node = node->param.get();
      continue;
    }
    auto it = node->literals.find(segment);
    if (it == node->literals.end()) {
      it = node->literals.emplace(std::string(segment), std::make_unique<RouteNode>()).first;
    }
    node = it->second.get();
  }
  // The node may exist already because a longer pattern such as "/a/:id/b" made it; only a stored
  // index means the pattern is taken.
  if (node->route >= 0) return Refuse(Errorf("route %s %s already registered", method, pattern));
  node->route = index;
  // The segment views point into pattern, so it is moved only after the walk is over.
  routes.push_back(Route{std::string(method), std::move(pattern), std::move(middleware),
                         std::move(handler), options});
}

// Depth-first search that backs out of failed branches and returns a route index or -1. On success
// params holds just the captures along the matching branch, in path order; on failure it is as it
// was on entry.
int RouterState::Match(const RouteNode& node, const std::vector<std::string_view>& segments,
                       size_t i, std::vector<std::pair<std::string, std::string>>* params) const {
  if (i == segments.size()) return node.route;
  std::string_view segment = segments[i];
  if (auto it = node.literals.find(segment); it != node.literals.end()) {
    int found = Match(*it->second, segments, i + 1, params);
    if (found >= 0) return found;
  }
  if (node.param) {
    params->emplace_back(node.param_name, std::string(segment));
    int found = Match(*node.param, segments, i + 1, params);
    if (found >= 0) return found;
    // Undoes the capture, so that the catch-all below or a caller's next branch does not inherit
    // it.
    params->pop_back();
  }
  if (node.catch_all_route >= 0) {
    // Puts the slashes back: for "/files/a/b.png" with i == 1 the value is "/a/b.png".
    std::string rest;
    for (size_t j = i; j < segments.size(); ++j) {
      rest.push_back('/');
      rest.append(segments[j]);
    }
    params->emplace_back(node.catch_all_name, std::move(rest));
    return node.catch_all_route;
  }
  return -1;
}

// One request's chain: the router-wide members, the route's members, then the handler.
struct Chain {
  const std::vector<Middleware>* engine;
  // Null when no route matched.
  const std::vector<Middleware>* route;
  const Handler* handler;
  // The route's handler reads its body whole: one still on its way is gathered first.
  bool gather_body = false;

  // Treats both lists as one sequence: with two router-wide members and one of the route, indexes
  // 0 and 1 are router-wide, 2 is the route's and 3 reaches the handler. A member that does not
  // call next ends the chain.
  void Run(size_t index, Request& req, ResponseWriter& w) const {
    if (index < engine->size()) {
      (*engine)[index](req, w, Next(this, index, &req, &w));
      return;
    }
    size_t local = index - engine->size();
    if (route != nullptr && local < route->size()) {
      (*route)[local](req, w, Next(this, index, &req, &w));
      return;
    }
    if (handler == nullptr || !*handler) return;
    // Decided only after all middleware has passed the request on, so a member that stops the
    // chain also keeps the body from being gathered here.
    if (gather_body && req.CanDeferBody()) {
      // The chain lives on the stack of the call that routed the request; the route's
      // handler, copied, runs once the body is in.
      req.ReceiveWholeBody(
          w, [run = *handler](const Error&, Request& req, ResponseWriter& w) { run(req, w); });
      return;
    }
    (*handler)(req, w);
  }
};

}  // namespace internal

// Uses the Chain on the stack of ServeHTTP, so it must be called before that call returns.
void Next::operator()() const {
  if (called_) return;
  called_ = true;
  chain_->Run(index_ + 1, *req_, *w_);
}

const std::vector<std::string>& AnyMethods() {
  static const std::vector<std::string> methods = {"GET",     "POST",   "PUT",     "PATCH", "HEAD",
                                                   "OPTIONS", "DELETE", "CONNECT", "TRACE"};
  return methods;
}

namespace {

// Joins with a single slash: "/api" with "x" and "/api/" with "/x" both give "/api/x". An empty
// relative path keeps the base, or gives "/" if that is empty too.
std::string JoinPaths(std::string_view base, std::string_view relative) {
  if (relative.empty()) return std::string(base.empty() ? "/" : base);
  std::string joined(base);
  if (!joined.empty() && joined.back() == '/' && relative.front() == '/') joined.pop_back();
  if (!joined.empty() && joined.back() != '/' && relative.front() != '/') joined.push_back('/');
  joined.append(relative);
  return joined;
}

void DefaultNoRoute(Request&, ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(404);
  w.Write("404 page not found").Ignore();
}

}  // namespace

RouteGroup::RouteGroup(std::shared_ptr<internal::RouterState> state, std::string base_path,
                       std::vector<Middleware> middleware)
    : state_(std::move(state)),
      base_path_(std::move(base_path)),
      middleware_(std::move(middleware)) {}

RouteGroup RouteGroup::Group(std::string_view relative_path) const {
  // The new group gets a copy of the middleware, so a later Use on either group leaves the other
  // unchanged.
  return RouteGroup(state_, JoinPaths(base_path_, relative_path), middleware_);
}

void RouteGroup::Use(Middleware middleware) { middleware_.push_back(std::move(middleware)); }

void RouteGroup::Handle(std::string_view method, std::string_view relative_path, Handler handler,
                        RouteOptions options) {
  state_->Add(method, JoinPaths(base_path_, relative_path), middleware_, std::move(handler),
              options);
}

void RouteGroup::Any(std::string_view path, Handler handler, RouteOptions options) {
  // Each method gets its own copy of the handler, and a refusal for one does not stop the rest.
  for (const std::string& method : AnyMethods()) Handle(method, path, handler, options);
}

Router::Router() : state_(std::make_shared<internal::RouterState>()) {}

void Router::Use(Middleware middleware) {
  // Chains read this vector by index through a pointer, so it must not grow while requests run.
  if (state_->serving.load()) {
    state_->Refuse(Errorf("middleware installed while serving"));
    return;
  }
  state_->engine.push_back(std::move(middleware));
}

// With an empty base a pattern reaches Add as written, so one without its leading slash is
// refused; a base of "/" would supply the slash.
RouteGroup Router::Root() const { return RouteGroup(state_, "", {}); }

RouteGroup Router::Group(std::string_view base_path) const {
  return RouteGroup(state_, JoinPaths("", base_path), {});
}

void Router::Handle(std::string_view method, std::string_view pattern, Handler handler,
                    RouteOptions options) {
  Root().Handle(method, pattern, std::move(handler), options);
}

void Router::Any(std::string_view path, Handler handler, RouteOptions options) {
  Root().Any(path, std::move(handler), options);
}

void Router::NoRoute(Handler handler) { state_->no_route = std::move(handler); }

Error Router::Err() const { return state_->err; }

size_t Router::RouteCount() const { return state_->routes.size(); }

std::vector<std::pair<std::string, std::string>> Router::Routes() const {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(state_->routes.size());
  for (const internal::Route& route : state_->routes) out.emplace_back(route.method, route.pattern);
  return out;
}

void Router::ServeHTTP(Request& req, ResponseWriter& w) const {
  const internal::RouterState& state = *state_;
  // Once the flag is set, the load spares later requests a write to the shared atomic.
  if (!state.serving.load(std::memory_order_relaxed)) state_->serving.store(true);
  int index = -1;
  std::vector<std::pair<std::string, std::string>> params;
  if (auto tree = state.trees.find(req.Method()); tree != state.trees.end()) {
    index = state.Match(tree->second, internal::Segments(req.Path()), 0, &params);
  }
  // The chain keeps only a pointer to its handler, so the default needs a Handler object that
  // outlives this expression.
  static const Handler kDefaultNoRoute = DefaultNoRoute;
  internal::Chain chain{&state.engine, nullptr, state.no_route ? &state.no_route : &kDefaultNoRoute,
                        false};
  if (index >= 0) {
    const internal::Route& route = state.routes[static_cast<size_t>(index)];
    req.SetRoute(route.pattern, std::move(params));
    // Set before the chain runs, so the limit already holds when a member or the handler reads the
    // body.
    if (route.options.body_limit > 0) req.SetBodyLimit(route.options.body_limit);
    chain.route = &route.middleware;
    chain.handler = &route.handler;
    chain.gather_body = !route.options.receives_body;
  }
  chain.Run(0, req, w);
}

// Repeats the match that ServeHTTP makes and drops the captures, so the answer concerns the route
// the request will take. Without a match it is false.
bool Router::RunsOnLoop(std::string_view method, std::string_view path) const {
  const internal::RouterState& state = *state_;
  auto tree = state.trees.find(method);
  if (tree == state.trees.end()) return false;
  std::vector<std::pair<std::string, std::string>> params;
  int index = state.Match(tree->second, internal::Segments(path), 0, &params);
  return index >= 0 && state.routes[static_cast<size_t>(index)].options.on_loop;
}

LoopCheck Router::AsLoopCheck() const {
  // The captured Router shares ownership of the table, so the function stays valid after this
  // Router is gone.
  return [router = Router(state_)](std::string_view method, std::string_view path) {
    return router.RunsOnLoop(method, path);
  };
}

Handler Router::AsHandler() const {
  return [router = Router(state_)](Request& req, ResponseWriter& w) { router.ServeHTTP(req, w); };
}

}  // namespace pluvo::httpserver
