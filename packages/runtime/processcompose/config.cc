/*
 * Turns a map of resolved services into one process-compose document and writes it to the instance
 * directory. GenerateConfig handles the services one by one: it writes the launch script, then
 * builds the process entry that runs it, passing a readiness probe through ToComposeProbe on the
 * way. The entries gather in a JSON object that becomes YAML text only after the loop, so an error
 * in one service returns before the configuration file is touched. Probe times go through
 * DurationSeconds, and the failure threshold is worked out from the rounded period.
 */
#include "packages/runtime/processcompose/config.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/url.h"
#include "packages/base/yaml_writer.h"
#include "packages/runtime/fsops/fsops.h"
#include "packages/runtime/processcompose/launch.h"

namespace pluvo::runtime::processcompose {
namespace {

constexpr int64_t kMiB = 1024 * 1024;

// The host of "host:port", "[v6]:port", "host" or "[v6]", without brackets, and its port.
std::pair<std::string, std::string> SplitHostPort(std::string_view authority) {
  // An IPv6 host holds colons of its own, so the brackets decide where it ends: "[::1]:9000"
  // splits into "::1" and "9000". Without a closing bracket the whole text comes back as the host,
  // with no port.
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return {std::string(authority), ""};
    std::string_view rest = authority.substr(close + 1);
    return {std::string(authority.substr(1, close - 1)),
            rest.size() > 1 && rest.front() == ':' ? std::string(rest.substr(1)) : ""};
  }
  // "host:" yields an empty port, which ToComposeProbe treats like a missing one.
  const size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) return {std::string(authority), ""};
  return {std::string(authority.substr(0, colon)), std::string(authority.substr(colon + 1))};
}

}  // namespace

// Rounding up keeps a short positive time from turning into 0, which ToComposeProbe would leave
// out: 250 ms becomes 1, 1001 ms becomes 2.
int64_t DurationSeconds(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return 0;
  return std::chrono::ceil<std::chrono::seconds>(d).count();
}

// A period of zero or less counts as 10 seconds, giving 60 / 10 + 2 = 8. The division truncates,
// so 7 gives 8 + 2 = 10, and a period above 60 still allows 2 failures.
int64_t ReadinessFailureThreshold(int64_t period_seconds) {
  if (period_seconds <= 0) period_seconds = 10;
  return 60 / period_seconds + 2;
}

Result<nlohmann::ordered_json> ToComposeProbe(std::string_view raw,
                                              std::chrono::nanoseconds initial_delay,
                                              std::chrono::nanoseconds period,
                                              std::chrono::nanoseconds timeout) {
  PLUVO_ASSIGN_OR_RETURN(URL url, ParseURL(raw));
  auto [host, port_text] = SplitHostPort(url.host);
  int64_t port = url.scheme == "https" ? 443 : 80;
  if (!port_text.empty()) {
    // The number must use up the whole text and fit in int64_t; trailing characters or an overflow
    // are an error and do not fall back to the scheme's port.
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || end != port_text.data() + port_text.size()) {
      return Errorf("invalid port %q", port_text);
    }
  }
  std::string path = url.EscapedPath();
  // The slash goes in before the query is appended, so a URL with a query but no path asks for
  // "/?x=1".
  if (path.empty()) path = "/";
  if (!url.raw_query.empty()) path += "?" + url.raw_query;

  nlohmann::ordered_json http_get = {{"host", host}, {"port", port}};
  if (!path.empty()) http_get["path"] = path;
  http_get["scheme"] = url.scheme;
  nlohmann::ordered_json probe = {{"http_get", http_get}};
  const int64_t period_seconds = DurationSeconds(period);
  const std::pair<const char*, int64_t> seconds[] = {
      {"initial_delay_seconds", DurationSeconds(initial_delay)},
      {"period_seconds", period_seconds},
      {"timeout_seconds", DurationSeconds(timeout)},
  };
  for (const auto& [key, value] : seconds) {
    // A zero is left out of the block, which leaves that setting to process-compose.
    if (value != 0) probe[key] = value;
  }
  probe["failure_threshold"] = ReadinessFailureThreshold(period_seconds);
  return probe;
}

Result<GeneratedConfig> GenerateConfig(const std::map<std::string, ResolvedService>& services,
                                       std::string_view instance_dir, int64_t max_log_file_bytes) {
  // Rounds up to whole MiB: 8 MiB plus one byte gives 9, and 0 stays 0.
  const int64_t max_size_mb = (max_log_file_bytes + kMiB - 1) / kMiB;
  nlohmann::ordered_json processes = nlohmann::ordered_json::object();
  GeneratedConfig generated;
  for (const auto& [name, service] : services) {  // std::map: byte order of the names
    // The returned path is already quoted for the shell, so it serves as the command as it is.
    Result<std::string> command = WriteLaunchScript(instance_dir, name, service.command.executable,
                                                    service.command.args, service.command.env);
    if (!command.ok()) return Errorf("write service %q launch script: %w", name, command.error());
    const std::string log_path =
        service.log_path.empty() ? filepath::Join(instance_dir, name + ".log") : service.log_path;
    nlohmann::ordered_json process = {
        {"command", *command},
        {"working_dir", service.command.cwd},
        {"log_configuration",
         {{"rotation", {{"max_size_mb", max_size_mb}, {"max_backups", 1}, {"max_age_days", 7}}}}},
        {"log_location", log_path},
        {"is_dotenv_disabled", true},
        {"is_template_disabled", true},
    };
    if (!service.depends_on.empty()) {
      // The map sorts the dependencies and merges duplicates, so the output does not depend on the
      // order in which they were listed.
      std::map<std::string, std::string> conditions;
      for (const std::string& dependency : service.depends_on) {
        auto it = services.find(dependency);
        // The healthy condition rests on a readiness probe, so it is used only for a dependency
        // that has one. A name not found among the services gets "process_started".
        const bool probed = it != services.end() && it->second.readiness.has_value();
        conditions[dependency] = probed ? "process_healthy" : "process_started";
      }
      nlohmann::ordered_json depends_on = nlohmann::ordered_json::object();
      for (const auto& [dependency, condition] : conditions) {
        depends_on[dependency] = {{"condition", condition}};
      }
      process["depends_on"] = depends_on;
    }
    // Other values, such as "no" or an empty string, write no availability block. The spelling
    // changes on the way: "on-failure" becomes "on_failure".
    if (service.restart == "always" || service.restart == "on-failure") {
      process["availability"] = {
          {"restart", service.restart == "always" ? "always" : "on_failure"}};
    }
    if (service.readiness) {
      const HTTPProbe& probe = *service.readiness;
      Result<nlohmann::ordered_json> converted =
          ToComposeProbe(probe.url, probe.initial_delay, probe.period, probe.timeout);
      if (!converted.ok()) return Errorf("service %q readiness: %w", name, converted.error());
      process["readiness_probe"] = *converted;
    }
    processes[name] = process;
    generated.log_paths[name] = log_path;
  }
  const nlohmann::ordered_json document = {
      {"version", "0.5"},         {"is_strict", true},
      {"is_tui_disabled", true},  {"disable_env_expansion", true},
      {"ordered_shutdown", true}, {"processes", processes},
  };
  PLUVO_ASSIGN_OR_RETURN(std::string text, yaml::Write(document));
  generated.path = filepath::Join(instance_dir, "process-compose.yaml");
  PLUVO_TRY(fsops::WriteFile(generated.path, text, 0600));
  return generated;
}

}  // namespace pluvo::runtime::processcompose
