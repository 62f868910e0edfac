// The ffmpeg options plug-in code may pass: a fixed list of flags and of options with one
// value, and filter graphs built only from listed filters. Nothing that names a format, a
// protocol, another output or a file to read gets through.
#pragma once

#include <string>
#include <vector>

#include "packages/base/error.h"

namespace pluvo::service::plugintoolhost {

inline constexpr size_t kMaxMediaOptions = 128;
inline constexpr size_t kMaxMediaOptionValue = 8192;

// The list as given, or the first refusal in list order.
[[nodiscard]] Error CheckMediaOptions(const std::vector<std::string>& options);

// One filter graph (the value of -vf, -af, -filter_complex, -filter:v or -filter:a).
[[nodiscard]] Error CheckFilterGraph(const std::string& graph);

}  // namespace pluvo::service::plugintoolhost
