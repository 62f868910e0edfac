/*
 * Goes over the lines of a text twice: the first pass collects the marker ids already present, the
 * second passes the lines on and adds or replaces markers. Two sets steer this: taken holds every
 * id a fresh one must avoid, claimed holds those that may not be used again by a later marker.
 * Both passes feed each line to a FenceState in order, since skipping one would lose track of
 * whether a code fence is open. The output is a list of views that is joined at the end, and only
 * if something changed.
 */
#include "services/server/internal/service/documents/sections/document_anchors.h"

#include <cstdint>
#include <deque>
#include <unordered_set>
#include <vector>

#include "packages/base/crypto.h"
#include "packages/base/time_text.h"
#include "services/server/internal/service/documents/sections/fence_state.h"
#include "services/server/internal/service/documents/sections/section_headings.h"
#include "services/server/internal/service/documents/sections/section_markers.h"

namespace pluvo::service::documents::sections {
namespace {

constexpr size_t kSectionIDBytes = 8;

// Puts the lowest digit in front each round, so 35 gives "z" and 36 gives "10". The do loop runs
// at least once, which makes 0 come out as "0" rather than empty.
std::string Base36(uint64_t value) {
  constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[value % 36]);
    value /= 36;
  } while (value != 0);
  return out;
}

}  // namespace

std::string NewDocumentSectionID(const std::unordered_set<std::string>& taken) {
  while (true) {
    if (Result<std::string> hex = crypto::RandomHex(kSectionIDBytes); hex.ok()) {
      std::string id = "section_" + *hex;
      if (taken.count(id) == 0) return id;
    }
    int64_t now = Time::Now().UnixNano();
    std::string id = "section_" + Base36(static_cast<uint64_t>(now < 0 ? -now : now));
    if (taken.count(id) == 0) return id;
  }
}

std::string EnsureDocumentAnchors(std::string_view content,
                                  const std::unordered_set<std::string>& ids_in_use) {
  return EnsureDocumentAnchors(content, markdownblocks::ParseHeadings(content), ids_in_use);
}

std::string EnsureDocumentAnchors(std::string_view content,
                                  const std::vector<markdownblocks::MarkdownHeading>& outline,
                                  const std::unordered_set<std::string>& ids_in_use,
                                  std::vector<std::string>* ids) {
  // Emptied first, so the list describes this call alone, also when the text comes back unchanged.
  if (ids) ids->clear();
  // The lines are views into content, and so are those of the marked text but for the
  // markers written anew, which the deque keeps in place: a large text is copied once, when
  // it changes, rather than a line at a time twice over.
  const std::vector<std::string_view> lines = SplitContentLineViews(content);
  std::unordered_set<std::string> taken = ids_in_use;
  // Starts without the ids of this text, unlike taken. With markers section_a, section_a,
  // section_b, the first section_a keeps its id and the second gets a fresh one that cannot be
  // section_b; section_b, not yet claimed, then stays as it is.
  std::unordered_set<std::string> claimed = ids_in_use;
  FenceState fence;
  for (std::string_view line : lines) {
    // Read before Update, so a line counts by the state in front of it: an opening fence line is
    // still outside, the closing one still inside.
    bool inside = fence.open;
    fence.Update(line);
    if (inside) continue;
    if (std::string id = CanonicalIDFromLine(line); !id.empty()) taken.insert(std::move(id));
  }
  std::vector<bool> heading_start(lines.size(), false);
  // Only where headings start matters here, which the section ends do not change.
  for (const markdownblocks::MarkdownHeading& heading : outline) {
    // The outline comes from the caller, so starts outside the text are ignored. The sign is
    // tested before the cast, which would turn -1 into a huge index.
    if (heading.start_line >= 0 && static_cast<size_t>(heading.start_line) < lines.size()) {
      heading_start[static_cast<size_t>(heading.start_line)] = true;
    }
  }

  std::vector<std::string_view> out;
  std::deque<std::string> markers;
  out.reserve(lines.size());
  bool changed = false;
  // A fence left unclosed in the first pass would otherwise make the second one begin inside code.
  fence = FenceState{};
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    bool inside = fence.open;
    fence.Update(line);
    if (inside) {
      out.push_back(line);
      continue;
    }
    if (std::string id = CanonicalIDFromLine(line); !id.empty()) {
      if (claimed.count(id) != 0) {
        id = NewDocumentSectionID(taken);
        out.push_back(markers.emplace_back(FormatSectionMarker(id)));
        changed = true;
      } else {
        out.push_back(line);
      }
      if (ids) ids->push_back(id);
      taken.insert(id);
      // The move comes last because the id is still copied into ids and taken before it.
      claimed.insert(std::move(id));
      continue;
    }
    // The marker is looked for in the text as given: one rewritten above keeps counting.
    if (heading_start[i] &&
        IDBeforeHeadingLineWithIndex(lines, static_cast<int>(i)).first.empty()) {
      // Pushed before the heading line itself, which follows below, so the marker ends up directly
      // above it.
      std::string id = NewDocumentSectionID(taken);
      out.push_back(markers.emplace_back(FormatSectionMarker(id)));
      if (ids) ids->push_back(id);
      taken.insert(id);
      claimed.insert(std::move(id));
      changed = true;
    }
    out.push_back(line);
  }
  if (!changed) return std::string(content);
  // Counts one line break per line, one more than the join writes: lines of 3 and 4 characters
  // reserve 9 and use 8, so the appends need no further allocation.
  size_t size = 0;
  for (std::string_view line : out) size += line.size() + 1;
  std::string marked;
  marked.reserve(size);
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) marked += '\n';
    marked.append(out[i]);
  }
  return marked;
}

}  // namespace pluvo::service::documents::sections
