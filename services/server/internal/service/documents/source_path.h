// Where the file of an older project's document is, resolved so that no link can lead an
// attachment out of the project's documents directory.
//
//   PLUVO_ASSIGN_OR_RETURN(std::string path, ResolveContainedSourcePath(docs_dir, "a/b.md"));
#pragma once

#include <string>
#include <string_view>

#include "packages/base/result.h"

namespace pluvo::service::documents {

// The path of filename below documents_dir with every link resolved. The filename must be
// relative, not empty and never above its start ("document has no valid source filename");
// the resolved file must stay inside the resolved directory ("document source escapes its
// project"); a directory or file that cannot be resolved gives the system's error.
[[nodiscard]] Result<std::string> ResolveContainedSourcePath(std::string_view documents_dir,
                                                             std::string_view filename);

}  // namespace pluvo::service::documents
