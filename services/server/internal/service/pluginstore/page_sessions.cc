/*
 * Keeps a table of open page sessions, each owning one plug-in lease and a copy of the
 * installation it was opened on. OpenUI moves the lease into the table, and CloseUI, the sweep or
 * the destructor moves it out again and runs it. mu_ guards the table; calls into the package
 * manager's records and the lease releases happen outside it. UIAsset takes the directory from the
 * session's copy, not from the current record.
 */
#include "services/server/internal/service/pluginstore/page_sessions.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "packages/base/confined_root.h"
#include "packages/base/crypto.h"
#include "packages/base/on_exit.h"

namespace pluvo::service::pluginstore {
namespace {

constexpr size_t kPageSessionIDBytes = 32;

const Error& ErrPageSessionExpired() {
  static const Error err = Sentinel("plugin page session expired", ErrorKind::kNotFound);
  return err;
}

// The result points into record, so it is valid only while that record stays alive and unmoved.
const generationengine::pluginrpc::ManagementPage* PageOf(const Installation& record) {
  if (!record.manifest.ui || !record.manifest.ui->management_page) return nullptr;
  return &*record.manifest.ui->management_page;
}

// Runs the plug-in lease releases collected under the lock, after it.
void GiveBack(std::vector<Release>& releases) {
  for (Release& release : releases) {
    if (release) release();
  }
  releases.clear();
}

}  // namespace

const Error& ErrPageFileNotFound() {
  static const Error err = Sentinel("file does not exist", ErrorKind::kNotFound);
  return err;
}

PluginPages::PluginPages(std::shared_ptr<ToolPlugins> plugins, const TimeSource& time)
    : plugins_(std::move(plugins)), time_(time) {}

// With all set, the sweep does not ask the package manager for its list; it only empties the table
// and runs the releases.
PluginPages::~PluginPages() { ExpireUISessions(true); }

Result<UISession> PluginPages::OpenUI(const std::string& plugin_id) {
  Release unlock = plugins_->LockPlugin(plugin_id);
  OnExit unlock_at_exit([&unlock] { unlock(); });

  // From here on each return must either call lease or have moved it into a session, otherwise the
  // plug-in would stay leased.
  PLUVO_ASSIGN_OR_RETURN(Release lease, plugins_->Acquire(plugin_id));
  std::optional<Installation> record = plugins_->Lookup(plugin_id);
  const generationengine::pluginrpc::ManagementPage* page = record ? PageOf(*record) : nullptr;
  if (page == nullptr) {
    lease();
    return Error("plugin has no custom page");
  }
  Result<std::string> id = crypto::RandomHex(kPageSessionIDBytes);
  if (!id.ok()) {
    lease();
    return id.error();
  }
  // page points into record, so its fields are copied out before record is moved into the session
  // below.
  UISession answer{.id = *id,
                   .base_path = std::string(kPageBasePathPrefix) + *id + "/",
                   .entry = page->entry,
                   .module = page->module,
                   .api_version = page->api_version};
  {
    // The bound check and the insertion share one lock, so two openings cannot both take the last
    // place. Expired sessions count towards the 64 until a sweep removes them.
    std::unique_lock lock(mu_);
    if (sessions_.size() < kMaxPageSessions) {
      sessions_[*id] = Session{.plugin_id = plugin_id,
                               .installation = std::move(*record),
                               .expires = time_.Now() + kPageSessionIdle,
                               .release = std::move(lease)};
      return answer;
    }
  }
  // Reached only when the table is full; lease was not moved, so it is given back here, after mu_
  // is released.
  lease();
  return Error("too many open plugin pages", ErrorKind::kConflict);
}

Error PluginPages::TouchUI(const std::string& plugin_id, const std::string& session_id) {
  // Read before the lock: the package manager's table has a lock of its own.
  std::optional<Installation> current = plugins_->Lookup(plugin_id);
  const bool usable = current && current->Usable();
  std::unique_lock lock(mu_);
  auto it = sessions_.find(session_id);
  // The comparison makes the limit exclusive: a session opened at second 0 is still good at 89 and
  // expired at 90. A touch restarts the full 90 seconds from now rather than adding to what is
  // left.
  if (it == sessions_.end() || it->second.plugin_id != plugin_id ||
      time_.Now() >= it->second.expires || Closed() || !usable) {
    return ErrPageSessionExpired();
  }
  it->second.expires = time_.Now() + kPageSessionIdle;
  return Error();
}

void PluginPages::CloseUI(const std::string& plugin_id, const std::string& session_id) {
  std::vector<Release> releases;
  {
    std::unique_lock lock(mu_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end() || it->second.plugin_id != plugin_id) return;
    // The release is moved out before the erase destroys the session, and runs once mu_ is free.
    releases.push_back(std::move(it->second.release));
    sessions_.erase(it);
  }
  GiveBack(releases);
}

void PluginPages::ExpireUISessions(bool all) {
  // Filled before mu_ is taken. A plug-in missing from the list counts as not usable, so its
  // sessions end; with all set the map stays empty and is not needed.
  std::map<std::string, bool> usable;
  if (!all) {
    for (const Installation& record : plugins_->List()) {
      usable[record.manifest.id] = record.Usable();
    }
  }
  std::vector<Release> releases;
  {
    std::unique_lock lock(mu_);
    const TimeSource::time_point now = time_.Now();
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      auto ready = usable.find(it->second.plugin_id);
      const bool keep = !all && now < it->second.expires && ready != usable.end() && ready->second;
      if (keep) {
        ++it;
        continue;
      }
      releases.push_back(std::move(it->second.release));
      it = sessions_.erase(it);
    }
  }
  GiveBack(releases);
}

Result<std::string> PluginPages::UIAsset(const std::string& session_id,
                                         const std::string& asset_path) const {
  std::string directory;
  {
    // A shared lock lets several files be looked up at once. The directory is copied out so that
    // the slow file read happens without the lock.
    std::shared_lock lock(mu_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end() || time_.Now() >= it->second.expires || Closed()) {
      return ErrPageFileNotFound();
    }
    const generationengine::pluginrpc::ManagementPage* page = PageOf(it->second.installation);
    // Compares text exactly, without normalising: "ui/../ui/index.js" is refused even when
    // "ui/index.js" is listed.
    if (page == nullptr ||
        std::find(page->files.begin(), page->files.end(), asset_path) == page->files.end()) {
      return ErrPageFileNotFound();
    }
    directory = it->second.installation.directory;
  }
  if (directory.empty()) return ErrPageFileNotFound();
  PLUVO_ASSIGN_OR_RETURN(ConfinedRoot root, ConfinedRoot::Open(directory));
  // The root refuses links on the way and at the end, and reads only a regular file of at
  // most the bound (without blocking on a pipe planted in the package).
  Result<std::string> bytes = root.ReadFile(asset_path, kMaxPageFileBytes);
  if (!bytes.ok()) {
    // These four refusals look the same as an undeclared file. Other read errors are returned
    // unchanged, and WritePageFile answers 404 for them as well.
    if (Is(bytes.error(), kErrNotRegularFile) || Is(bytes.error(), kErrFileTooLarge) ||
        Is(bytes.error(), kErrSymlinkInRoot) || Is(bytes.error(), kErrPathEscapesRoot)) {
      return ErrPageFileNotFound();
    }
    return bytes.error();
  }
  return bytes;
}

void PluginPages::FillHooks(ToolHooks* hooks) {
  // Locking the weak pointer on each call keeps the pages alive during the sweep, and makes a call
  // after their destruction do nothing.
  hooks->expire_ui_sessions = [weak = weak_from_this()](bool all) {
    if (std::shared_ptr<PluginPages> pages = weak.lock()) pages->ExpireUISessions(all);
  };
}

}  // namespace pluvo::service::pluginstore
