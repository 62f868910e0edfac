// The asset storage settings and their normalisation: which back end stores asset bytes
// (local files, S3 or OSS), which media processor prepares them, and where the cloud
// objects live. Normalize fills the defaults and refuses inconsistent settings.
//
//   assetstorage::Config config{.backend = "s3", .endpoint = "https://s3.example/", ...};
//   PLUVO_ASSIGN_OR_RETURN(config, assetstorage::Normalize(config, /*web_mode=*/false));
//   // config.endpoint == "https://s3.example", config.prefix == "assets"
#pragma once

#include <string>

#include "packages/base/result.h"

namespace pluvo::config::assetstorage {

inline constexpr char kBackendLocal[] = "local";
inline constexpr char kBackendS3[] = "s3";
inline constexpr char kBackendOSS[] = "oss";
inline constexpr char kDefaultPrefix[] = "assets";

struct Config {
  std::string backend;
  std::string processor;
  std::string endpoint;
  std::string region;
  std::string bucket;
  std::string prefix;
  std::string access_key_id;      // from the environment only
  std::string secret_access_key;  // from the environment only; never logged
};

// Pure. Checks in a fixed order and stops at the first failure; the messages name the
// rule, never a credential.
[[nodiscard]] Result<Config> Normalize(Config config, bool web_mode);

}  // namespace pluvo::config::assetstorage
