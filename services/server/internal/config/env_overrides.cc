/*
 * Lays environment variables over a loaded server configuration, then offers separate steps for
 * sidecar mode and packaged tools. Variables are read through a trimming helper, and a blank value
 * counts as unset. The overrides run in a fixed order because later ones build on earlier ones:
 * the app target decides how the model API root is checked and which platform lists survive.
 * Configurations are changed in place, so fields set before a failure keep their new values.
 */
#include "services/server/internal/config/env_overrides.h"

#include <sys/stat.h>
#include <unistd.h>

#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/base/url.h"
#include "services/server/internal/config/env_vars.h"
#include "services/server/internal/config/options.h"
#include "services/server/internal/config/platform_ids.h"

namespace pluvo::config {
namespace {

std::string TrimmedEnv(const EnvLookup& lookup, std::string_view name) {
  if (!lookup) return "";
  return strings::TrimSpaceCopy(lookup(name).value_or(""));
}

std::string WithoutTrailingSlashes(std::string_view text) {
  return std::string(strings::TrimRight(text, "/"));
}

Error ApplyAppTarget(ServerConfig* cfg, const EnvLookup& lookup) {
  if (std::string value = TrimmedEnv(lookup, kEnvAppTarget); !value.empty()) {
    cfg->app_target = value;
  }
  // A blank target falls back to desktop, but a nonblank one from the configuration is compared as
  // it stands: " web " is refused there, while the same text from the environment has already been
  // trimmed.
  if (strings::TrimSpace(cfg->app_target).empty()) cfg->app_target = kAppTargetDesktop;
  if (cfg->app_target != kAppTargetWeb && cfg->app_target != kAppTargetDesktop) {
    return Error("QUORVEL_APP_TARGET must be web or desktop", ErrorKind::kInvalidInput);
  }
  return {};
}

Error ApplyRemoteCatalog(ServerConfig* cfg, const EnvLookup& lookup) {
  std::string value = TrimmedEnv(lookup, kEnvRemoteModelCatalog);
  if (value.empty()) return {};
  // Only these exact spellings count, so "yes" and "tRUE" are errors here, unlike the looser
  // truthiness test used for sidecar mode.
  if (value == "1" || value == "t" || value == "T" || value == "true" || value == "True" ||
      value == "TRUE") {
    cfg->quorvel_remote_catalog = true;
  } else if (value == "0" || value == "f" || value == "F" || value == "false" || value == "False" ||
             value == "FALSE") {
    cfg->quorvel_remote_catalog = false;
  } else {
    return Error("QUORVEL_REMOTE_MODEL_CATALOG must be true or false", ErrorKind::kInvalidInput);
  }
  return {};
}

// The field stays disengaged when nothing was set, which differs from an engaged empty list: the
// value "None" produces the latter.
Error ApplyPlatformList(const EnvLookup& lookup, const char* name,
                        std::optional<std::vector<std::string>>* field) {
  std::string value = TrimmedEnv(lookup, name);
  if (value.empty()) return {};
  auto ids = config::ParseModelPlatformIDs(value);
  // Wrapping with %w keeps the cause matchable by callers through Is, behind the added variable
  // name.
  if (!ids.ok()) return Errorf("invalid %s: %w", name, ids.error());
  *field = std::move(*ids);
  return {};
}

// A whole number of seconds from min to max; unset keeps the field as it is.
Error ApplySeconds(const EnvLookup& lookup, const char* name, int64_t min, int64_t max,
                   int64_t* field) {
  std::string value = TrimmedEnv(lookup, name);
  if (value.empty()) return {};
  // Text that is no number, such as "5s", fails here with the parser's error; "-1" parses and is
  // refused by the range check below.
  auto seconds = ParseDecimalInt(value);
  if (!seconds.ok()) return Errorf("invalid %s: %w", name, seconds.error());
  if (*seconds < min || *seconds > max) {
    return Errorf("invalid %s: must be between %d and %d", name, min, max);
  }
  *field = *seconds;
  return {};
}

// The web target's model API root must be a plain service root: a URL with an http(s)
// scheme and a host, without credentials, query or fragment.
Error ApplyWebModelAPIBase(ServerConfig* cfg) {
  if (cfg->app_target != kAppTargetWeb) return {};
  // Reads the configuration field, not the variable, so a value that came from the file is checked
  // as well.
  std::string value = WithoutTrailingSlashes(strings::TrimSpace(cfg->kolvane_model_api_base_url));
  if (value.empty()) return {};
  const Error invalid("QUORVEL_KOLVANE_MODEL_API_BASE_URL must be an http(s) service root URL",
                      ErrorKind::kInvalidInput);
  auto parsed = ParseURL(value);
  if (!parsed.ok()) return invalid;
  const URL& url = *parsed;
  // force_query catches a URL ending in a bare "?", whose raw query is empty and would otherwise
  // pass.
  if ((url.scheme != "http" && url.scheme != "https") || url.host.empty() || url.user ||
      !url.raw_query.empty() || url.force_query || !url.fragment.empty()) {
    return invalid;
  }
  // Rebuilt from the parsed URL, so the scheme comes out in lower case. A root with the path /root
  // ends up as /root/api/v1.
  cfg->quorvel_base_url = WithoutTrailingSlashes(url.String()) + kQuorvelAPISuffix;
  return {};
}

}  // namespace

Error ApplyEnvOverrides(ServerConfig* cfg, const EnvLookup& lookup) {
  if (cfg == nullptr) return {};
  PLUVO_TRY(ApplyAppTarget(cfg, lookup));

  std::string catalog = TrimmedEnv(lookup, kEnvModelPluginCatalogURL);
  // Unlike the other text settings, an unset variable does not keep the configured value: the
  // default replaces it.
  cfg->model_plugin_catalog_url = catalog.empty() ? kDefaultModelPluginCatalogURL : catalog;

  if (std::string v = TrimmedEnv(lookup, kEnvWebOrigin); !v.empty()) cfg->web_origin = v;
  PLUVO_TRY(ApplyRemoteCatalog(cfg, lookup));
  if (std::string v = TrimmedEnv(lookup, kEnvWorkspaceDir); !v.empty()) cfg->workspace_dir = v;
  if (std::string v = TrimmedEnv(lookup, kEnvAgentBinDir); !v.empty()) cfg->agent.bin_dir = v;
  PLUVO_TRY(ApplySeconds(lookup, kEnvAgentModelIdleTimeoutSeconds, 0,
                         kMaxAgentModelIdleTimeoutSeconds, &cfg->agent.model_idle_timeout_seconds));
  PLUVO_TRY(ApplyPlatformList(lookup, kEnvModelPlatform, &cfg->model_platforms));
  PLUVO_TRY(ApplyPlatformList(lookup, kEnvGenerationCLIs, &cfg->generation_clis));

  // Slashes are trimmed before the emptiness test, and again no doubled slash can appear when the
  // API suffix is appended.
  std::string base = WithoutTrailingSlashes(TrimmedEnv(lookup, kEnvKolvaneBaseURL));
  if (!base.empty()) cfg->kolvane_base_url = base;
  // The API root follows the web root when only the latter is given.
  std::string api = WithoutTrailingSlashes(TrimmedEnv(lookup, kEnvKolvaneAPIBaseURL));
  if (api.empty()) api = base;
  if (!api.empty()) {
    cfg->kolvane_api_base_url = api;
    cfg->quorvel_base_url = api + kQuorvelAPISuffix;
  }
  std::string model_api = WithoutTrailingSlashes(TrimmedEnv(lookup, kEnvKolvaneModelAPIBaseURL));
  if (!model_api.empty()) cfg->kolvane_model_api_base_url = model_api;
  // Must follow the block above: on the web target a model API root replaces the quorvel_base_url
  // just derived from the API root.
  PLUVO_TRY(ApplyWebModelAPIBase(cfg));

  if (std::string v = TrimmedEnv(lookup, kEnvFFmpegPath); !v.empty()) cfg->ffmpeg.path = v;
  if (std::string v = TrimmedEnv(lookup, kEnvFFmpegBinDir); !v.empty()) cfg->ffmpeg.bin_dir = v;
  if (std::string v = TrimmedEnv(lookup, kEnvServerPort); !v.empty()) {
    auto port = ParseServerPort(v);
    if (!port.ok()) return Errorf("invalid QUORVEL_SERVER_PORT: %w", port.error());
    cfg->port = *port;
  }
  if (std::string v = TrimmedEnv(lookup, kEnvLogLevel); !v.empty()) cfg->log_level = v;
  // The event streams' intervals, 1 s to an hour.
  PLUVO_TRY(ApplySeconds(lookup, kEnvEventStreamHeartbeatSeconds, 1, kMaxEventStreamIntervalSeconds,
                         &cfg->event_streams.heartbeat_seconds));
  PLUVO_TRY(ApplySeconds(lookup, kEnvEventStreamAccountCheckSeconds, 1,
                         kMaxEventStreamIntervalSeconds,
                         &cfg->event_streams.account_check_seconds));

  // Placed after the list variables so that it overrides them. They are still parsed first, so a
  // malformed list fails on the web target too.
  if (cfg->app_target == kAppTargetWeb) {
    // The web target generates only through the online gateway.
    cfg->model_platforms = std::vector<std::string>{kQuorvelPlatformID};
    cfg->generation_clis = std::vector<std::string>{};
  }
  return {};
}

bool SidecarModeEnabled(const EnvLookup& lookup) {
  if (!lookup) return false;
  return TruthyEnvValue(lookup(kEnvSidecarMode).value_or(""));
}

void ApplySidecarDefaults(ServerConfig* cfg, const EnvLookup& lookup) {
  if (cfg != nullptr && SidecarModeEnabled(lookup)) cfg->host = kDefaultHost;
}

Result<std::string> ConfiguredSidecarToken(const EnvLookup& lookup) {
  if (!SidecarModeEnabled(lookup)) return std::string();
  // Trimming comes before the length check: 31 characters with a blank on each side are 33 raw
  // bytes and still refused.
  std::string token = TrimmedEnv(lookup, kEnvSidecarToken);
  if (token.size() < kMinSidecarTokenBytes) {
    return Error("QUORVEL_SIDECAR_TOKEN must contain at least 32 characters in sidecar mode",
                 ErrorKind::kInvalidInput);
  }
  return token;
}

std::optional<std::string> PackagedToolsDir(std::string_view executable_path) {
  if (executable_path.empty()) return std::nullopt;
  // For /opt/app/bin/server this gives /opt/app/tools.
  std::string tools =
      filepath::Clean(filepath::Join(filepath::Dir(executable_path), "..", "tools"));
  struct stat info {};
  // stat follows symbolic links, so a link to a directory is accepted as well.
  if (::stat(tools.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
  return tools;
}

void ApplyPackagedToolDefaults(ServerConfig* cfg, std::string_view executable_path) {
  if (cfg == nullptr) return;
  std::optional<std::string> tools = PackagedToolsDir(executable_path);
  if (!tools) return;
  if (strings::TrimSpace(cfg->ffmpeg.bin_dir).empty()) cfg->ffmpeg.bin_dir = *tools;
  // The agent runtime counts only with its manifest: a tools directory without the pi
  // bundle leaves the agent's directory as it was, so the banner keeps saying so.
  struct stat info {};
  const std::string manifest = filepath::Join(*tools, "pi", "agent.json");
  if (strings::TrimSpace(cfg->agent.bin_dir).empty() && ::stat(manifest.c_str(), &info) == 0 &&
      S_ISREG(info.st_mode)) {
    cfg->agent.bin_dir = *tools;
  }
}

std::string ExecutablePath() {
  std::string buffer(4096, '\0');
  // readlink writes no terminating zero and cuts long paths without an error. A result that fills
  // the buffer may be cut, so it is treated as unknown.
  ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n <= 0 || static_cast<size_t>(n) >= buffer.size()) return "";
  buffer.resize(static_cast<size_t>(n));
  return buffer;
}

}  // namespace pluvo::config
