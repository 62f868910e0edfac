/*
 * Maps MIME types to a broad kind and to a file extension, working on the normalised form so that
 * case and parameters do not matter. The extension search goes through the fixed answers, the
 * registry and the fallback table in that order, ends at the first hit, and gives .bin when all
 * three miss.
 */
#include "services/server/internal/platform/fsutil/mime.h"

#include "packages/base/strings.h"
#include "services/server/internal/platform/fsutil/mime_registry.h"

namespace pluvo::platform::fsutil {
namespace {

// The type must be written in normalised form, because it is compared byte for byte with
// normalised input.
struct Mapping {
  std::string_view type;
  std::string_view extension;
};

// Answers that win over the registry: the extensions other tools expect for these.
constexpr Mapping kFixed[] = {
    {"audio/mp4", ".m4a"},  {"audio/x-m4a", ".m4a"}, {"audio/wav", ".wav"},
    {"audio/wave", ".wav"}, {"audio/x-wav", ".wav"}, {"audio/webm", ".webm"},
    {"audio/mpeg", ".mp3"}, {"text/plain", ".txt"},  {"text/markdown", ".txt"},
};

// For when the registry does not know the type.
constexpr Mapping kFallback[] = {
    {"image/png", ".png"}, {"image/jpeg", ".jpg"},  {"image/webp", ".webp"},
    {"video/mp4", ".mp4"}, {"video/webm", ".webm"}, {"application/pdf", ".pdf"},
};

}  // namespace

std::string NormalizeMIMEType(std::string_view type) {
  size_t semi = type.find(';');
  // Cutting comes before trimming, so a space in front of the semicolon goes too: "text/Plain
  // ;charset=utf-8" becomes "text/plain".
  if (semi != std::string_view::npos) type = type.substr(0, semi);
  return strings::ToLowerASCII(strings::TrimSpace(type));
}

std::string CanonicalMIMEType(std::string_view type) {
  std::string normalized = NormalizeMIMEType(type);
  if (normalized == "image/jpg") return "image/jpeg";
  return normalized;
}

std::string KindFromMIMEType(std::string_view type) {
  const std::string t = NormalizeMIMEType(type);
  if (strings::HasPrefix(t, "image/")) return "image";
  if (strings::HasPrefix(t, "video/")) return "video";
  if (strings::HasPrefix(t, "audio/")) return "audio";
  // The two application types must match whole, so application/ld+json is binary.
  if (strings::HasPrefix(t, "text/") || t == "application/json" || t == "application/xml") {
    return "text";
  }
  return "binary";
}

std::string ExtensionForMIMEType(std::string_view type) {
  const std::string t = NormalizeMIMEType(type);
  // text/markdown ends here with .txt, although the registry lists .md.
  for (const Mapping& m : kFixed) {
    if (m.type == t) return std::string(m.extension);
  }
  std::vector<std::string> registered = ExtensionsByType(t);
  // The registry's list is sorted, so image/tiff gives .tif and not .tiff.
  if (!registered.empty()) return registered.front();
  for (const Mapping& m : kFallback) {
    if (m.type == t) return std::string(m.extension);
  }
  return ".bin";
}

}  // namespace pluvo::platform::fsutil
