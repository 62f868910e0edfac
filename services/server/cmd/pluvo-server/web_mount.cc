#include "services/server/cmd/pluvo-server/web_mount.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "packages/base/filepath.h"
#include "packages/base/strings.h"
#include "packages/base/url.h"

namespace pluvo::cmd {

namespace {

constexpr std::string_view kAPIPrefix = "/api/v1";

bool ValidMountPath(const std::string& path) {
  if (path.empty() || path[0] != '/' || path == "/") return false;
  if (path.find_first_of("\\?#%") != std::string::npos) return false;
  return filepath::Clean(path) == path;
}

// Decoded by form rules as the server decodes its own queries: "+" is a blank, a broken
// escape stays as written.
std::vector<std::pair<std::string, std::string>> DecodeQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> query;
  for (const std::string& part : strings::Split(raw, "&")) {
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string_view key = std::string_view(part).substr(0, eq);
    std::string_view value =
        eq == std::string::npos ? std::string_view() : std::string_view(part).substr(eq + 1);
    query.emplace_back(PercentDecodeLenient(key, true), PercentDecodeLenient(value, true));
  }
  return query;
}

class ForwardedBody;

// A request forwarded under another path, with the body source that reads the original's;
// it lives as long as the original's body may still arrive for it.
struct Forwarded {
  std::unique_ptr<ForwardedBody> body;
  std::optional<httpserver::Request> req;
};

// The body of the forwarded request is the original's, read through it; the forwarded
// request's own limit (its route's) is the one that counts.
class ForwardedBody final : public httpserver::internal::BodySource {
 public:
  ForwardedBody(httpserver::Request& original, httpserver::ResponseWriter& w,
                std::weak_ptr<Forwarded> owner)
      : original_(original), w_(w), owner_(std::move(owner)) {}

  bool CanDefer() const override { return original_.CanDeferBody(); }

  // The original hands its pieces over as they arrive, so that no thread waits behind the
  // mount either; its end ends the forwarded request's body.
  bool Defer(std::function<Error(std::string_view piece)> receive) override {
    std::shared_ptr<Forwarded> owner = owner_.lock();
    if (!owner || !CanDefer()) return false;
    original_.SetBodyLimit(std::numeric_limits<size_t>::max());
    original_.ReceiveBody(
        w_, std::move(receive),
        [owner](const Error& err, httpserver::Request&, httpserver::ResponseWriter&) {
          owner->req->EndDeferredBody(err);
        });
    return true;
  }

  bool Read(const std::function<bool(const char* data, size_t size)>& receive) override {
    original_.SetBodyLimit(std::numeric_limits<size_t>::max());
    bool stopped = false;
    Error err = original_.StreamBody([&](std::string_view chunk) {
      if (receive(chunk.data(), chunk.size())) return Error();
      stopped = true;
      return Error("forwarded body reader stopped");
    });
    return !err && !stopped;
  }

 private:
  httpserver::Request& original_;
  httpserver::ResponseWriter& w_;
  std::weak_ptr<Forwarded> owner_;
};

// Serves req as if its path were path: a new request with the same method, headers,
// body and context, whose target is rebuilt from the path and the query.
void ServeWithPath(const httpserver::Handler& inner, httpserver::Request& req,
                   httpserver::ResponseWriter& w, std::string path) {
  URL target;
  target.path = path;
  std::string raw_query = req.RawQuery();
  httpserver::internal::RequestInit init;
  init.method = req.Method();
  init.target = target.EscapedPath();
  if (!raw_query.empty()) init.target += "?" + raw_query;
  init.path = std::move(path);
  init.proto = req.Proto();
  init.headers = req.Header();
  init.query = DecodeQuery(raw_query);
  init.remote_addr = req.RemoteAddr();
  init.remote_port = req.RemotePort();
  init.context = req.Context();
  init.content_length = req.ContentLength();
  init.body_limit = req.BodyLimit();
  init.body_budget = req.SharedBodyBudget();
  auto forwarded = std::make_shared<Forwarded>();
  forwarded->body = std::make_unique<ForwardedBody>(req, w, forwarded);
  init.body = req.HasBody() ? forwarded->body.get() : nullptr;
  forwarded->req.emplace(std::move(init));
  // A body the inner handler receives later keeps forwarded alive until it ends.
  inner(*forwarded->req, w);
}

}  // namespace

Result<httpserver::Handler> MountedWebHandler(httpserver::Handler inner,
                                              std::string_view web_base_path,
                                              std::string_view api_base_path) {
  if (web_base_path.empty() && api_base_path.empty()) return inner;
  std::string web(web_base_path);
  if (strings::HasSuffix(web, "/")) web.pop_back();
  std::string api(api_base_path);
  if (!ValidMountPath(web) || !ValidMountPath(api) || web == api ||
      strings::HasPrefix(web + "/", api + "/") || strings::HasPrefix(api + "/", web + "/")) {
    return Error(kInvalidMountPaths, ErrorKind::kInvalidInput);
  }
  auto shared_inner = std::make_shared<httpserver::Handler>(std::move(inner));
  return httpserver::Handler(
      [shared_inner, web, api](httpserver::Request& req, httpserver::ResponseWriter& w) {
        const std::string& path = req.Path();
        if (path == web) {
          std::string location = web + "/";
          if (std::string query = req.RawQuery(); !query.empty()) location += "?" + query;
          w.Header().Set("Location", location);
          w.WriteHeader(308);
          return;
        }
        if (path == api || strings::HasPrefix(path, api + "/")) {
          ServeWithPath(*shared_inner, req, w, std::string(kAPIPrefix) + path.substr(api.size()));
          return;
        }
        if (strings::HasPrefix(path, web + "/")) {
          ServeWithPath(*shared_inner, req, w, path.substr(web.size()));
          return;
        }
        (*shared_inner)(req, w);
      });
}

}  // namespace pluvo::cmd
