// The input rules of the project metadata operations, applied to values exactly as agents
// pass them.
//
//   if (!ValidMetadataProjectID(input.project_id)) return ErrInvalidProjectMetadataRequest;
//   if (!ValidProjectMetadata(name, description)) return ErrInvalidProjectMetadataRequest;
#pragma once

#include <cstddef>
#include <string_view>

namespace pluvo::service::projects {

inline constexpr size_t kMaxProjectMetadataNameRunes = 120;
inline constexpr size_t kMaxProjectMetadataDescriptionRunes = 4000;

// 1 to 64 ASCII letters, digits, "_" or "-"; nothing is trimmed.
[[nodiscard]] bool ValidMetadataProjectID(std::string_view id);

// The name is not blank after trimming, has at most 120 code points and no NUL, carriage
// return or line feed; the description has at most 4000 code points and no NUL. Lengths
// count the values as passed.
[[nodiscard]] bool ValidProjectMetadata(std::string_view name, std::string_view description);

}  // namespace pluvo::service::projects
