// One still frame of a video, captured by ffmpeg as PNG and saved as a new image of the
// project: the request, its errors and the pure parts of a capture (the ffmpeg arguments,
// the new file's name and the source key recorded in its source URL).
//
//   std::vector<std::string> args;
//   PLUVO_ASSIGN_OR_RETURN(args, VideoFrameFFmpegArgs(video, out_png, "last", 12.5, 0));
//   VideoFrameFilename("clip.mp4", "first", 0);   // "clip_首帧.png"
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "packages/base/error.h"
#include "packages/base/json_record.h"
#include "packages/base/result.h"

namespace pluvo::service::media {

inline const Error ErrInvalidVideoFrameRequest =
    Sentinel("invalid video frame request", ErrorKind::kInvalidInput);
inline const Error ErrVideoMediaAssetNotFound =
    Sentinel("video media asset not found", ErrorKind::kNotFound);
inline const Error ErrMediaAssetNotVideo =
    Sentinel("media asset is not a video", ErrorKind::kInvalidInput);

// Where the frame is taken: "first", "last" or "timestamp" (seconds from the start).
struct VideoFrameRequest {
  std::string position;
  double timestamp_seconds = 0;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("position", &VideoFrameRequest::position),
      json::Field("timestampSeconds", &VideoFrameRequest::timestamp_seconds, json::kOmitEmpty));
};

// The ffmpeg arguments writing the frame as PNG to output_path; a duration that is not
// positive, a timestamp outside [0, duration] or an unknown position fail with
// ErrInvalidVideoFrameRequest.
[[nodiscard]] Result<std::vector<std::string>> VideoFrameFFmpegArgs(const std::string& content_path,
                                                                    const std::string& output_path,
                                                                    std::string_view position,
                                                                    double duration_seconds,
                                                                    double timestamp_seconds);

// <video name without its extension>_<首帧 | 尾帧 | MM-SS-mmm>.png ("video" for no name).
[[nodiscard]] std::string VideoFrameFilename(std::string_view video_filename,
                                             std::string_view position, double timestamp_seconds);

// "timestamp:<seconds with three decimals>" or the position itself.
[[nodiscard]] std::string VideoFrameSourceKey(std::string_view position, double timestamp_seconds);

}  // namespace pluvo::service::media
