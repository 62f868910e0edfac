// What the content store reads from a stored document snapshot: the asset list the
// snapshot declares and, per stored block, the media that block embeds. The block before
// the first section marker has the empty id, so media it holds stand outside every named
// section.
//
//   PLUVO_ASSIGN_OR_RETURN(SnapshotMedia media, ReadSnapshotMedia(row.snapshot_json));
//   MediaOwners owners = media.Owners();            // asset id -> ids of the blocks using it
//   bool outside = owners["a1"].contains("");
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/result.h"

namespace pluvo::repository::documents {

using MediaOwners = std::map<std::string, std::set<std::string>>;

struct SnapshotBlockMedia {
  std::string block_id;  // empty for the text before the first marker
  std::vector<std::string> media_ids;
};

struct SnapshotMedia {
  std::vector<std::string> asset_ids;  // the snapshot's assetIds, in stored order
  std::vector<SnapshotBlockMedia> blocks;

  [[nodiscard]] MediaOwners Owners() const;
};

// Fails with the decoder's error for text that is not a snapshot object.
[[nodiscard]] Result<SnapshotMedia> ReadSnapshotMedia(std::string_view snapshot_json);

}  // namespace pluvo::repository::documents
