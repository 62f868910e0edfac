// The digests block ids and hashes are made of. Each thread reuses one digest context, so
// the many small digests of a large document cost no allocation or algorithm look-up.
#pragma once

#include <string>
#include <string_view>

namespace pluvo::markdownblocks {

// SHA-1 of data as 40 lowercase hex digits, or only the first digits of them.
std::string Sha1Hex(std::string_view data);
std::string Sha1HexPrefix(std::string_view data, size_t digits);
// SHA-256 of data: 32 raw bytes, or 64 lowercase hex digits.
std::string Sha256(std::string_view data);
std::string Sha256Hex(std::string_view data);
// The first digits hex digits of Sha256Hex.
std::string Sha256HexPrefix(std::string_view data, size_t digits);

}  // namespace pluvo::markdownblocks
