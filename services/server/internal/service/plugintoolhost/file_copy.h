// File utilities of the host services: bounded copies that stop when the call's context
// ends, and private temporary directories.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/result.h"

namespace pluvo::service::plugintoolhost {

// Copies from src to dst until end of file or limit bytes, whichever comes first, and gives
// the bytes copied. Callers pass their budget plus one, so that a source over the budget
// shows as more. Fails with ctx's error once it ended (checked before every read).
[[nodiscard]] Result<int64_t> CopyWithin(const Context& ctx, int src, int dst, int64_t limit);

// $TMPDIR, else /tmp.
[[nodiscard]] std::string SystemTempDir();

// A new directory <parent>/<prefix><random>, mode 0700.
[[nodiscard]] Result<std::string> MakeTempDir(std::string_view parent, std::string_view prefix);

// Removes path and everything below it, following no link; errors are dropped, since
// nothing could be done about them where this runs.
void RemoveTree(const std::string& path);

// Removes its directory tree when it goes out of scope, whatever the outcome.
struct RemovedTree {
  std::string path;
  ~RemovedTree() {
    if (!path.empty()) RemoveTree(path);
  }
};

}  // namespace pluvo::service::plugintoolhost
