// PluginPages: the sessions of plug-ins' custom settings pages. OpenUI hands the web client
// a session id and the base path "/plugin-ui/<id>/" below which the page's declared files
// are served (UIAsset) while the session lives; the client keeps it alive with TouchUI. A
// session holds a lease on its plug-in and serves the installation it was opened on, and
// ends at CloseUI, 90 s after it was last opened or touched, when its plug-in stops being
// enabled and ready, or when the package manager closes (the package manager's sweep runs
// ExpireUISessions about every second through the hooks).
//
//   auto pages = std::make_shared<PluginPages>(ToolPluginsOf(manager, builtins));
//   pages->FillHooks(&hooks);  manager.BindToolHooks(hooks);
//   PLUVO_ASSIGN_OR_RETURN(UISession page, pages->OpenUI("acme.tools"));
//   Result<std::string> js = pages->UIAsset(page.id, "ui/index.js");
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <tuple>

#include "packages/base/clock.h"
#include "packages/base/error.h"
#include "packages/base/json_record.h"
#include "packages/base/result.h"
#include "services/server/internal/service/pluginstore/installation.h"
#include "services/server/internal/service/pluginstore/lease.h"
#include "services/server/internal/service/pluginstore/tool_hooks.h"
#include "services/server/internal/service/pluginstore/tool_plugins.h"

namespace pluvo::service::pluginstore {

inline constexpr size_t kMaxPageSessions = 64;
inline constexpr std::chrono::seconds kPageSessionIdle{90};
inline constexpr size_t kMaxPageFileBytes = 16 * 1024 * 1024;
inline constexpr std::string_view kPageBasePathPrefix = "/plugin-ui/";

// Every refusal of UIAsset, so that the page route answers 404 whatever the reason.
const Error& ErrPageFileNotFound();

// The answer of OpenUI.
struct UISession {
  std::string id;  // 64 lowercase hexadecimal digits
  std::string base_path;
  std::string entry;
  std::string module;
  int64_t api_version = 0;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &UISession::id), json::Field("basePath", &UISession::base_path),
      json::Field("entry", &UISession::entry), json::Field("module", &UISession::module),
      json::Field("apiVersion", &UISession::api_version));
};

class PluginPages : public std::enable_shared_from_this<PluginPages> {
 public:
  // time drives expiry; it must outlive the pages.
  explicit PluginPages(std::shared_ptr<ToolPlugins> plugins, const TimeSource& time = RealTime());
  ~PluginPages();  // gives back the leases of the sessions still open
  PluginPages(const PluginPages&) = delete;
  PluginPages& operator=(const PluginPages&) = delete;

  // Holds the plug-in's mutation lock throughout, so no page opens while the plug-in is
  // installed, updated or removed.
  [[nodiscard]] Result<UISession> OpenUI(const std::string& plugin_id);
  // "plugin page session expired" for an unknown, foreign or expired session, or a plug-in
  // no longer enabled and ready; the session itself is left for the sweep.
  [[nodiscard]] Error TouchUI(const std::string& plugin_id, const std::string& session_id);
  // An unknown session, or another plug-in's, is ignored.
  void CloseUI(const std::string& plugin_id, const std::string& session_id);
  // Drops the expired sessions and those whose plug-in is no longer enabled and ready, or
  // every session with all.
  void ExpireUISessions(bool all);
  // One declared page file (its path exactly as the manifest lists it) of the session's
  // installation: a regular file of at most 16 MiB. Reading does not extend the session.
  [[nodiscard]] Result<std::string> UIAsset(const std::string& session_id,
                                            const std::string& asset_path) const;

  // The package manager's sweep and shutdown reach the sessions through expire_ui_sessions;
  // the hook holds the pages weakly, so they must be owned by a shared_ptr.
  void FillHooks(ToolHooks* hooks);

 private:
  struct Session {
    std::string plugin_id;
    Installation installation;  // as it was when the page opened
    TimeSource::time_point expires;
    Release release;
  };

  bool Closed() const { return plugins_->ControlContext().Done(); }

  std::shared_ptr<ToolPlugins> plugins_;
  const TimeSource& time_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Session> sessions_;  // guarded by mu_
};

}  // namespace pluvo::service::pluginstore
