/*
 * Tests identifiers against fixed patterns that must cover the whole string, and package paths
 * against path rules plus a few banned characters.
 */
#include "packages/modelplugins/pluginapi/identifiers.h"

#include <re2/re2.h>

#include "packages/base/filepath.h"

namespace pluvo::modelplugins::pluginapi {
namespace {

// The RE2 object is never deleted, so the references held by the callers stay valid until the
// process ends.
const RE2& Pattern(const char* text) {
  // Only called with the literals below, each once through its own static.
  return *new RE2(text);
}

}  // namespace

bool IsHostServiceID(std::string_view id) {
  static const RE2& kPattern = Pattern("^[a-z][a-z0-9-]{0,63}@[1-9][0-9]{0,3}$");
  return RE2::FullMatch(id, kPattern);
}

bool IsActionID(std::string_view id) {
  static const RE2& kPattern = Pattern("^[a-z][a-z0-9_]{0,63}$");
  return RE2::FullMatch(id, kPattern);
}

bool IsEnvironmentName(std::string_view name) {
  static const RE2& kPattern = Pattern("^[A-Z][A-Z0-9_]{0,63}$");
  return RE2::FullMatch(name, kPattern);
}

bool IsResourceID(std::string_view id) {
  static const RE2& kPattern = Pattern("^[a-z][a-z0-9.-]{0,99}$");
  return RE2::FullMatch(id, kPattern);
}

bool IsPackagePath(std::string_view path) {
  if (path == "." || !filepath::ValidPath(path)) return false;
  // The explicit length 3 keeps the NUL in the set; without it the view would end before that
  // character.
  return path.find_first_of(std::string_view("\\:\0", 3)) == std::string_view::npos;
}

}  // namespace pluvo::modelplugins::pluginapi
