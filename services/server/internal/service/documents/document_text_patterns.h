// The text patterns the document service reads Markdown with, compiled once and shared
// read-only by every thread.
//
//   std::string alt, angled, bare;
//   if (RE2::FullMatch(line, ImageLinePattern(), &alt, &angled, &bare)) Show(alt);
#pragma once

#include <re2/re2.h>

namespace pluvo::service::documents {

// A mention link "@[label](target)"; group 1 is the label.
const RE2& MentionLinkPattern();
// A line that is exactly one image; group 1 is the alt text, group 2 or 3 the target.
const RE2& ImageLinePattern();
// The start of a pending-image placeholder line.
const RE2& PendingImagePlaceholderPattern();
// A mention link whose label may hold backslash escapes; group 1 or 2 is the target.
const RE2& EscapedMentionLinkPattern();
// An image with an optional title; group 1 or 2 is the target.
const RE2& ImageReferencePattern();

}  // namespace pluvo::service::documents
