/*
 * Decides whether a text may serve as a catalog id, path or digest, returning a plain bool and
 * leaving the error to the caller. Ids and path segments share the reserved-name check but not the
 * character rules: ids are ASCII only, while paths accept other bytes such as UTF-8 text. A path
 * is checked as a whole first and then segment by segment.
 */
#include "services/server/internal/domain/catalog_id.h"

#include <array>

#include "packages/base/filepath.h"
#include "packages/base/strings.h"

namespace pluvo::domain {
namespace {

bool IsASCIIAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Device names that some file systems reserve whatever extension follows them.
bool ReservedDeviceName(std::string_view name) {
  // Without a dot, find gives npos and the whole name is the stem; "aux.tar.gz" gives "aux", which
  // matches after upper-casing.
  std::string_view stem = name.substr(0, name.find('.'));
  std::string upper = strings::ToUpperASCII(stem);
  constexpr std::array<std::string_view, 4> kReserved = {"CON", "PRN", "AUX", "NUL"};
  for (std::string_view reserved : kReserved) {
    if (upper == reserved) return true;
  }
  // COM0 and COM10 are ordinary names; only one digit 1-9 makes a port.
  if (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT"))) {
    return upper[3] >= '1' && upper[3] <= '9';
  }
  return false;
}

bool ValidSegment(std::string_view segment, bool allow_hidden) {
  if (segment == "." || segment == "..") return false;
  if (segment.empty()) return false;
  if (segment.front() == '.' && !allow_hidden) return false;
  if (segment.back() == ' ' || segment.back() == '.') return false;
  if (ReservedDeviceName(segment)) return false;
  for (char c : segment) {
    // Where char is signed, UTF-8 bytes are negative and would count as control characters without
    // the cast.
    if (static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

}  // namespace

bool ValidCatalogID(std::string_view id) {
  if (id.empty() || id.size() > kMaxCatalogIDLength) return false;
  if (!IsASCIIAlnum(id.front())) return false;
  for (char c : id) {
    if (!IsASCIIAlnum(c) && c != '_' && c != '.' && c != '-') return false;
  }
  if (id.back() == '.') return false;
  return !ReservedDeviceName(id);
}

bool ValidCatalogPath(std::string_view path, bool allow_hidden) {
  if (path.empty()) return false;
  // The explicit length of 9 is needed because the set contains a NUL, at which a plain literal
  // would end after the backslash.
  constexpr std::string_view kForbidden("\\\0:*?\"<>|", 9);
  if (path.find_first_of(kForbidden) != std::string_view::npos) return false;
  if (path.front() == '/') return false;
  // Refuses anything Clean would rewrite, such as "a//b", "a/b/" or "a/../b", so one file has one
  // spelling.
  if (filepath::Clean(path) != path) return false;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    // For the last segment slash is npos, and substr cuts the oversized count down to the end of
    // the path.
    std::string_view segment = path.substr(start, slash - start);
    if (!ValidSegment(segment, allow_hidden)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool ValidCatalogDigest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!IsHexDigit(c)) return false;
  }
  return true;
}

}  // namespace pluvo::domain
