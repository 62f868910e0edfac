// Media inputs are copied into a private directory before a media program sees them, so
// the program never opens a path plug-in code chose and a file changed meanwhile cannot
// change what it reads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "services/server/internal/service/plugintoolhost/host_files.h"

namespace pluvo::service::plugintoolhost {

inline constexpr size_t kMaxMediaInputs = 16;
// Of all inputs of one operation together, and of one conversion's output.
inline constexpr int64_t kMaxMediaBytes = int64_t{20} << 30;

// The extension of path's last element when it is a dot and 1 to 10 ASCII letters or
// digits (case kept), else ".bin".
[[nodiscard]] std::string MediaExtension(std::string_view path);

// Copies each input, read by the session's read rule, into dir as "input-<i><extension>"
// (created exclusively, mode 0600) and gives the copies' paths in order.
[[nodiscard]] Result<std::vector<std::string>> StageMediaInputs(
    const Context& ctx, const HostFiles& files, const std::string& dir,
    const std::vector<std::string>& inputs);

}  // namespace pluvo::service::plugintoolhost
