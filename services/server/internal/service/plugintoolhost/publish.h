// "workspace-files@1/publish": copies a directory that plug-in code prepared in its call's
// temporary directory into the work directory, as a new directory. Only directories and
// regular files are copied, each created exclusively through the work directory's
// confined handle; a failed publish leaves no partial target behind.
#pragma once

#include <string>

#include "packages/base/context.h"
#include "packages/base/json_value.h"
#include "packages/base/result.h"
#include "services/server/internal/service/plugintoolhost/host_files.h"

namespace pluvo::service::plugintoolhost {

inline constexpr size_t kMaxPublishedEntries = 4096;
inline constexpr int64_t kMaxPublishedBytes = int64_t{20} << 30;

// {"source", "parent"} -> {"path"}: the target's absolute path.
[[nodiscard]] Result<json::Raw> PublishDirectory(const Context& ctx, const HostFiles& files,
                                                 const std::string& call_temp_dir,
                                                 const json::Raw& input);

}  // namespace pluvo::service::plugintoolhost
