// Store: generated files kept on disk under an id derived from the provider's key, kind and
// MIME type, published by an atomic rename and handed back only after their size and
// SHA-256 digest have been checked against their record. Put is the host's ArtifactSink.
// With a mirror (the shared bucket of several server processes), every entry is copied there
// before Put hands out its asset, and a Read that finds no entry on this disk fetches it from
// there, verified like a local one, so any process can finish what another downloaded. The
// local entries are then only a cache of the mirror: one no Put or Read used for
// kMirroredEntryIdle is removed from this disk (Put and Read sweep at most once a minute).
//
//   PLUVO_ASSIGN_OR_RETURN(std::unique_ptr<Store> store, Store::Open(dir, 200 << 20));
//   PLUVO_ASSIGN_OR_RETURN(Asset asset, store->Put(ctx, input));   // generation-artifact://…
//   PLUVO_ASSIGN_OR_RETURN(std::unique_ptr<ByteStream> in, store->Read(ctx, asset));
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "packages/base/confined_root.h"
#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/generationengine/artifacts/artifact_reader.h"
#include "packages/generationengine/providers.h"
#include "packages/generationengine/records.h"

namespace pluvo::generationengine::artifacts {

inline constexpr std::string_view kArtifactURLPrefix = "generation-artifact://";
// The largest limit a store accepts, and the limit of a store opened with 0.
inline constexpr int64_t kMaxArtifactSizeLimit = int64_t{4} << 30;
// How long a mirrored entry stays on this disk after its last use.
inline constexpr std::chrono::minutes kMirroredEntryIdle{10};

// The id of an artifact: 64 lowercase hex digits of SHA-256 over key, kind and MIME type
// separated by zero bytes; the content plays no part in it.
std::string ArtifactID(std::string_view key, std::string_view kind, std::string_view mime_type);

// Where a store's entries are kept as well. An entry is two files, "content" and
// "record.json"; the record is uploaded last, so a record there means its content is there.
class EntryMirror {
 public:
  virtual ~EntryMirror() = default;
  // Stores the size bytes of the open file fd, read from its start, as the entry's file name.
  [[nodiscard]] virtual Error Upload(const Context& ctx, std::string_view id, std::string_view name,
                                     int fd, int64_t size) = 0;
  // The entry's file name; an error when the mirror has none or cannot be reached.
  [[nodiscard]] virtual Result<std::unique_ptr<ByteStream>> Download(const Context& ctx,
                                                                     std::string_view id,
                                                                     std::string_view name) = 0;
};

class Store final : public ArtifactReader {
 public:
  // directory empty: a fresh temporary directory, removed again by Close. maximum 0: the
  // largest limit; outside 1 to 4 GiB "invalid artifact size limit". mirror may be null.
  [[nodiscard]] static Result<std::unique_ptr<Store>> Open(
      std::string_view directory, int64_t maximum, std::shared_ptr<EntryMirror> mirror = nullptr);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Removes a temporary store's directory; a store in a given directory stays as it is.
  Error Close();
  const std::string& Directory() const { return directory_; }
  int64_t Maximum() const { return maximum_; }

  // Stores the content unless an entry for the id exists already, which is only verified
  // (its opener is then never called). Puts of one id run one at a time.
  Result<Asset> Put(const Context& ctx, const ArtifactInput& input);
  Result<std::unique_ptr<ByteStream>> Read(const Context& ctx, const Asset& asset) override;

  // Put as the host's sink; the store must outlive it.
  ArtifactSink Sink();

  // With a mirror, removes the local entries no Put or Read used for idle and tells how many
  // went; nothing without a mirror, where the local entry is the only copy.
  Result<int> Sweep(std::chrono::seconds idle = kMirroredEntryIdle);

 private:
  Store(std::string directory, bool temporary, int64_t maximum, std::shared_ptr<EntryMirror> mirror)
      : directory_(std::move(directory)),
        temporary_(temporary),
        maximum_(maximum),
        mirror_(std::move(mirror)) {}
  std::shared_ptr<std::mutex> LockFor(const std::string& id);
  // Both with the id's lock held.
  Error PublishToMirror(const Context& ctx, const ConfinedRoot& root, const std::string& id);
  Error FetchFromMirror(const Context& ctx, const ConfinedRoot& root, const Asset& asset,
                        const std::string& id);

  const std::string directory_;
  const bool temporary_;
  const int64_t maximum_;
  const std::shared_ptr<EntryMirror> mirror_;
  // Sweeps when the last sweep is a minute old; the entry's use was just touched.
  void SweepNow();

  std::mutex locks_mu_;
  std::map<std::string, std::shared_ptr<std::mutex>> locks_;  // never pruned
  std::atomic<int64_t> last_sweep_s_{0};
};

}  // namespace pluvo::generationengine::artifacts
