#include "services/server/cmd/pluvo-server/web_target_checks.h"

#include <optional>
#include <string>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/base/url.h"
#include "services/server/internal/config/env_vars.h"
#include "services/server/internal/http/middleware/origin_url.h"
#include "services/server/internal/platform/secretbox/key_source.h"

namespace pluvo::cmd {

namespace {

// The browser's Origin header is compared with the setting as it is: a path or a missing
// scheme would refuse every write.
Error CheckWebOrigin(const std::string& configured) {
  const std::string origin(strings::TrimRight(strings::TrimSpace(configured), "/"));
  if (origin.empty()) {
    return Errorf(
        "%s is required in the web target: the origin browsers open the studio at "
        "(for example https://studio.example.com)",
        config::kEnvWebOrigin);
  }
  std::optional<http::middleware::OriginURL> url = http::middleware::ParseOriginURL(origin);
  if (!url || (url->scheme != "http" && url->scheme != "https") || url->hostname.empty() ||
      strings::ToLowerASCII(origin) != url->scheme + "://" + strings::ToLowerASCII(url->host)) {
    return Errorf(
        "%s must be an origin such as https://studio.example.com (scheme and host, "
        "no path): %q",
        config::kEnvWebOrigin, origin);
  }
  return Error();
}

// The built-in addresses are those of a developer's machine: a hosted deployment that
// did not name its account service would ask nobody for its sessions.
Error CheckAccountAddress(const config::ServerConfig& cfg, const EnvLookup& lookup) {
  auto given = [&](const char* name) {
    return !strings::TrimSpace(lookup(name).value_or("")).empty();
  };
  const std::string& address = cfg.kolvane_api_base_url;
  const bool defaulted =
      !given(config::kEnvKolvaneAPIBaseURL) && !given(config::kEnvKolvaneBaseURL) &&
      (address == config::kDefaultKolvaneAPIBaseURL || address == config::kDefaultKolvaneBaseURL);
  if (defaulted || strings::TrimSpace(address).empty()) {
    return Errorf(
        "%s is required in the web target: the account service's address, which "
        "every request asks for its session",
        config::kEnvKolvaneAPIBaseURL);
  }
  Result<URL> url = ParseURL(address);
  if (!url.ok() || (url->scheme != "http" && url->scheme != "https") || url->host.empty()) {
    return Errorf("%s must be an http or https address: %q", config::kEnvKolvaneAPIBaseURL,
                  address);
  }
  return Error();
}

}  // namespace

Error CheckWebTargetSettings(const config::ServerConfig& cfg, const EnvLookup& lookup) {
  PLUVO_TRY(CheckWebOrigin(cfg.web_origin));
  PLUVO_TRY(CheckAccountAddress(cfg, lookup));
  // The messages name the variable; the key itself is dropped at once.
  PLUVO_TRY(platform::secretbox::LoadSecretBox({.web_target = true, .env = lookup}).error());
  return Error();
}

}  // namespace pluvo::cmd
