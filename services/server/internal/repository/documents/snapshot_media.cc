/*
 * Decodes the asset list and blocks of a stored snapshot and works out which media each block
 * embeds. ReadSnapshotMedia fills the structs below through their kJsonFields, then runs
 * BlockMediaIDs over each block's text; Owners turns that result around, from media id to block
 * ids.
 */
#include "services/server/internal/repository/documents/snapshot_media.h"

#include <tuple>

#include "packages/base/format.h"
#include "packages/base/json.h"
#include "services/server/internal/domain/documents/document_media_ids.h"

namespace pluvo::repository::documents {
namespace {

// Only the keys read here; the rest of the stored format belongs to the document service.
struct StoredBlock {
  std::string id;
  std::string text;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("id", &StoredBlock::id), json::Field("text", &StoredBlock::text));
};

struct StoredDocument {
  std::vector<std::string> asset_ids;
  std::vector<StoredBlock> body;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("assetIds", &StoredDocument::asset_ids),
                      json::Field("body", &StoredDocument::body));
};

struct StoredSnapshot {
  StoredDocument document;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("document", &StoredSnapshot::document));
};

}  // namespace

MediaOwners SnapshotMedia::Owners() const {
  MediaOwners owners;
  for (const SnapshotBlockMedia& block : blocks) {
    // The set merges repeats within a block. Media in both the unnamed block and s1 get the owners
    // "" and "s1"; an asset that is declared but not embedded gets no entry.
    for (const std::string& id : block.media_ids) owners[id].insert(block.block_id);
  }
  return owners;
}

Result<SnapshotMedia> ReadSnapshotMedia(std::string_view snapshot_json) {
  StoredSnapshot stored;
  // Unknown keys must be allowed, since the structs name only a few of those stored.
  if (Error err = json::UnmarshalComplete(snapshot_json, &stored, {.allow_unknown_fields = true})) {
    return Errorf("reading document snapshot: %w", err);
  }
  SnapshotMedia media;
  media.asset_ids = std::move(stored.document.asset_ids);
  media.blocks.reserve(stored.document.body.size());
  for (const StoredBlock& block : stored.document.body) {
    media.blocks.push_back(
        {.block_id = block.id, .media_ids = domain::documents::BlockMediaIDs(block.text)});
  }
  return media;
}

}  // namespace pluvo::repository::documents
