// record.json of a stored artifact: what the content must be for a read to hand it out.
// Internal to the artifact store; the key order is the file's.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "packages/base/json_record.h"

namespace pluvo::generationengine::artifacts::internal {

inline constexpr int64_t kArtifactRecordVersion = 1;
inline constexpr size_t kMaxArtifactRecordBytes = 4096;

struct ArtifactRecord {
  int64_t version = 0;
  std::string kind;
  std::string mime_type;
  int64_t size = 0;
  std::string sha256;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("Version", &ArtifactRecord::version), json::Field("Kind", &ArtifactRecord::kind),
      json::Field("MIMEType", &ArtifactRecord::mime_type),
      json::Field("Size", &ArtifactRecord::size), json::Field("SHA256", &ArtifactRecord::sha256));
};

}  // namespace pluvo::generationengine::artifacts::internal
