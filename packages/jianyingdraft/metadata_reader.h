// MetadataReader: where the draft writer learns a video file's length and frame size.
// FFProbeReader (ffprobe_reader.h) is the real one; tests and callers with facts of their
// own give another.
//
//   PLUVO_ASSIGN_OR_RETURN(VideoMetadata facts, reader.Probe(ctx, "/media/a.mp4"));
//   facts.duration;  // microseconds
#pragma once

#include <cstdint>
#include <string>

#include "packages/base/context.h"
#include "packages/base/result.h"

namespace pluvo::jianyingdraft {

struct VideoMetadata {
  int64_t duration = 0;  // microseconds
  int width = 0;
  int height = 0;
};

class MetadataReader {
 public:
  virtual ~MetadataReader() = default;
  [[nodiscard]] virtual Result<VideoMetadata> Probe(const Context& ctx,
                                                    const std::string& path) const = 0;
};

}  // namespace pluvo::jianyingdraft
