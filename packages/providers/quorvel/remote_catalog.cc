/*
 * Holds one compiled manifest in memory with the account and time it was loaded for, and compares
 * callers' routes with it. Load fetches, decodes and compiles without the lock, then swaps the
 * result in under the exclusive lock; Check and Definition read under the shared lock. Until a
 * Load succeeds, every route is refused.
 */
#include "packages/providers/quorvel/remote_catalog.h"

#include <mutex>
#include <utility>

#include "packages/base/strings.h"
#include "packages/base/url.h"
#include "packages/providers/quorvel/manifest.h"

namespace pluvo::providers::quorvel {
namespace {

namespace gen = generationengine;

constexpr char kPublicCatalogPath[] = "/ai/api/v1/generation/catalog";

Error CatalogUnavailable() { return Error("Quorvel 模型目录暂不可用"); }
Error CatalogChanged() { return Error("Quorvel 模型目录已变化或暂不可用，请刷新后重试"); }

void ClearPresentation(std::vector<gen::ParamOption>& options) {
  for (gen::ParamOption& option : options) option.label_translations.clear();
}

}  // namespace

// Whatever is not cleared here counts as a change, pricing and its revision included. A new
// display-only field has to be cleared here too, or a mere relabelling would refuse the route.
gen::ModelRoute RemoteExecutionRoute(const gen::ModelRoute& route) {
  gen::ModelRoute out = route.Clone();
  out.label_translations.clear();
  out.help_translations.clear();
  out.presentation.reset();
  for (gen::ParamSpec& param : out.params) {
    param.label_translations.clear();
    param.help_translations.clear();
    ClearPresentation(param.options);
  }
  for (gen::RouteParamGroup& group : out.param_groups) {
    group.label_translations.clear();
    group.help_translations.clear();
  }
  return out;
}

bool SameRemoteRoute(const gen::ModelRoute& a, const gen::ModelRoute& b) {
  return RemoteExecutionRoute(a) == RemoteExecutionRoute(b);
}

Result<std::string> PublicCatalogURL(std::string_view base_url) {
  PLUVO_ASSIGN_OR_RETURN(URL url, ParseURL(base_url));
  // Slashes go first so that the suffix can match: "/base/api/v1//" becomes "/base/api/v1", then
  // "/base".
  std::string_view path = strings::TrimRight(url.path, "/");
  if (path.ends_with("/api/v1")) path.remove_suffix(std::string_view("/api/v1").size());
  url.path = std::string(path) + kPublicCatalogPath;
  url.raw_path.clear();
  return url.String();
}

// The gateway is built from config_, since the parameter has been moved from by then; config_ must
// stay declared before gateway_. The time source is kept by reference and must outlive this
// object.
RemoteCatalog::RemoteCatalog(Config config, const TimeSource& time)
    : config_(std::move(config)), gateway_(config_), time_(time) {}

void RemoteCatalog::Invalidate() {
  std::unique_lock lock(mu_);
  subject_.clear();
  loaded_at_.reset();
  models_.clear();
}

void RemoteCatalog::InvalidateUnlessCut(const Context& ctx) {
  // A lookup its caller gave up on (a request cut short, the server stopping) says nothing
  // of the account: the models stay for the requests still running.
  if (!ctx.Done()) Invalidate();
}

Result<Response> RemoteCatalog::Fetch(const Context& ctx, const std::string& base,
                                      const std::string& subject) {
  if (!config_.public_catalog) {
    int status = 0;
    return gateway_.Request(ctx, subject, "GET", "/models/catalog", "", "", &status);
  }
  // Anonymous: no credential, nothing but Accept, no redirect followed.
  PLUVO_ASSIGN_OR_RETURN(std::string url, PublicCatalogURL(base));
  httpclient::Request request{.method = "GET", .url = std::move(url)};
  request.headers.Set("Accept", "application/json");
  // The extra byte lets Load tell a body over the limit from one that just fits.
  request.max_response_bytes = kMaxManifestBytes + 1;
  request.follow_redirects = false;
  PLUVO_ASSIGN_OR_RETURN(httpclient::Response response, config_.client->Do(ctx, request));
  return Response{.body = std::move(response.body), .status = response.status};
}

Result<gen::ModelCatalog> RemoteCatalog::Load(const Context& ctx) {
  PLUVO_ASSIGN_OR_RETURN(std::string base, APIBaseURL(config_.base_url));
  std::string subject;
  if (!config_.public_catalog) {
    Result<Credential> credential = CurrentCredential(ctx, config_.credentials.get(), "");
    if (!credential.ok()) {
      InvalidateUnlessCut(ctx);
      return credential.error();
    }
    subject = credential->subject_id;
  }
  {
    // No model of one account outlives a change of account.
    std::unique_lock lock(mu_);
    // Cleared before the fetch, so the old models are gone even if the fetch then fails.
    if (subject != subject_) {
      models_.clear();
      loaded_at_.reset();
    }
  }

  Result<Response> fetched = Fetch(ctx, base, subject);
  if (!fetched.ok() || fetched->status != 200 ||
      fetched->body.size() > static_cast<size_t>(kMaxManifestBytes)) {
    return CatalogUnavailable();
  }
  PLUVO_ASSIGN_OR_RETURN(Manifest manifest, DecodeManifest(fetched->body));
  PLUVO_ASSIGN_OR_RETURN(CompiledCatalog compiled, CompileCatalog(manifest.models));

  if (!config_.public_catalog) {
    // The account may have changed during the fetch. Naming the subject makes this read fail for
    // another account, and the fetched manifest is dropped.
    Result<Credential> again = CurrentCredential(ctx, config_.credentials.get(), subject);
    if (!again.ok()) {
      InvalidateUnlessCut(ctx);
      return again.error();
    }
  }
  // The zero bytes keep the parts apart: without them "ab" + "c" and "a" + "bc" would give the
  // same digest.
  const std::string revision =
      Digest(base + std::string(1, '\0') + subject + std::string(1, '\0') + manifest.revision);
  for (gen::ModelRoute& route : compiled.catalog.routes) {
    if (route.pricing) route.pricing->revision = revision;
  }
  // The cached copies need the same revision as the returned routes, because Check compares the
  // two with pricing left in.
  for (auto& [id, model] : compiled.models) {
    if (model.route.pricing) model.route.pricing->revision = revision;
    model.subject = subject;
  }

  // Subject, time and models change under one lock, so no reader sees new models with the old
  // account.
  std::unique_lock lock(mu_);
  subject_ = subject;
  loaded_at_ = time_.Now();
  models_ = std::move(compiled.models);
  return std::move(compiled.catalog);
}

Error RemoteCatalog::Check(const Context& ctx, const gen::ModelRoute& route) {
  // Read before taking the lock: a failure leads to Invalidate, which locks mu_ exclusively and
  // would deadlock under a shared lock held here.
  Result<Credential> credential = CurrentCredential(ctx, config_.credentials.get(), "");
  if (!credential.ok()) {
    InvalidateUnlessCut(ctx);
    return credential.error();
  }
  std::shared_lock lock(mu_);
  // Exactly 60 s still passes. The public catalog skips the subject comparison but still needs a
  // credential.
  const bool stale = !loaded_at_ || time_.Now() - *loaded_at_ > kStaleAfter ||
                     (!config_.public_catalog && credential->subject_id != subject_);
  auto it = models_.find(route.id);
  if (stale || it == models_.end() || !it->second.entry.available ||
      !SameRemoteRoute(it->second.route, route)) {
    return CatalogChanged();
  }
  return Error();
}

// Ignores age, account and availability, which are for Check to judge. The copy stays valid after
// a later Load replaces the cache.
std::optional<RemoteModel> RemoteCatalog::Definition(const gen::ModelRoute& route) const {
  std::shared_lock lock(mu_);
  auto it = models_.find(route.id);
  if (it == models_.end() || !SameRemoteRoute(it->second.route, route)) return std::nullopt;
  return it->second;
}

}  // namespace pluvo::providers::quorvel
