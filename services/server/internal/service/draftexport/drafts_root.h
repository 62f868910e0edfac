// The folder an export writes into: always the configured drafts root or a folder below
// it. A request may name a folder below the root; it is compared with the root after both
// are made absolute and their symbolic links resolved, so neither ".." nor a link inside
// the root leads an export (which creates folders and may replace a draft) anywhere else.
//
//   PLUVO_ASSIGN_OR_RETURN(std::string root, ResolveDraftsRoot(ctx, settings, ""));
#pragma once

#include <string>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/result.h"

namespace pluvo::service::draftexport {

class SettingsStore;

// ErrRootNotConfigured without a store or a stored root, whatever was requested; the
// store's error as it is; ErrDraftsRootOutside for a requested folder elsewhere. The
// answer is the configured root, absolute, or the requested folder below it.
[[nodiscard]] Result<std::string> ResolveDraftsRoot(const Context& ctx,
                                                    const SettingsStore* settings,
                                                    std::string_view requested);

}  // namespace pluvo::service::draftexport
