/*
 * Turns a frame request into ffmpeg arguments, a file name and a source key, without touching a
 * file or starting a process. Only the arguments are checked: the name and the key accept any
 * position and clamp a negative time to zero, so a caller has to build the arguments first to have
 * a bad request refused.
 */
#include "services/server/internal/service/media/video_frames.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "services/server/internal/platform/fsutil/filename.h"

namespace pluvo::service::media {
namespace {

std::string ThreeDecimals(double value) { return Sprintf("%.3f", value); }

}  // namespace

Result<std::vector<std::string>> VideoFrameFFmpegArgs(const std::string& content_path,
                                                      const std::string& output_path,
                                                      std::string_view position,
                                                      double duration_seconds,
                                                      double timestamp_seconds) {
  // The finite check also catches NaN, for which the comparison with zero is false.
  if (!std::isfinite(duration_seconds) || duration_seconds <= 0) {
    return Errorf("%w: video duration is unavailable", ErrInvalidVideoFrameRequest);
  }
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-y"};
  if (position == "first") {
    args.insert(args.end(), {"-i", content_path});
  } else if (position == "last") {
    // The last second read backwards: the first frame out is the video's last.
    const double span = std::min(duration_seconds, 1.0);
    // For 12.5 seconds this gives "-1.000", for 0.4 seconds "-0.400". The reverse filter holds all
    // its frames in memory, so the span is kept short.
    args.insert(args.end(), {"-sseof", ThreeDecimals(-span), "-i", content_path, "-vf", "reverse"});
  } else if (position == "timestamp") {
    const double t = timestamp_seconds;
    if (!std::isfinite(t) || t < 0 || t > duration_seconds) {
      return Errorf("%w: timestamp is outside the video duration", ErrInvalidVideoFrameRequest);
    }
    // A seek to the very end finds no frame.
    const double seek = std::min(t, std::max(0.0, duration_seconds - 0.001));
    // With -ss after -i, ffmpeg decodes from the start and drops frames up to the time, which is
    // exact but slower for late times. A time of 12.5 in a 12.5 second video becomes "12.499".
    args.insert(args.end(), {"-i", content_path, "-ss", ThreeDecimals(seek)});
  } else {
    return Errorf("%w: unsupported position %q", ErrInvalidVideoFrameRequest, position);
  }
  args.insert(args.end(), {"-frames:v", "1", "-an", "-c:v", "png", output_path});
  return args;
}

std::string VideoFrameFilename(std::string_view video_filename, std::string_view position,
                               double timestamp_seconds) {
  std::string base = platform::fsutil::SafeFilename(video_filename);
  const size_t slash = video_filename.rfind('/');
  const size_t dot = video_filename.rfind('.');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    const std::string_view extension = video_filename.substr(dot);
    // The extension comes from the raw name, so it is cut only if the cleaned name still ends with
    // it.
    if (strings::HasSuffix(base, extension)) base.resize(base.size() - extension.size());
  }
  if (base.empty()) base = "video";
  std::string label = "首帧";
  // A position other than "last" and "timestamp" keeps the label of the first frame.
  if (position == "last") {
    label = "尾帧";
  } else if (position == "timestamp") {
    const int64_t m = static_cast<int64_t>(std::llround(std::max(0.0, timestamp_seconds) * 1000));
    // Rounding to whole milliseconds comes first, so 59.9996 gives 01-00-000. Minutes are not
    // folded into hours: 3725.5 gives 62-05-500.
    label = Sprintf("%02d-%02d-%03d", m / 60000, m / 1000 - (m / 60000) * 60, m % 1000);
  }
  return base + "_" + label + ".png";
}

std::string VideoFrameSourceKey(std::string_view position, double timestamp_seconds) {
  if (position == "timestamp") {
    return "timestamp:" + ThreeDecimals(std::max(0.0, timestamp_seconds));
  }
  return std::string(position);
}

}  // namespace pluvo::service::media
