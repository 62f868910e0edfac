// Prompt plans: a run's prompt as an ordered list of segments (role, source, precedence,
// content), its total size and a digest over the exact bytes of its segments, so every
// holder of a plan computes the same identity. The composer orders segments by precedence
// (stable among equals), cuts each to its own byte limit on a character boundary and refuses
// a plan over the total budget; a snapshot keeps sizes and digests but no content.
//
//   agent::PromptComposer composer;   // MaxBytes 0: 262,144 bytes
//   PLUVO_ASSIGN_OR_RETURN(agent::PromptPlan plan, composer.Compose(segments));
//   run_digest = plan.digest;          // "sha256:" + 64 hex digits
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "packages/agent/identifier.h"
#include "packages/agent/word.h"
#include "packages/base/result.h"

namespace pluvo::agent {

inline constexpr int64_t kDefaultPromptMaxBytes = 262144;

using PromptRole = Word<struct PromptRoleTag>;  // "system", "developer", "context", "user"
// In plan order: "platform", "product", "project", "session", "capability", "turn".
using PromptPrecedence = Word<struct PromptPrecedenceTag>;

struct PromptSegment {
  PromptSegmentID id;  // unique within the plan
  PromptRole role;
  std::string source;  // where the content came from
  PromptPrecedence precedence;
  std::string content;
  int64_t max_bytes = 0;   // the segment's own limit; 0 for none
  bool sensitive = false;  // enters the digest and the snapshot
  bool truncated = false;  // the content was cut to max_bytes

  bool operator==(const PromptSegment&) const = default;
};

struct PromptSegmentSnapshot {
  PromptSegmentID id;
  PromptRole role;
  std::string source;
  PromptPrecedence precedence;
  int64_t bytes = 0;
  std::string digest;  // of the content alone
  bool sensitive = false;
  bool truncated = false;

  bool operator==(const PromptSegmentSnapshot&) const = default;
};

struct PromptSnapshot {
  std::string digest;
  int64_t total_bytes = 0;
  std::vector<PromptSegmentSnapshot> segments;
};

struct PromptPlan {
  std::vector<PromptSegment> segments;  // in plan order
  std::string digest;
  int64_t total_bytes = 0;  // the sum of the contents' byte lengths

  Error Validate() const;
  PromptPlan Clone() const { return *this; }
  PromptSnapshot Snapshot() const;
};

struct PromptComposer {
  int64_t max_bytes = 0;  // the plan's total limit; 0 for 262,144

  Result<PromptPlan> Compose(std::vector<PromptSegment> segments) const;
};

namespace internal {
// The plan digest: each segment's id, role, source, precedence, content and "sensitive" or
// "public", each as an 8-byte big-endian length and its bytes.
std::string PromptDigest(const std::vector<PromptSegment>& segments);
}  // namespace internal

}  // namespace pluvo::agent
