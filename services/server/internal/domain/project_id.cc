/*
 * Turns raw text into project ids at two strengths: a lenient clean that rewrites what it cannot
 * keep, and a strict check that only accepts or refuses. Outside input goes through the clean
 * first and passes only if that changed nothing beyond outer white space, so a near miss fails
 * instead of naming another project.
 */
#include "services/server/internal/domain/project_id.h"

#include "packages/base/clip.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/base/utf8.h"

namespace pluvo::domain {
namespace {

constexpr size_t kMaxExternalLength = 64;
constexpr size_t kDiagnosticRunes = 24;

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool Kept(char c) { return IsAlnum(c) || c == '.' || c == '_' || c == '-'; }

bool IsExternalChar(char c) { return IsAlnum(c) || c == '_' || c == '-'; }

}  // namespace

std::string CleanProjectID(std::string_view raw) {
  std::string_view text = strings::TrimSpace(raw);
  std::string out;
  out.reserve(text.size());
  bool in_run = false;
  // Byte by byte: every byte of a multi-byte or invalid sequence is outside the kept set,
  // so a run of them becomes one "-" just as a run of code points would.
  for (char c : text) {
    if (Kept(c)) {
      out.push_back(c);
      in_run = false;
    } else if (!in_run) {
      out.push_back('-');
      in_run = true;
    }
  }
  // Trimming waits until the end because replaced runs can leave a "-" there too: "My Project!"
  // becomes "My-Project-", then "My-Project".
  return std::string(strings::Trim(out, ".-"));
}

bool ValidExternalProjectID(std::string_view id) {
  if (id.empty() || id.size() > kMaxExternalLength) return false;
  for (char c : id) {
    if (!IsExternalChar(c)) return false;
  }
  return true;
}

Result<std::string> CleanExternalProjectID(std::string_view raw) {
  std::string_view trimmed = strings::TrimSpace(raw);
  std::string cleaned = CleanProjectID(trimmed);
  if (cleaned.empty()) return KindErrorf(ErrorKind::kInvalidInput, "projectId is required");
  // Both tests are needed: "-abc" is in strict form but changes when cleaned, while "a.b" survives
  // cleaning and fails the strict form.
  if (cleaned != trimmed || !ValidExternalProjectID(cleaned)) {
    return KindErrorf(ErrorKind::kInvalidInput,
                      "invalid projectId %q; call list_projects and use the exact project id",
                      ClipForMessage(raw));
  }
  return cleaned;
}

std::string DiagnosticProjectID(std::string_view raw) {
  std::string_view text = strings::TrimSpace(raw);
  if (text.empty()) return "<empty>";
  if (utf8::CountRunes(text) > kDiagnosticRunes) {
    return std::string(utf8::TruncateRunes(text, kDiagnosticRunes)) + "...";
  }
  return std::string(text);
}

}  // namespace pluvo::domain
