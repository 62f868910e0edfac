// The built-in registry of MIME types and their file extensions: the image, video, audio,
// text, document, archive and font types the studio handles.
//
//   for (const std::string& ext : fsutil::ExtensionsByType("image/tiff")) { ... }
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pluvo::platform::fsutil {

// The extensions (with their leading dot) registered for a normalised type, in lexical
// order; empty when the type is not registered.
[[nodiscard]] std::vector<std::string> ExtensionsByType(std::string_view normalized_type);

}  // namespace pluvo::platform::fsutil
