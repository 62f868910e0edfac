/*
 * Turns a caller's attachment list into a normalised copy, or an error at the first entry that
 * breaks a rule. ValidateAttachments holds the whole list against its limits first, then passes
 * each entry through NormalizeAttachment, which trims and checks the fields and fills an empty
 * kind from the parsed media type. Ids are compared after normalising, so two that differ only in
 * outer blanks still collide.
 */
#include "packages/agent/attachment.h"

#include <set>

#include "packages/agent/errors.h"
#include "packages/agent/media_type.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/base/url.h"

namespace pluvo::agent {
namespace {

AttachmentKind KindOf(const std::string& media_type) {
  if (strings::HasPrefix(media_type, "image/")) return "image";
  if (strings::HasPrefix(media_type, "video/")) return "video";
  if (strings::HasPrefix(media_type, "audio/")) return "audio";
  // The substring test catches office types such as
  // application/vnd.openxmlformats-officedocument.wordprocessingml.document. It comes after the
  // image, video and audio prefixes, so those win.
  if (strings::HasPrefix(media_type, "text/") || media_type == "application/pdf" ||
      media_type == "application/json" || strings::Contains(media_type, "document")) {
    return "document";
  }
  return "other";
}

bool KnownKind(const AttachmentKind& kind) {
  return kind == "image" || kind == "video" || kind == "audio" || kind == "document" ||
         kind == "other";
}

bool WebAddress(const std::string& text) {
  Result<URL> url = ParseURL(text);
  return url.ok() && (url->scheme == "http" || url->scheme == "https") && !url->host.empty();
}

Result<Attachment> NormalizeAttachment(const Attachment& given) {
  Attachment a = given;
  PLUVO_ASSIGN_OR_RETURN(a.id, internal::NormalizeIdentifier("attachment id", given.id));
  a.name = strings::TrimSpaceCopy(given.name);
  if (a.name.empty() || a.name.size() > 255) {
    return Errorf("%w: attachment %s has an invalid name", ErrInvalidArgument(), a.id);
  }
  Result<std::string> media_type = internal::ParseMediaType(strings::TrimSpace(given.mime_type));
  if (!media_type.ok() || media_type->empty()) {
    return Errorf("%w: attachment %s has invalid MIME type", ErrInvalidArgument(), a.id);
  }
  a.mime_type = *media_type;
  if (a.size_bytes < 0) {
    return Errorf("%w: attachment %s has a negative size", ErrInvalidArgument(), a.id);
  }
  a.storage_key = strings::TrimSpaceCopy(given.storage_key);
  a.url = strings::TrimSpaceCopy(given.url);
  if (a.storage_key.empty() && a.url.empty()) {
    return Errorf("%w: attachment %s has no trusted locator", ErrInvalidArgument(), a.id);
  }
  // A given URL is checked even when there is a storage key, so a bad one is refused and not
  // ignored.
  if (!a.url.empty() && !WebAddress(a.url)) {
    return Errorf("%w: attachment %s has invalid URL", ErrInvalidArgument(), a.id);
  }
  // Runs once mime_type holds the parsed type, since KindOf compares lower-case prefixes. A given
  // kind is kept even where it disagrees with the type, and it is not trimmed: " image" fails
  // KnownKind.
  if (a.kind.empty()) a.kind = KindOf(a.mime_type);
  if (!KnownKind(a.kind)) {
    return Errorf("%w: attachment %s has kind %q", ErrInvalidArgument(), a.id, a.kind.String());
  }
  return a;
}

}  // namespace

Result<std::vector<Attachment>> ValidateAttachments(const std::vector<Attachment>& attachments) {
  size_t unreferenced = 0;
  for (const Attachment& a : attachments) unreferenced += a.referenced ? 0 : 1;
  // 10 unreferenced and 120 referenced make exactly 130 and pass; 11 unreferenced fail on their
  // own.
  if (unreferenced > kMaxUnreferencedAttachments || attachments.size() > kMaxAttachments) {
    return Errorf("%w: got %d, limit %d", ErrTooManyAttachments(), attachments.size(),
                  kMaxUnreferencedAttachments);
  }
  std::vector<Attachment> out;
  out.reserve(attachments.size());
  std::set<std::string> ids;
  for (size_t i = 0; i < attachments.size(); ++i) {
    Result<Attachment> a = NormalizeAttachment(attachments[i]);
    if (!a.ok()) return Errorf("validating attachment %d: %w", i, a.error());
    if (!ids.insert(a->id).second) {
      return Errorf("%w: duplicate attachment %s", ErrInvalidArgument(), a->id);
    }
    out.push_back(std::move(a).value());
  }
  return out;
}

}  // namespace pluvo::agent
