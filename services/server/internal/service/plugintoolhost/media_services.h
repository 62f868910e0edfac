// "media-tools@1/ffprobe" and "media-tools@1/ffmpeg": probing and converting media for
// plug-in code. Inputs are staged into a private directory first, the programs run there
// with a fixed argument list, and a conversion result is copied into the work directory
// only under a new name, through the directory's confined handle.
#pragma once

#include "packages/base/context.h"
#include "packages/base/json_value.h"
#include "packages/base/result.h"
#include "services/server/internal/service/plugintoolhost/host_files.h"
#include "services/server/internal/service/plugintoolhost/host_services.h"

namespace pluvo::service::plugintoolhost {

// The demuxers either program may use for an input.
inline constexpr std::string_view kMediaDemuxers =
    "mov,matroska,webm,mp3,wav,flac,ogg,aac,avi,mpeg,mpegts,image2,png_pipe,jpeg_pipe,"
    "webp_pipe,gif,apng,aiff";

// {"input"} -> ffprobe's format and streams, with format.filename the input as named.
[[nodiscard]] Result<json::Raw> ProbeMedia(const Context& ctx, const HostFiles& files,
                                           const MediaResolver& media, const json::Raw& input);

// {"inputs", "output", "options"} -> {"bytes", "path"}.
[[nodiscard]] Result<json::Raw> ConvertMedia(const Context& ctx, const HostFiles& files,
                                             const MediaResolver& media, const json::Raw& input);

}  // namespace pluvo::service::plugintoolhost
