// The shape rules of the browser hand-over's ids, names, addresses and targets.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "services/server/internal/service/browserdownload/records.h"

namespace pluvo::service::browserdownload {

// Lowercase UUID text (any version digit).
[[nodiscard]] bool ValidTransferID(std::string_view id);
// Empty, or an absolute http(s) address of at most 4096 bytes with a host and no user.
[[nodiscard]] bool ValidSourceURL(std::string_view url);
// Absent, or a project and two ids of 1 to 256 bytes without surrounding white space.
[[nodiscard]] bool ValidTarget(std::string_view project_id,
                               const std::optional<BrowserImportTarget>& target);
// The MIME type the name's extension stands for; "application/octet-stream" otherwise.
[[nodiscard]] std::string ExtensionMIME(std::string_view filename);
// The text from the last "." of the final path element, dot included; "" without one.
[[nodiscard]] std::string FileExtension(std::string_view filename);

}  // namespace pluvo::service::browserdownload
