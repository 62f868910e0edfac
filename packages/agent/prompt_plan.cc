/*
 * Turns loose segments into a plan and checks finished plans again. Composing normalizes each
 * segment, refuses duplicate ids, sorts by precedence, applies the total limit and only then
 * computes the digest, so the digest covers the trimmed, cut and ordered form. Validation repeats
 * the segment, order, size and digest checks without changing anything. Both rely on the same
 * segment check, byte count and digest function, so a change to one of those affects composing and
 * validating alike.
 */
#include "packages/agent/prompt_plan.h"

#include <algorithm>
#include <set>

#include "packages/agent/errors.h"
#include "packages/base/crypto.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"

namespace pluvo::agent {
namespace {

// The rank of a precedence in plan order, or -1 for a word outside the six.
int Rank(const PromptPrecedence& precedence) {
  static constexpr std::string_view kPlanOrder[] = {"platform", "product",    "project",
                                                    "session",  "capability", "turn"};
  for (int i = 0; i < 6; ++i) {
    if (precedence == kPlanOrder[i]) return i;
  }
  return -1;
}

bool KnownRole(const PromptRole& role) {
  return role == "system" || role == "developer" || role == "context" || role == "user";
}

// Shared by `Normalize` and `PromptPlan::Validate`. It only reports: the normalized id is
// discarded, and the segment's byte limit is not looked at.
Error CheckSegment(const PromptSegment& s) {
  PLUVO_TRY(internal::NormalizeIdentifier("prompt segment id", s.id.String()).error());
  const std::string& id = s.id.String();
  if (internal::Blank(s.source)) {
    return Errorf("%w: prompt segment %s source is empty", ErrInvalidArgument(), id);
  }
  if (internal::Blank(s.content)) {
    return Errorf("%w: prompt segment %s content is empty", ErrInvalidArgument(), id);
  }
  if (!KnownRole(s.role)) {
    return Errorf("%w: prompt segment %s has role %q", ErrInvalidArgument(), id, s.role.String());
  }
  if (Rank(s.precedence) < 0) {
    return Errorf("%w: prompt segment %s has precedence %q", ErrInvalidArgument(), id,
                  s.precedence.String());
  }
  return Error();
}

// Rewrites the segment in place. Trimming comes before the limit, so outer blanks do not use up
// the segment's bytes.
Error Normalize(PromptSegment& s) {
  PLUVO_ASSIGN_OR_RETURN(std::string id,
                         internal::NormalizeIdentifier("prompt segment id", s.id.String()));
  s.id = PromptSegmentID(std::move(id));
  s.source = strings::TrimSpaceCopy(s.source);
  s.content = strings::TrimSpaceCopy(s.content);
  if (s.content.empty()) {
    return Errorf("%w: prompt segment %s has empty content", ErrInvalidArgument(), s.id.String());
  }
  if (s.max_bytes < 0) {
    return Errorf("%w: prompt segment %s has a negative byte limit", ErrInvalidArgument(),
                  s.id.String());
  }
  // Without a limit the caller's `truncated` mark survives; with one it is overwritten either way.
  // With limit 5, the six bytes of `a    b` are cut to `a` and four blanks, and the second trim
  // leaves `a`.
  if (s.max_bytes > 0) {
    const bool cut = static_cast<uint64_t>(s.max_bytes) < s.content.size();
    if (cut) {
      s.content = std::string(strings::TrimSpace(
          internal::ValidUTF8Prefix(s.content, static_cast<size_t>(s.max_bytes))));
    }
    s.truncated = cut;
  }
  // Must run after the cut, which can leave nothing, for example when the first character is
  // longer than the limit.
  return CheckSegment(s);
}

int64_t ContentBytes(const std::vector<PromptSegment>& segments) {
  int64_t total = 0;
  for (const PromptSegment& s : segments) total += static_cast<int64_t>(s.content.size());
  return total;
}

// The length in front keeps field borders distinct: without it, `ab` then `c` would give the same
// bytes as `a` then `bc`. The content `hi` becomes seven zero bytes, a 2, then the two letters.
void WriteField(std::string& out, std::string_view field) {
  uint64_t n = field.size();
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
  out += field;
}

}  // namespace

namespace internal {

// Changing the field order, the framing or the two closing words changes the digest of existing
// plans, which then fail `Validate`. `max_bytes` and `truncated` are left out, so they can differ
// between plans of equal digest.
std::string PromptDigest(const std::vector<PromptSegment>& segments) {
  std::string bytes;
  for (const PromptSegment& s : segments) {
    WriteField(bytes, s.id.String());
    WriteField(bytes, s.role.String());
    WriteField(bytes, s.source);
    WriteField(bytes, s.precedence.String());
    WriteField(bytes, s.content);
    WriteField(bytes, s.sensitive ? "sensitive" : "public");
  }
  return "sha256:" + crypto::Sha256Hex(bytes);
}

}  // namespace internal

Result<PromptPlan> PromptComposer::Compose(std::vector<PromptSegment> segments) const {
  if (segments.empty()) return Errorf("%w: prompt has no segments", ErrInvalidArgument());
  for (size_t i = 0; i < segments.size(); ++i) {
    // Runs before sorting, so the index in the error is the segment's place in the caller's list.
    if (Error err = Normalize(segments[i])) {
      return Errorf("normalizing prompt segment %d: %w", i, err);
    }
  }
  // Compares ids after normalization, so ` ok ` and `ok` collide.
  std::set<std::string> ids;
  for (const PromptSegment& s : segments) {
    if (!ids.insert(s.id.String()).second) {
      return Errorf("%w: %s", ErrDuplicatePromptSegment(), s.id.String());
    }
  }
  std::stable_sort(segments.begin(), segments.end(),
                   [](const PromptSegment& a, const PromptSegment& b) {
                     return Rank(a.precedence) < Rank(b.precedence);
                   });
  const int64_t total = ContentBytes(segments);
  if (max_bytes < 0) return Errorf("%w: prompt max bytes cannot be negative", ErrInvalidArgument());
  const int64_t limit = max_bytes == 0 ? kDefaultPromptMaxBytes : max_bytes;
  // A total equal to the limit is accepted.
  if (total > limit) {
    return Errorf("%w: got %d bytes, limit %d", ErrPromptBudgetExceeded(), total, limit);
  }
  PromptPlan plan;
  // Hashes the segments before they are moved into the plan below.
  plan.digest = internal::PromptDigest(segments);
  plan.total_bytes = total;
  plan.segments = std::move(segments);
  return plan;
}

Error PromptPlan::Validate() const {
  if (digest.empty()) return Errorf("%w: prompt digest is empty", ErrInvalidArgument());
  std::set<std::string> ids;
  // Starts below the lowest rank, 0, so the first segment passes. Unknown precedences, which rank
  // -1, have been refused by `CheckSegment` before the comparison.
  int previous_rank = -1;
  for (size_t i = 0; i < segments.size(); ++i) {
    const PromptSegment& s = segments[i];
    if (Error err = CheckSegment(s)) return Errorf("validating prompt segment %d: %w", i, err);
    if (!ids.insert(s.id.String()).second) {
      return Errorf("%w: %s", ErrDuplicatePromptSegment(), s.id.String());
    }
    const int rank = Rank(s.precedence);
    if (rank < previous_rank) {
      return Errorf("%w: prompt segments are not ordered", ErrInvalidArgument());
    }
    previous_rank = rank;
  }
  if (total_bytes != ContentBytes(segments)) {
    return Errorf("%w: prompt total bytes mismatch", ErrInvalidArgument());
  }
  // Comes last, so a wrong order or size gets its own message; what is left here is a change that
  // keeps both, such as content swapped for other text of the same length.
  if (internal::PromptDigest(segments) != digest) {
    return Errorf("%w: prompt digest mismatch", ErrInvalidArgument());
  }
  return Error();
}

PromptSnapshot PromptPlan::Snapshot() const {
  PromptSnapshot snapshot{.digest = digest, .total_bytes = total_bytes};
  for (const PromptSegment& s : segments) {
    // The digest is taken over the bare content with no length prefix, so it differs in kind from
    // the plan digest, which frames each field.
    snapshot.segments.push_back(
        PromptSegmentSnapshot{.id = s.id,
                              .role = s.role,
                              .source = s.source,
                              .precedence = s.precedence,
                              .bytes = static_cast<int64_t>(s.content.size()),
                              .digest = "sha256:" + crypto::Sha256Hex(s.content),
                              .sensitive = s.sensitive,
                              .truncated = s.truncated});
  }
  return snapshot;
}

}  // namespace pluvo::agent
