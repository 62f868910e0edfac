// In-memory stores of the JianYing export for tests: saved episodes by document, video
// assets over files with counted leases, and a drafts root setting.
//
//   auto media = std::make_shared<testing::FileMediaStore>();
//   media->Put({.id = "a1", .kind = "video", .project_id = "p1"}, "/tmp/a1.mp4");
//   Service drafts(timelines, media, settings, reader);
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "services/server/internal/service/draftexport/service.h"

namespace pluvo::service::draftexport::testing {

// The mutex guards the map, so a test may save while the service reads from another thread.
class MemoryTimelineStore final : public TimelineStore {
 public:
  // Replaces what was saved for the same document; the text is stored as given, without a check
  // that it is valid JSON.
  void Save(const std::string& document_id, std::string episode_json) {
    std::lock_guard lock(mu_);
    saved_[document_id] = std::move(episode_json);
  }
  // Only the document id is looked up. A document saved once is found under any project id, and
  // that id is echoed in the answer.
  Result<std::optional<documents::EpisodeTimelineStateResponse>> GetEpisodeTimelineState(
      const Context&, std::string_view project_id, std::string_view document_id) const override {
    std::lock_guard lock(mu_);
    auto it = saved_.find(std::string(document_id));
    // An unknown document is a successful result holding nothing, not an error.
    if (it == saved_.end()) return std::nullopt;
    documents::EpisodeTimelineStateResponse state;
    state.project_id = std::string(project_id);
    state.document_id = it->first;
    state.episode = json::Raw(it->second);
    return state;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> saved_;
};

// Leases files when leasing is on; counts the leases taken and released.
class FileMediaStore final : public MediaStore {
 public:
  // An empty path makes an asset that Get finds but ServeFilePath refuses, which lets a test cover
  // a missing file.
  void Put(media::MediaAsset asset, std::string path) {
    std::lock_guard lock(mu_);
    // Copied first because the asset, id included, is moved from in the next statement.
    const std::string id = asset.id;
    assets_[id] = {std::move(asset), std::move(path)};
  }
  Result<media::FoundMediaAsset> Get(const Context&, std::string_view id) const override {
    std::lock_guard lock(mu_);
    auto it = assets_.find(std::string(id));
    // An unknown id yields a default FoundMediaAsset instead of an error.
    if (it == assets_.end()) return media::FoundMediaAsset{};
    return media::FoundMediaAsset{it->second.first, true};
  }
  Result<std::string> ServeFilePath(const media::MediaAsset& asset) const override {
    std::lock_guard lock(mu_);
    auto it = assets_.find(asset.id);
    if (it == assets_.end() || it->second.second.empty()) return Error("no file for the asset");
    return it->second.second;
  }
  bool LeasesFiles() const override { return leases; }
  // ServeFilePath locks the mutex itself, so it must not be held here: std::mutex is not
  // recursive. A failed lookup returns before the count goes up.
  Result<media::MediaFileLease> AcquireFile(const Context&,
                                            const media::MediaAsset& asset) const override {
    PLUVO_ASSIGN_OR_RETURN(std::string path, ServeFilePath(asset));
    ++acquired;
    // The callback keeps a bare pointer to the store, so the store has to outlive every lease it
    // grants.
    return media::MediaFileLease{std::move(path), [this] { ++released; }};
  }

  // Read without the lock, so set it before other threads use the store. It only changes what
  // LeasesFiles reports; AcquireFile does not consult it.
  bool leases = true;
  // Atomic because both counters change outside the mutex, and mutable because leases are taken
  // through const methods.
  mutable std::atomic<int> acquired{0};
  mutable std::atomic<int> released{0};

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::pair<media::MediaAsset, std::string>> assets_;
};

class FixedSettingsStore final : public SettingsStore {
 public:
  // The default Error tests false, so a store built from a root alone succeeds.
  explicit FixedSettingsStore(std::string root, Error err = Error())
      : root_(std::move(root)), err_(std::move(err)) {}
  Result<settings::JianyingDraftSettings> GetJianyingDraftSettings(const Context&) const override {
    // A set error wins over the root.
    if (err_) return err_;
    return settings::JianyingDraftSettings{.drafts_root = root_};
  }

 private:
  std::string root_;
  Error err_;
};

}  // namespace pluvo::service::draftexport::testing
