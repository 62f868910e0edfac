// Page assets and embedded icons of UI declarations.
#include <set>

#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/generationengine/pluginrpc/errors.h"
#include "packages/generationengine/pluginrpc/ui.h"

namespace pluvo::generationengine::pluginrpc {
namespace {

constexpr size_t kMaxAssetPathBytes = 240;
constexpr size_t kMaxPageFiles = 96;
constexpr std::string_view kPageEntry = "ui/remoteEntry.js";
constexpr std::string_view kPageModule = "./management";

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Standard alphabet with padding: whole quads, "=" only as the last one or two characters.
bool IsPaddedBase64(std::string_view text) {
  if (text.size() % 4 != 0) return false;
  // At most two trailing "=" are taken as padding, so in "A===" the first "=" stays in the body
  // and fails the alphabet check.
  size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  for (size_t i = 0; i < text.size() - padding; ++i) {
    if (!IsBase64Char(text[i])) return false;
  }
  return true;
}

}  // namespace

bool IsUIAsset(std::string_view path) {
  // The reserved characters are passed with an explicit length of 3, since the literal alone would
  // end at its NUL. The "ui/" prefix also guarantees that rfind below finds a slash.
  if (!strings::HasPrefix(path, "ui/") || path.size() > kMaxAssetPathBytes ||
      filepath::Clean(path) != path ||
      path.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) {
    return false;
  }
  std::string_view name = path.substr(path.rfind('/') + 1);
  for (std::string_view extension : {".js", ".css", ".svg", ".png", ".webp", ".jpg", ".woff2"}) {
    if (strings::HasSuffix(name, extension)) return true;
  }
  return false;
}

// The contract is checked before the files, and only a contract mismatch wraps ErrUnsupportedHost,
// so Is can tell an unsupported page contract from a bad file list.
Error ManagementPage::Validate() const {
  if (api_version != 1 || module != kPageModule || entry != kPageEntry || files.empty() ||
      files.size() > kMaxPageFiles) {
    return Errorf("%w: unsupported plugin page contract", ErrUnsupportedHost());
  }
  std::set<std::string_view> seen;
  for (const std::string& file : files) {
    if (!IsUIAsset(file) || !seen.insert(file).second) return Error("invalid plugin page asset");
  }
  // entry equals kPageEntry by now, so this asks that ui/remoteEntry.js be among the listed files.
  if (!seen.contains(entry)) return Error("plugin page entry missing");
  return Error();
}

Error UIIcon::Validate() const {
  if (data.empty()) return Error();
  size_t comma = data.find(',');
  // Without a comma, substr takes the whole string. "data:image/png;base64" would then match a
  // prefix, so the npos test is what refuses it.
  std::string_view prefix = std::string_view(data).substr(0, comma);
  if (comma == std::string::npos ||
      (prefix != "data:image/png;base64" && prefix != "data:image/webp;base64" &&
       prefix != "data:image/svg+xml;base64")) {
    return Error("plugin icons must be embedded images");
  }
  // The limit counts the whole data URL, prefix included, and is applied before the payload is
  // scanned.
  if (data.size() > kMaxIconBytes) return Error("plugin icon exceeds size limit");
  if (!IsPaddedBase64(std::string_view(data).substr(comma + 1))) {
    return Error("invalid plugin icon");
  }
  return Error();
}

}  // namespace pluvo::generationengine::pluginrpc
