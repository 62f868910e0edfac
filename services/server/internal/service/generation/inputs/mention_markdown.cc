/*
 * Finds mention links, image lines and level-two sections in Markdown text with regular
 * expressions. Links go from FindMentionLinks through the href parser to deduplicated mentions.
 * Sections go through one heading walk that assigns block ids, and both listing ids and looking
 * one up use it, so they agree. Nothing is kept between calls except the compiled patterns: ids
 * are worked out anew from the document id and content, and a lookup needs the same two values
 * that produced the id.
 */
#include "services/server/internal/service/generation/inputs/mention_markdown.h"

#include <re2/re2.h>

#include <cstdint>
#include <map>
#include <set>
#include <unordered_set>

#include "packages/base/strings.h"
#include "packages/base/url.h"
#include "packages/base/utf8.h"
#include "services/server/internal/service/generation/inputs/local_asset_route.h"

namespace pluvo::service::generation::inputs {
namespace {

const RE2& MentionLinkPattern() {
  // Group 1 is the label, where a backslash takes the next character with it, so an escaped
  // bracket does not end it. Group 2 is an angle-bracketed href, which may hold blanks; group 3 is
  // a bare one, which ends at whitespace or a closing parenthesis.
  static const RE2 re(R"(@\[((?:\\.|[^\]\\])*)\]\((?:<([^>]+)>|([^\s)]+))\))");
  return re;
}
const RE2& ImageLinePattern() {
  static const RE2 re(R"(^!\[([^\]]*)\]\((?:<([^>]+)>|([^\s)]+))\)$)");
  return re;
}
const RE2& SectionHeadingPattern() {
  // Whitespace must follow the second hash, which rules out level three and deeper. The lazy group
  // leaves trailing blanks out of the heading text.
  static const RE2 re(R"(^##\s+(.+?)\s*$)");
  return re;
}
const RE2& AnyHeadingPattern() {
  static const RE2 re(R"(^(#{1,6})\s+(.+?)\s*$)");
  return re;
}
const RE2& SectionIDMarkerPattern() {
  // Allows up to three leading spaces, and only letters, digits, underscores and hyphens in the
  // id.
  static const RE2 re(R"(^ {0,3}<!--\s*section-id:\s*([A-Za-z0-9_-]+)\s*-->\s*$)");
  return re;
}

// Compared with the start of an image's alt text, not with its URL.
constexpr std::string_view kPendingImagePrefixes[] = {"quorvel-pluvo-section-image-pending:",
                                                      "brenvo-cli-section-image-pending:"};

struct ImageLine {
  std::string alt;
  std::string url;
};

std::optional<ImageLine> GenerationMarkdownImageFromLine(std::string_view line) {
  std::string alt, angled, bare;
  if (!RE2::FullMatch(strings::TrimSpace(line), ImageLinePattern(), &alt, &angled, &bare)) {
    return std::nullopt;
  }
  // Only one of the two groups is filled. An angle-bracketed href may be nothing but blanks, which
  // the trim turns into an empty URL and the next line refuses.
  std::string url = strings::TrimSpaceCopy(angled.empty() ? bare : angled);
  if (url.empty()) return std::nullopt;
  return ImageLine{std::move(alt), std::move(url)};
}

std::optional<std::string> SectionIDMarker(std::string_view line) {
  std::string id;
  if (!RE2::FullMatch(line, SectionIDMarkerPattern(), &id)) return std::nullopt;
  return strings::TrimSpaceCopy(id);
}

// The heading text of a level-two heading line.
std::optional<std::string> GenerationDocumentSectionHeadingText(std::string_view line) {
  std::string text;
  if (!RE2::FullMatch(line, SectionHeadingPattern(), &text)) return std::nullopt;
  return text;
}

bool IsSectionBoundaryHeading(std::string_view line) {
  std::string hashes, text;
  // Deeper headings such as "### Detail" stay inside the section around them.
  return RE2::FullMatch(line, AnyHeadingPattern(), &hashes, &text) && hashes.size() <= 2;
}

// The index of the nearest non-blank line above the heading, or npos.
size_t NonBlankLineAbove(const std::vector<std::string>& lines, size_t heading) {
  for (size_t i = heading; i-- > 0;) {
    if (!strings::TrimSpace(lines[i]).empty()) return i;
  }
  return std::string::npos;
}

std::optional<std::string> GenerationSectionIDBeforeHeadingLine(
    const std::vector<std::string>& lines, size_t heading) {
  const size_t above = NonBlankLineAbove(lines, heading);
  if (above == std::string::npos) return std::nullopt;
  // Only the nearest non-blank line counts: blank lines may stand between marker and heading, but
  // other text breaks the tie.
  return SectionIDMarker(lines[above]);
}

// Walks the level-two headings of a document with the block id of each; visit returns
// false to stop.
template <typename Visit>
void ForEachSectionHeading(std::string_view document_id, const std::vector<std::string>& lines,
                           Visit visit) {
  std::map<std::string, int> occurrences;
  std::set<std::string> used_markers;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::optional<std::string> heading = GenerationDocumentSectionHeadingText(lines[i]);
    if (!heading.has_value()) continue;
    const std::string text = NormalizeGenerationDocumentHeadingText(*heading);
    // Counted even when a marker supplies the id, so adding a marker to one heading leaves the
    // hashed ids of later headings with the same text unchanged.
    const int occurrence = ++occurrences[text];
    std::optional<std::string> marker = GenerationSectionIDBeforeHeadingLine(lines, i);
    std::string block_id;
    // The insert comes last and succeeds once per marker, so a second heading under a repeated
    // marker gets a hashed id instead of a duplicate.
    if (marker.has_value() && !marker->empty() && used_markers.insert(*marker).second) {
      block_id = *marker;
    } else {
      block_id = CreateGenerationDocumentSectionBlockID(document_id, occurrence, text);
    }
    if (!visit(i, block_id)) return;
  }
}

// Where the section opened at heading ends (exclusive).
size_t GenerationSectionBoundaryBeforeHeadingLine(const std::vector<std::string>& lines,
                                                  size_t heading) {
  for (size_t j = heading + 1; j < lines.size(); ++j) {
    if (!IsSectionBoundaryHeading(lines[j])) continue;
    const size_t above = NonBlankLineAbove(lines, j);
    // A marker above the next heading belongs to that heading, so the section ends before it.
    // Blank lines ahead of the marker remain in this section.
    if (above != std::string::npos && above > heading && SectionIDMarker(lines[above])) {
      return above;
    }
    return j;
  }
  // With no later boundary the section runs to the end of the document.
  return lines.size();
}

std::string JoinLines(const std::vector<std::string>& lines, size_t begin, size_t end) {
  std::string out;
  for (size_t i = begin; i < end; ++i) {
    if (i > begin) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

// Form decoding; a text with a broken escape is read with only its plus signs as blanks.
std::string QueryUnescape(std::string_view text) {
  if (std::optional<std::string> decoded = PercentDecode(text, true)) return *decoded;
  std::string spaced(text);
  for (char& c : spaced) {
    if (c == '+') c = ' ';
  }
  return spaced;
}

// The first value of a query parameter.
std::string FirstQueryValue(std::string_view raw_query, std::string_view key) {
  for (const std::string& pair : strings::Split(raw_query, "&")) {
    const size_t eq = pair.find('=');
    // Without an equals sign eq is npos and the whole pair is the name. Decoding comes after the
    // split, so an encoded ampersand or equals sign cannot divide a pair.
    const std::string name = QueryUnescape(std::string_view(pair).substr(0, eq));
    if (name != key) continue;
    return eq == std::string::npos ? "" : QueryUnescape(std::string_view(pair).substr(eq + 1));
  }
  return "";
}

}  // namespace

std::vector<MentionLink> FindMentionLinks(std::string_view text) {
  std::vector<MentionLink> links;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece groups[4];
  size_t pos = 0;
  while (pos <= text.size() &&
         MentionLinkPattern().Match(input, pos, text.size(), RE2::UNANCHORED, groups, 4)) {
    MentionLink link;
    // The groups point into text itself, so subtracting its start gives a byte offset.
    link.begin = static_cast<size_t>(groups[0].data() - text.data());
    link.end = link.begin + groups[0].size();
    link.label = UnescapeMentionLabel(std::string_view(groups[1].data(), groups[1].size()));
    // The angle-bracketed form needs at least one character, so an empty group 2 means the bare
    // form matched.
    link.href = !groups[2].empty() ? std::string(groups[2].data(), groups[2].size())
                                   : std::string(groups[3].data(), groups[3].size());
    // Continues behind the link; the other branch would step one byte on so that an empty match
    // could not loop forever.
    pos = link.end > link.begin ? link.end : link.end + 1;
    links.push_back(std::move(link));
  }
  return links;
}

std::string UnescapeMentionLabel(std::string_view label) {
  std::string out(label);
  static const RE2 escape(R"(\\(.))");
  // Pairs are taken from left to right, so two backslashes become one and do not escape what
  // follows. A lone backslash at the end stays.
  RE2::GlobalReplace(&out, escape, R"(\1)");
  return out;
}

std::optional<GenerationMentionReference> GenerationMentionReferenceFromHref(
    std::string_view href) {
  Result<URL> parsed = ParseURL(strings::TrimSpace(href));
  if (!parsed.ok()) return std::nullopt;
  // Slashes are trimmed before decoding, so an encoded slash at either end remains part of the id.
  const std::string path = DecodeGenerationURLPart(strings::Trim(parsed->EscapedPath(), "/"));
  const std::string host = DecodeGenerationURLPart(parsed->host);
  if (parsed->scheme == "asset") {
    const std::string id = host.empty() ? path : host;
    if (id.empty()) return std::nullopt;
    // The id fills document_id as well as asset_id, so readers must use kind to tell an asset from
    // a document.
    return GenerationMentionReference{.asset_id = id, .document_id = id, .kind = "asset"};
  }
  if (parsed->scheme != "mention" || host.empty()) return std::nullopt;
  GenerationMentionReference mention{.document_id = host};
  if (!path.empty()) {
    mention.block_id = path;
    mention.kind = "section";
  } else {
    // Reached only without a path, so a section mention from here has no block id.
    mention.kind = FirstQueryValue(parsed->raw_query, "kind") == "section" ? "section" : "document";
  }
  return mention;
}

std::vector<GenerationMentionReference> GenerationMentionsFromMarkdown(std::string_view text) {
  std::vector<GenerationMentionReference> mentions;
  std::unordered_set<std::string> seen;
  for (const MentionLink& link : FindMentionLinks(text)) {
    std::optional<GenerationMentionReference> mention =
        GenerationMentionReferenceFromHref(link.href);
    if (!mention.has_value()) continue;
    // Built from the parsed mention, so links that differ only in label or href spelling count
    // once, at the place of the first.
    const std::string key = mention->kind + ":" + mention->document_id + ":" + mention->block_id +
                            ":" + mention->asset_id;
    if (!seen.insert(key).second) continue;
    mentions.push_back(std::move(*mention));
  }
  return mentions;
}

MarkdownImageReferences GenerationImageReferencesFromMarkdown(std::string_view text) {
  MarkdownImageReferences out;
  std::unordered_set<std::string> seen_ids, seen_urls;
  for (const std::string& line : strings::Split(text, "\n")) {
    std::optional<ImageLine> image = GenerationMarkdownImageFromLine(line);
    if (!image.has_value()) continue;
    bool pending = false;
    for (std::string_view prefix : kPendingImagePrefixes) {
      pending = pending || strings::HasPrefix(image->alt, prefix);
    }
    // Skipped before the route lookup, so these lines leave no trace in either list.
    if (pending || strings::HasPrefix(image->url, "data:image/svg+xml")) continue;
    auto [route, found] = LocalAssetRouteFromURL(image->url);
    // Media assets are deduplicated by id, so two routes to one asset give one entry. Everything
    // else, project routes included, is compared by its exact URL text.
    if (found && route.store == "media") {
      if (seen_ids.insert(route.asset_id).second) out.media_asset_ids.push_back(route.asset_id);
    } else if (seen_urls.insert(image->url).second) {
      out.urls.push_back(image->url);
    }
  }
  return out;
}

std::optional<std::string> GenerationDocumentSectionByBlockID(std::string_view block_id,
                                                              std::string_view document_id,
                                                              std::string_view content) {
  const std::string wanted = strings::TrimSpaceCopy(block_id);
  if (wanted.empty()) return std::nullopt;
  const std::vector<std::string> lines = strings::Split(content, "\n");
  std::optional<size_t> heading;
  // Returning true moves on to the next heading; false stops at the first match, whose line number
  // is kept.
  ForEachSectionHeading(document_id, lines, [&](size_t line, const std::string& id) {
    if (id != wanted) return true;
    heading = line;
    return false;
  });
  if (!heading.has_value()) return std::nullopt;
  return JoinLines(lines, *heading, GenerationSectionBoundaryBeforeHeadingLine(lines, *heading));
}

std::vector<std::string> GenerationDocumentSectionBlockIDs(std::string_view document_id,
                                                           std::string_view content) {
  std::vector<std::string> ids;
  ForEachSectionHeading(document_id, strings::Split(content, "\n"),
                        [&](size_t, const std::string& id) {
                          ids.push_back(id);
                          return true;
                        });
  return ids;
}

std::vector<std::string> GenerationDocumentSections(std::string_view document_id,
                                                    std::string_view content) {
  std::vector<std::string> sections;
  for (const std::string& id : GenerationDocumentSectionBlockIDs(document_id, content)) {
    // Each id is looked up by walking the document again, so the work grows with headings times
    // lines.
    std::optional<std::string> markdown =
        GenerationDocumentSectionByBlockID(id, document_id, content);
    if (markdown.has_value()) sections.push_back(std::move(*markdown));
  }
  return sections;
}

std::string CreateGenerationDocumentSectionBlockID(std::string_view document_id, int occurrence,
                                                   std::string_view heading_text) {
  // Hashes "d1|2|1|Hero" to section-64a8u, and the second Hero, "d1|2|2|Hero", to section-n5wn1.
  // Any change to this layout changes every hashed id, and mentions already written with the old
  // ids stop matching.
  const std::string hashed = std::string(document_id) + "|2|" + std::to_string(occurrence) + "|" +
                             std::string(heading_text);
  return "section-" + GenerationJSHashBase36(hashed);
}

std::string GenerationJSHashBase36(std::string_view text) {
  const int64_t signed_h = utf8::UTF16Hash(text);
  // Held in 64 bits before negation, so the lowest 32-bit value also has a positive counterpart.
  uint64_t value = static_cast<uint64_t>(signed_h < 0 ? -signed_h : signed_h);
  if (value == 0) return "0";
  std::string digits;
  while (value > 0) {
    // Digits come out lowest first and are put in front: 96354 yields i, c, 2, 2 and reads "22ci".
    digits.insert(digits.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[value % 36]);
    value /= 36;
  }
  return digits;
}

std::string NormalizeGenerationDocumentHeadingText(std::string_view text) {
  // Both the occurrence count and the hash use this form, so respacing a heading keeps its id.
  return strings::JoinStrings(strings::Fields(text), " ");
}

std::string StripGenerationSectionIDCommentLines(std::string_view text) {
  std::vector<std::string> kept;
  // The split lines are a temporary owned by this loop, so kept ones can be moved out. A dropped
  // line takes its line break with it.
  for (std::string& line : strings::Split(text, "\n")) {
    if (!SectionIDMarker(line).has_value()) kept.push_back(std::move(line));
  }
  return strings::JoinStrings(kept, "\n");
}

std::string StripGenerationDocumentImageLines(std::string_view text) {
  std::vector<std::string> kept;
  for (std::string& line : strings::Split(text, "\n")) {
    // Uses the same test as the image reader, so indented image lines go and images within running
    // text stay.
    if (!GenerationMarkdownImageFromLine(line).has_value()) kept.push_back(std::move(line));
  }
  return strings::JoinStrings(kept, "\n");
}

std::string DecodeGenerationURLPart(std::string_view text) {
  std::optional<std::string> decoded = PercentDecode(text);
  return strings::TrimSpaceCopy(decoded.has_value() ? *decoded : text);
}

}  // namespace pluvo::service::generation::inputs
