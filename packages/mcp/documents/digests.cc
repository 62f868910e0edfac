/*
 * Hashes with OpenSSL's one-call EVP_Digest, then hex-encodes just the reported length, 20 bytes
 * for SHA-1, from the larger buffer.
 */
#include "packages/mcp/documents/digests.h"

#include <openssl/evp.h>

#include "packages/base/crypto.h"

namespace pluvo::mcp::documents {

std::string Sha1Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha1(), nullptr);
  return crypto::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

}  // namespace pluvo::mcp::documents
