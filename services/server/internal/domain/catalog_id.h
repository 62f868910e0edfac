// The two text rules every catalog value is built on: catalog ids (of assets, folders,
// links, operations and scopes) and catalog paths (relative, slash-separated file paths
// below a catalog root). Both refuse names that some file systems cannot hold, so a
// catalog written on one machine can be laid out on any other.
//
//   if (!domain::ValidCatalogID(id)) return Errorf("%w: header", domain::ErrInvalidCatalogData);
//   domain::ValidCatalogPath("images/cat.png", /*allow_hidden=*/false);   // true
//   domain::ValidCatalogPath(".tmp/upload-1", /*allow_hidden=*/true);     // true
#pragma once

#include <cstddef>
#include <string_view>

namespace pluvo::domain {

inline constexpr size_t kMaxCatalogIDLength = 200;

// 1 to 200 ASCII letters, digits, "_", "." or "-", starting with a letter or digit, not
// ending with ".", and not a reserved device name before its first "." (CON, PRN, AUX,
// NUL, COM1-COM9, LPT1-LPT9, in any letter case).
[[nodiscard]] bool ValidCatalogID(std::string_view id);

// A non-empty relative path in clean form whose segments are neither "." nor "..", begin
// with "." only when allow_hidden, do not end with a blank or ".", are no reserved device
// names and hold no control characters; none of \ : * ? " < > | or NUL anywhere.
[[nodiscard]] bool ValidCatalogPath(std::string_view path, bool allow_hidden);

// Exactly 64 hexadecimal digits, upper- or lowercase: the form of request, content and
// layout digests.
[[nodiscard]] bool ValidCatalogDigest(std::string_view text);

}  // namespace pluvo::domain
