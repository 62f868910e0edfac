#include "services/server/internal/platform/fsutil/filename.h"

#include <vector>

#include "packages/base/filepath.h"
#include "packages/base/strings.h"
#include "packages/base/utf8.h"

namespace pluvo::platform::fsutil {
namespace {

constexpr std::string_view kUnsafe = "\"*/:<>?\\|";
constexpr std::string_view kUntitled = "untitled.md";

bool IsControl(char32_t r) { return r < 0x20 || (r >= 0x7f && r <= 0x9f); }

// Drops NUL and the other C0 and C1 control characters: a NUL would cut the name short
// at the system call, and control characters make names that cannot be shown or typed.
// Bytes that are not valid UTF-8 are kept as they are.
std::string DropControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    char32_t r = 0;
    size_t n = utf8::DecodeRune(text, &r);
    if (n == 0) {
      out.push_back(text[0]);
      text.remove_prefix(1);
      continue;
    }
    if (!IsControl(r)) out.append(text.substr(0, n));
    text.remove_prefix(n);
  }
  return out;
}

std::string ReplaceUnsafe(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (kUnsafe.find(c) != std::string_view::npos) c = '-';
  }
  return out;
}

bool OnlyDots(std::string_view text) {
  return text.find_first_not_of('.') == std::string_view::npos;
}

// Trims dots and white space from both ends until neither is left there.
std::string_view TrimDotsAndBlanks(std::string_view text) {
  for (;;) {
    std::string_view next = strings::Trim(strings::TrimSpace(text), ".");
    if (next.size() == text.size()) return next;
    text = next;
  }
}

}  // namespace

std::string SafeFilename(std::string_view name) {
  std::string base = DropControls(filepath::Base(name));
  std::string_view trimmed = strings::TrimSpace(base);
  if (trimmed.empty() || trimmed == "/" || OnlyDots(trimmed)) return "";
  return ReplaceUnsafe(trimmed);
}

std::string CleanRelativeFilename(std::string_view name) {
  std::string text = DropControls(name);
  std::string_view trimmed = strings::TrimSpace(text);
  if (trimmed.empty()) return std::string(kUntitled);
  std::vector<std::string> kept;
  for (const std::string& raw : strings::Split(trimmed, "/")) {
    std::string_view segment = strings::TrimSpace(raw);
    if (segment.empty() || segment == "." || segment == "..") continue;
    std::string replaced = ReplaceUnsafe(segment);
    std::string_view clean = TrimDotsAndBlanks(replaced);
    if (clean.empty()) continue;
    kept.emplace_back(clean);
  }
  if (kept.empty()) return std::string(kUntitled);
  return strings::JoinStrings(kept, "/");
}

}  // namespace pluvo::platform::fsutil
