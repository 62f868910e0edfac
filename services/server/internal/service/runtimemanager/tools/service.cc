/*
 * Reads the coding agent's mcp.json and turns it into the list of external MCP servers for the
 * settings page. ListPiMCPServers holds a runtime use while ReadConfigDocument loads the entries,
 * skips the managed playwright entry if it still equals SavedRegistration, and gives the others a
 * transport and a status. ReadConfigEntry uses the same document to look up a single server. File
 * access works on a Snapshot of the paths, so paths_mu_ is not held during it.
 */
#include "services/server/internal/service/runtimemanager/tools/service.h"

#include <algorithm>

#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/on_exit.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"

namespace pluvo::service::runtimemanager::runtimetools {
namespace {

std::string ExternalTransport(const PiMCPConfigEntry& entry) {
  // An entry with both a command and a url counts as stdio.
  if (!entry.command.empty()) return "stdio";
  if (!entry.url.empty()) return "http";
  return "unknown";
}

}  // namespace

// The tool paths are trimmed once here, so a blank setting is empty later and ResolveAgentToolPath
// skips it. An empty env is replaced, which lets other methods call env_ without testing it.
Service::Service(std::shared_ptr<access::AppSettingStore> app_settings,
                 std::shared_ptr<access::Lifecycle> runtime, AgentPaths paths, EnvLookup env)
    : app_settings_(std::move(app_settings)),
      runtime_(std::move(runtime)),
      env_(env ? std::move(env) : ProcessEnv()),
      paths_{.ffmpeg_path = strings::TrimSpaceCopy(paths.ffmpeg_path),
             .ffmpeg_dir = strings::TrimSpaceCopy(paths.ffmpeg_dir),
             .pi_home = std::move(paths.pi_home)} {}

Service::Paths Service::Snapshot() const {
  std::shared_lock lock(paths_mu_);
  return paths_;
}

Result<std::map<std::string, PiMCPConfigEntry>> Service::ReadConfigDocument() const {
  const Paths paths = Snapshot();
  // This comes before the file is read, because a missing mcp.json after a failed migration would
  // otherwise pass for an empty configuration.
  if (paths.migration_failed) {
    return Errorf("%w: 旧 MCP 配置迁移未完成，原数据已保留；修复后重新启动以继续迁移",
                  kErrPiMCPUnavailable);
  }
  if (paths.pi_home.empty()) return kErrPiHomeUnavailable;
  Result<std::string> bytes =
      ReadBoundedFile(filepath::Join(paths.pi_home, kPiMCPConfigFile), kMaxPiMCPConfigBytes);
  if (!bytes.ok()) {
    // A file that does not exist means no servers are configured; other read failures are errors.
    if (IsNotExist(bytes.error())) return std::map<std::string, PiMCPConfigEntry>();
    return kErrPiMCPConfigUnreadable;
  }
  return ParsePiMCPConfigDocument(*bytes);
}

Result<std::pair<bool, PiMCPConfigEntry>> Service::ReadConfigEntry(std::string_view name) const {
  PLUVO_ASSIGN_OR_RETURN(auto servers, ReadConfigDocument());
  // The match is exact, unlike the listing, which trims names for display.
  auto it = servers.find(std::string(name));
  if (it == servers.end()) return std::make_pair(false, PiMCPConfigEntry{});
  return std::make_pair(true, NormalizePiMCPConfigEntry(it->second));
}

std::optional<PiMCPConfigEntry> Service::SavedRegistration() const {
  if (!app_settings_) return std::nullopt;
  Result<std::pair<std::string, bool>> saved =
      app_settings_->GetAppSetting(kPlaywrightRegistrationKey);
  // A missing, blank or unreadable registration is not an error: the playwright entry is then
  // listed like any other.
  if (!saved.ok() || !saved->second || strings::TrimSpace(saved->first).empty()) {
    return std::nullopt;
  }
  Result<PiMCPConfigEntry> entry = ParsePiMCPConfigEntry(saved->first);
  if (!entry.ok()) return std::nullopt;
  return NormalizePiMCPConfigEntry(std::move(entry).value());
}

Result<PiMCPList> Service::ListPiMCPServers(const Context& ctx) {
  if (!runtime_) return Errorf("%w: Runtime 未装配", access::kErrUnavailable);
  PLUVO_ASSIGN_OR_RETURN(access::RuntimeUse use, runtime_->BeginRuntimeUse(ctx));
  OnExit release(use.release);
  Result<std::map<std::string, PiMCPConfigEntry>> servers = ReadConfigDocument();
  if (!servers.ok()) {
    // The cause is replaced, including the migration text from ReadConfigDocument.
    return Errorf("%w: 读取 Pi 配置失败 / Could not read Pi configuration", kErrPiMCPUnavailable);
  }
  const std::optional<PiMCPConfigEntry> registration = SavedRegistration();
  PiMCPList list;
  for (const auto& [raw_name, entry] : *servers) {
    const std::string name = strings::TrimSpaceCopy(raw_name);
    if (name.empty()) continue;
    // The managed server is the coding agent's own business while it is as registered.
    if (name == "playwright" && registration && PiMCPConfigEntriesEqual(entry, *registration)) {
      continue;
    }
    const PiMCPConfigEntry normal = NormalizePiMCPConfigEntry(entry);
    PiMCPExternalServerStatus status{.name = name,
                                     .transport = ExternalTransport(normal),
                                     .scope = "pluvo",
                                     .enabled = normal.Enabled()};
    // A missing transport outranks the enabled flag, so a disabled entry with neither command nor
    // url is still "invalid".
    if (status.transport == "unknown") {
      status.status = "invalid";
    } else {
      status.status = status.enabled ? "configured" : "disabled";
    }
    list.external_servers.push_back(std::move(status));
  }
  // The map is ordered by untrimmed names: " b" precedes "a" there but must follow it once
  // trimmed. Stability keeps names that become equal in map order.
  std::stable_sort(list.external_servers.begin(), list.external_servers.end(),
                   [](const auto& a, const auto& b) { return a.name < b.name; });
  return list;
}

}  // namespace pluvo::service::runtimemanager::runtimetools
