// FFProbeReader: the MetadataReader that asks ffprobe. The default value finds ffprobe on
// the search path; a tool directory or an exact binary may be given instead.
//
//   FFProbeReader reader(/*binary_path=*/"", /*bin_dir=*/"/opt/ffmpeg/bin");
//   PLUVO_ASSIGN_OR_RETURN(VideoMetadata facts, reader.Probe(ctx, "clip.mp4"));
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/jianyingdraft/metadata_reader.h"

namespace pluvo::jianyingdraft {

class FFProbeReader final : public MetadataReader {
 public:
  FFProbeReader() = default;
  FFProbeReader(std::string binary_path, std::string bin_dir)
      : binary_path_(std::move(binary_path)), bin_dir_(std::move(bin_dir)) {}

  // The first video stream's frame size and its duration, else the container's, rounded
  // to the millisecond.
  [[nodiscard]] Result<VideoMetadata> Probe(const Context& ctx,
                                            const std::string& path) const override;

  const std::string& BinaryPath() const { return binary_path_; }
  const std::string& BinDir() const { return bin_dir_; }

 private:
  std::string binary_path_;  // used as it is when not blank
  std::string bin_dir_;      // searched before the search path
};

// The facts of ffprobe's "-print_format json -show_streams -show_format" output.
[[nodiscard]] Result<VideoMetadata> ParseFFProbeMetadata(std::string_view output);

// Seconds as decimal text to microseconds with millisecond precision; "", "N/A", zero,
// negatives and non-finite values are refused.
[[nodiscard]] Result<int64_t> ParseDurationMicros(std::string_view seconds);

}  // namespace pluvo::jianyingdraft
