// One run of ffmpeg or ffprobe for plug-in code: the executable leased from the media
// resolver for the length of the run, a minimal environment, a process group of its own
// that is killed at once when the call ends, and only the bounded standard output kept.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "services/server/internal/service/plugintoolhost/host_services.h"

namespace pluvo::service::plugintoolhost {

inline constexpr size_t kMaxMediaStdout = 1 << 20;

// The program's standard output. Whatever the program printed, failures read only
// "media command failed or cancelled" or "media result exceeds limits"; the resolver's
// own error is returned unchanged.
[[nodiscard]] Result<std::string> RunMediaExecutable(const Context& ctx, const MediaResolver& media,
                                                     std::string_view name, const std::string& dir,
                                                     std::vector<std::string> args);

}  // namespace pluvo::service::plugintoolhost
