// Media facts of a video (or audio) file from ffprobe: the display size, with the
// stream's rotation applied, and the duration.
//
//   PLUVO_ASSIGN_OR_RETURN(VideoMetadata facts, ProbeVideoMetadata(ctx, bin_dir, "/m/a.mp4"));
//   facts.width;   // 1080 for a 1920x1080 phone clip rotated by -90
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/result.h"

namespace pluvo::service::media {

struct VideoMetadata {
  int64_t width = 0;  // 0 without a video stream
  int64_t height = 0;
  double duration_seconds = 0;
};

// A trimmed decimal number; anything else, zero and negatives are 0.
[[nodiscard]] double ParsePositiveFloat(std::string_view text);

// The facts of ffprobe's "-print_format json -show_format -show_streams" answer: the first
// video stream's size, swapped when its rotation is an odd multiple of 90 degrees (the
// side data's rotation over the rotate tag), and the longer of the format's and that
// stream's durations.
[[nodiscard]] Result<VideoMetadata> MetadataFromFFprobePayload(std::string_view payload);

// Runs ffprobe (found in tool_dir, else on the search path) within 45 seconds. Fails with
// "video duration is unavailable" when no positive duration is known. That, an answer that
// does not parse and a failed run are ErrUnusableMediaFile. An answer is remembered for the
// version of the file (path, inode, size, modification time) and of ffprobe, and given
// again without a run; failures are not remembered. A caller who asks while that version
// is being probed waits for that run and answers what it found, a failure that is the
// file's own included; it probes itself only when that run ended with its caller.
[[nodiscard]] Result<VideoMetadata> ProbeVideoMetadata(const Context& ctx,
                                                       std::string_view tool_dir,
                                                       const std::string& path);

// What ProbeVideoMetadata remembers for this version of the file and of ffprobe, if
// anything; never runs a tool.
[[nodiscard]] std::optional<VideoMetadata> RememberedVideoMetadata(std::string_view tool_dir,
                                                                   const std::string& path);

}  // namespace pluvo::service::media
