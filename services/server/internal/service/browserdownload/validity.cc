/*
 * Checks the ids, source addresses and targets of a hand-over and derives a MIME type from a file
 * name. The functions are pure: they keep no state, touch no file and may be called in any order.
 * Failure is a plain false or a fallback value, so wording an error is left to the caller.
 */
#include "services/server/internal/service/browserdownload/validity.h"

#include <array>
#include <utility>

#include "packages/base/strings.h"
#include "packages/base/url.h"

namespace pluvo::service::browserdownload {
namespace {

bool LowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool Untrimmed(std::string_view s) { return strings::TrimSpaceCopy(s) != s; }

// Sizes count bytes, not characters, so an id in a multi-byte script reaches 256 sooner.
bool ValidTargetID(std::string_view s) { return !s.empty() && s.size() <= 256 && !Untrimmed(s); }

}  // namespace

bool ValidTransferID(std::string_view id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    // The dashes split the text into groups of 8, 4, 4, 4 and 12 digits; a dash anywhere else
    // fails as a non-digit.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? id[i] != '-' : !LowerHex(id[i])) return false;
  }
  return true;
}

bool ValidSourceURL(std::string_view url) {
  if (url.empty()) return true;
  // Checked before parsing, so an overlong address costs no parse.
  if (url.size() > 4096) return false;
  Result<URL> parsed = ParseURL(url);
  if (!parsed.ok()) return false;
  return (parsed->scheme == "http" || parsed->scheme == "https") && !parsed->host.empty() &&
         !parsed->user.has_value() && parsed->opaque.empty();
}

bool ValidTarget(std::string_view project_id, const std::optional<BrowserImportTarget>& target) {
  // Without a target the project id is not looked at and may be empty.
  if (!target) return true;
  return !project_id.empty() && ValidTargetID(target->document_id) &&
         ValidTargetID(target->section_id);
}

std::string FileExtension(std::string_view filename) {
  // Cutting at the last slash first keeps a dot in a directory name out: "v1.2/clip" gives "",
  // while "v1.2/a.tar.gz" gives ".gz". A name such as ".png" is all extension.
  const size_t slash = filename.rfind('/');
  std::string_view base = slash == std::string_view::npos ? filename : filename.substr(slash + 1);
  const size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(base.substr(dot));
}

std::string ExtensionMIME(std::string_view filename) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 25> kTable = {{
      {".aac", "audio/aac"},        {".avi", "video/x-msvideo"}, {".avif", "image/avif"},
      {".csv", "text/csv"},         {".flac", "audio/flac"},     {".gif", "image/gif"},
      {".jpeg", "image/jpeg"},      {".jpg", "image/jpeg"},      {".json", "application/json"},
      {".m4a", "audio/mp4"},        {".m4v", "video/mp4"},       {".md", "text/markdown"},
      {".mkv", "video/x-matroska"}, {".mov", "video/quicktime"}, {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},        {".ogg", "audio/ogg"},       {".png", "image/png"},
      {".srt", "text/plain"},       {".txt", "text/plain"},      {".vtt", "text/vtt"},
      {".wav", "audio/wav"},        {".webm", "video/webm"},     {".webp", "image/webp"},
      {".xml", "application/xml"},
  }};
  // The table's keys are lowercase, so "A.PNG" matches only after folding; a new key must be
  // lowercase too.
  const std::string ext = strings::ToLower(FileExtension(filename));
  if (!ext.empty()) {
    for (const auto& [key, type] : kTable) {
      if (key == ext) return std::string(type);
    }
  }
  return "application/octet-stream";
}

}  // namespace pluvo::service::browserdownload
