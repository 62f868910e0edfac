// The digests block ids and hashes are made of.
#pragma once

#include <string>
#include <string_view>

namespace pluvo::mcp::documents {

// SHA-1 of data as 40 lowercase hex digits.
std::string Sha1Hex(std::string_view data);

}  // namespace pluvo::mcp::documents
