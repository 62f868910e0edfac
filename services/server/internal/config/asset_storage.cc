/*
 * Turns raw asset storage settings into a consistent set or the first error found. Normalize trims
 * and defaults the back end and processor, checks them against each other and the mode, then
 * cleans the prefix. A local back end returns at that point, so the endpoint, bucket and
 * credentials are examined only for cloud storage.
 */
#include "services/server/internal/config/asset_storage.h"

#include <string_view>

#include "packages/base/strings.h"
#include "packages/base/url.h"
#include "services/server/internal/domain/catalog_id.h"

namespace pluvo::config::assetstorage {
namespace {

bool ValidEndpoint(std::string_view endpoint) {
  auto parsed = ParseURL(endpoint);
  if (!parsed.ok()) return false;
  const URL& url = *parsed;
  return (url.scheme == "http" || url.scheme == "https") && !url.host.empty() && !url.user &&
         url.raw_query.empty() && !url.force_query && url.fragment.empty() &&
         (url.path.empty() || url.path == "/");
}

bool ValidBucket(std::string_view bucket) {
  // The explicit length 5 is needed because the set contains a NUL; without it the view would end
  // there and lose "\r" and "\n".
  return !bucket.empty() &&
         bucket.find_first_of(std::string_view("/\\\0\r\n", 5)) == std::string_view::npos;
}

}  // namespace

Result<Config> Normalize(Config config, bool web_mode) {
  config.backend = strings::TrimSpaceCopy(config.backend);
  config.processor = strings::TrimSpaceCopy(config.processor);
  if (config.backend.empty()) config.backend = web_mode ? kBackendOSS : kBackendLocal;
  // Runs after the back end has its default, since it depends on it: "s3" gives "local", "oss"
  // gives "oss".
  if (config.processor.empty()) {
    config.processor = config.backend == kBackendOSS ? kBackendOSS : kBackendLocal;
  }
  if (config.backend != kBackendLocal && config.backend != kBackendS3 &&
      config.backend != kBackendOSS) {
    return Error("asset storage must be local, s3 or oss", ErrorKind::kInvalidInput);
  }
  if (config.processor != kBackendLocal && config.processor != kBackendOSS) {
    return Error("media processor must be local or oss", ErrorKind::kInvalidInput);
  }
  if (web_mode && config.backend == kBackendLocal) {
    return Error("Web assets require cloud storage", ErrorKind::kInvalidInput);
  }
  if (config.processor == kBackendOSS && config.backend != kBackendOSS) {
    return Error("OSS processing requires OSS storage", ErrorKind::kInvalidInput);
  }
  // " //media/library// " becomes "media/library", and "///" becomes empty and takes the default.
  // Slashes inside are left for the path check.
  config.prefix = std::string(strings::Trim(strings::TrimSpace(config.prefix), "/"));
  if (config.prefix.empty()) config.prefix = kDefaultPrefix;
  // Object keys below the prefix follow the catalog's path rule, hidden segments refused.
  if (!domain::ValidCatalogPath(config.prefix, /*allow_hidden=*/false)) {
    return Error("invalid asset storage prefix", ErrorKind::kInvalidInput);
  }
  if (config.backend == kBackendLocal) return config;

  if (!ValidEndpoint(config.endpoint)) {
    return Error("invalid asset storage endpoint", ErrorKind::kInvalidInput);
  }
  if (!ValidBucket(config.bucket) || config.region.empty() || config.access_key_id.empty() ||
      config.secret_access_key.empty()) {
    return Error("cloud assets require endpoint, region, bucket and access credentials in Vesk",
                 ErrorKind::kInvalidInput);
  }
  config.endpoint = std::string(strings::TrimRight(config.endpoint, "/"));
  return config;
}

}  // namespace pluvo::config::assetstorage
