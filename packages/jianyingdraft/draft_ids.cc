/*
 * Turns random bytes into the draft's identifiers; both kinds of id share one generator and differ
 * only in how its hex digits are laid out.
 */
#include "packages/jianyingdraft/draft_ids.h"

#include <chrono>

#include "packages/base/crypto.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"

namespace pluvo::jianyingdraft::internal {
namespace {

Result<std::string> RandomUUIDHex() {
  Result<std::string> bytes = crypto::RandomBytes(16);
  if (!bytes.ok()) return Errorf("generating id: %w", bytes.error());
  std::string& b = *bytes;
  // Sets the high half of byte 6 to 4, the UUID version: 0xab becomes 0x4b.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0f) | 0x40);
  // Sets the top two bits to 10, the UUID variant: 0xff becomes 0xbf.
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3f) | 0x80);
  return crypto::HexEncode(b);
}

}  // namespace

Result<std::string> NewDraftID() {
  PLUVO_ASSIGN_OR_RETURN(std::string hex, RandomUUIDHex());
  // Cuts the 32 digits into groups of 8, 4, 4, 4 and 12.
  return strings::ToUpperASCII(hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) +
                               "-" + hex.substr(16, 4) + "-" + hex.substr(20, 12));
}

Result<std::string> NewObjectID() { return RandomUUIDHex(); }

std::string TempFolderSuffix() {
  Result<std::string> hex = crypto::RandomHex(4);
  if (hex.ok()) return *hex;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

}  // namespace pluvo::jianyingdraft::internal
