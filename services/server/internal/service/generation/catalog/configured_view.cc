/*
 * Decides whether a route can run and, if not, which error explains it. Configured gives a yes or
 * no, RequireConfigured gives the reason, and NewProvider requires that reason to be empty before
 * it asks the runtime for a provider. With a runtime installed its own check has the last word;
 * without one the stored keys decide.
 */
#include "services/server/internal/service/generation/catalog/configured_view.h"

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/generationengine/errors.h"
#include "services/server/internal/service/generation/catalog/catalog_messages.h"

namespace pluvo::service::generation::catalog {
namespace {

// The runtime's check of a route under the configuration limit on ctx.
Error CheckWithin(generationplugins::Runtime& runtime, const Context& ctx,
                  const std::string& route_id) {
  auto [limited, cancel] = WithTimeout(ctx, kConfigurationCheckLimit);
  Error err = runtime.Check(limited, route_id);
  cancel();
  return err;
}

// A missing language gives an empty string, which the caller below reads as no message of its own.
std::string MessageText(const contract::Translations& texts, const std::string& language) {
  auto it = texts.find(language);
  return it == texts.end() ? "" : it->second;
}

bool Available(const contract::ModelRoute& route) {
  return route.status == contract::kRouteStatusAvailable;
}

Error NotAvailable(const contract::ModelRoute& route) {
  return Error(route.status_reason.empty() ? std::string(kProviderUnavailableMessage)
                                           : route.status_reason);
}

}  // namespace

Error RequireConfiguredCredentials(bool configured, const std::string& label,
                                   const contract::ModelRoute& route) {
  // Availability outranks configuration: even with configured set to true, an unavailable route
  // returns its status reason, or the general message when that reason is empty.
  if (!Available(route)) return NotAvailable(route);
  if (configured) return Error();
  if (route.presentation) {
    const contract::Translations& message = route.presentation->unavailable_message;
    const std::string zh = MessageText(message, "zh-CN");
    // The zh-CN text decides whether the route's own message is used; without it the general
    // sign-in hint below applies.
    if (!zh.empty()) return Errorf("%s / %s", zh, MessageText(message, "en"));
  }
  return Errorf("%s 尚未配置或登录，请在模型接入中配置 / Configure or sign in from Model Access",
                label);
}

bool ConfiguredView::ProviderEnabled(const std::string& provider) const {
  return configuration_.policy && configuration_.policy->GenerationProviderEnabled(provider);
}

// The quick tests of installation, status and policy come first, so the check, which may use the
// whole time limit, runs only for a route that passes them.
bool ConfiguredView::ConfiguredWithin(const Context& ctx, const contract::ModelRoute& route) const {
  if (plugins_.installation_error()) return false;
  generationplugins::Runtime* runtime = plugins_.InstalledRuntime();
  if (runtime && !runtime->FindRoute(route.id)) return false;
  if (!Available(route)) return false;
  if (route.provider == kRetiredSubscriptionProvider || !ProviderEnabled(route.provider)) {
    return false;
  }
  // An Error tests true when it holds a failure, so a passing check negates to configured.
  if (runtime) return !CheckWithin(*runtime, ctx, route.id);
  // A route that lists no keys must be refused here, since the loop below would otherwise pass it
  // without testing anything.
  if (route.auth_keys.empty() || !configuration_.credentials) return false;
  for (const std::string& key : route.auth_keys) {
    Result<StoredKey> stored = configuration_.credentials->GetAPIKey(Context::Background(), key);
    // Every listed key must be readable and not blank: with two keys, one of them stored as
    // spaces, the route is not configured.
    if (!stored.ok() || strings::TrimSpace(stored->value).empty()) return false;
  }
  return true;
}

bool ConfiguredView::Configured(const contract::ModelRoute& route) const {
  return ConfiguredWithin(Context::Background(), route);
}

bool ConfiguredView::RouteConfigured(const std::string& route_id) const {
  Result<std::optional<contract::ModelRoute>> declared = plugins_.LookupRouteDeclaration(route_id);
  // A failed lookup and an unknown id both count as not configured.
  if (!declared.ok() || !declared->has_value()) return false;
  return Configured(**declared);
}

std::string ConfiguredView::CredentialLabel(const contract::ModelRoute& route) const {
  if (route.auth_keys.empty()) return route.provider;
  if (!configuration_.credentials) return route.auth_keys.front();
  return configuration_.credentials->ProviderLabel(route.auth_keys.front());
}

Error ConfiguredView::RequireConfigured(const contract::ModelRoute& route) const {
  if (plugins_.installation_error()) return plugins_.installation_error();
  generationplugins::Runtime* runtime = plugins_.InstalledRuntime();
  if (runtime && !runtime->FindRoute(route.id)) {
    return Errorf("unknown generation route %q", route.id);
  }
  if (route.provider == kRetiredSubscriptionProvider) {
    return Error(std::string(kRetiredChannelMessage));
  }
  // Runs the check directly rather than through Configured, which would reduce its error to a
  // plain false.
  if (Available(route) && runtime && ProviderEnabled(route.provider)) {
    Error err = CheckWithin(*runtime, Context::Background(), route.id);
    // A missing key becomes the hint that names the credential. Other failures keep their own
    // text, and a passing check returns an empty error.
    if (Is(err, contract::ErrAPIKeyRequired())) {
      return RequireConfiguredCredentials(false, CredentialLabel(route), route);
    }
    return err;
  }
  // Reached for an unavailable route, a disabled provider or no runtime. In the first two cases
  // Configured returns false without running a check.
  return RequireConfiguredCredentials(Configured(route), CredentialLabel(route), route);
}

Result<std::shared_ptr<contract::Provider>> ConfiguredView::NewProvider(
    const contract::ModelRoute& route) const {
  if (plugins_.installation_error()) return plugins_.installation_error();
  // Tested before RequireConfigured, so an unavailable route reports its status reason even when
  // its provider is the retired one.
  if (!Available(route)) return NotAvailable(route);
  PLUVO_TRY(RequireConfigured(route));
  generationplugins::Runtime* runtime = plugins_.InstalledRuntime();
  // Stored keys alone can satisfy RequireConfigured, but a provider can only come from a runtime.
  if (!runtime) return generationplugins::ErrPluginsNotInstalled();
  return runtime->Provider(Context::Background(), route.id);
}

}  // namespace pluvo::service::generation::catalog
