/*
 * Checks composing, validating and snapshots through the public types. Plans are built by
 * `PromptComposer` from small segments, then compared with fixed digests, orders and messages, or
 * altered in one field to see which check of `Validate` answers. Error texts are compared in full,
 * so rewording a message or changing the order of checks shows up here.
 */
#include "packages/agent/prompt_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packages/agent/errors.h"
#include "packages/base/testing/status_matchers.h"

namespace pluvo::agent {
namespace {

// Fills in a valid role and source, so a test varies only the id, precedence and content unless it
// sets other fields afterwards.
PromptSegment Segment(std::string id, std::string precedence, std::string content) {
  return PromptSegment{.id = PromptSegmentID(std::move(id)),
                       .role = "system",
                       .source = "builder",
                       .precedence = std::move(precedence),
                       .content = std::move(content)};
}

std::vector<std::string> Ids(const PromptPlan& plan) {
  std::vector<std::string> ids;
  for (const PromptSegment& s : plan.segments) ids.push_back(s.id.String());
  return ids;
}

// The literal digest pins the byte layout. The six hashed fields are `a`, `system`, `s`,
// `platform`, `hi` and `public`, 24 bytes in all, and six 8-byte lengths bring the input to 72
// bytes.
TEST(AgentPromptPlan, DigestCoversTheListedBytesExactly) {
  PromptSegment one{.id = PromptSegmentID("a"),
                    .role = "system",
                    .source = "s",
                    .precedence = "platform",
                    .content = "hi"};
  Result<PromptPlan> plan = PromptComposer{}.Compose({one});
  ASSERT_TRUE(plan.ok()) << plan.error().Message();
  EXPECT_EQ(plan->digest,
            "sha256:40c93cc5931a02f4d06a2627be11c35b950ec9ef1a745ace6263ff21d7954791");
  EXPECT_EQ(plan->total_bytes, 2);

  PromptSegment sensitive = one;
  sensitive.sensitive = true;
  EXPECT_NE(PromptComposer{}.Compose({sensitive})->digest, plan->digest);
  // A limit that cuts nothing leaves the digest alone.
  PromptSegment limited = one;
  // The content is 2 bytes, so a limit of 10 cuts nothing, and the limit itself is not hashed.
  limited.max_bytes = 10;
  EXPECT_EQ(PromptComposer{}.Compose({limited})->digest, plan->digest);

  PromptSnapshot snapshot = plan->Snapshot();
  EXPECT_EQ(snapshot.digest, plan->digest);
  ASSERT_EQ(snapshot.segments.size(), 1u);
  EXPECT_EQ(snapshot.segments[0].bytes, 2);
  EXPECT_EQ(snapshot.segments[0].digest,
            "sha256:8f434346648f6b96df89dda901c5176b10a6d83961dd3c1ac88b59b2dc327aa4");

  // `Validate` accepts a plan without segments when its total is 0 and its digest is that of no
  // bytes, although `Compose` refuses an empty list.
  PromptPlan empty{.digest =
                       "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"};
  PLUVO_EXPECT_OK(empty.Validate());
}

// `p1` and `p2` share a precedence and are given with another segment between them, so their final
// order depends on the sort being stable.
TEST(AgentPromptPlan, OrdersByPrecedenceAndKeepsGivenOrderAmongEquals) {
  Result<PromptPlan> plan = PromptComposer{}.Compose(
      {Segment("t", "turn", "x"), Segment("p1", "project", "x"), Segment("f", "platform", "x"),
       Segment("p2", "project", "x"), Segment("s", "session", "x"), Segment("c", "capability", "x"),
       Segment("d", "product", "x")});
  ASSERT_TRUE(plan.ok()) << plan.error().Message();
  EXPECT_EQ(Ids(*plan), (std::vector<std::string>{"f", "d", "p1", "p2", "s", "c", "t"}));
  PLUVO_EXPECT_OK(plan->Validate());

  // Each alteration starts from a fresh copy, so exactly one thing is wrong at a time.
  PromptPlan swapped = plan->Clone();
  // The ranks now begin 1, 0. The digest would no longer match either, but the order check runs
  // first.
  std::swap(swapped.segments[0], swapped.segments[1]);
  EXPECT_EQ(swapped.Validate().Message(),
            "invalid agent argument: prompt segments are not ordered");
  PromptPlan changed = plan->Clone();
  // One byte replaces one byte, so the total stays 7 and only the digest can notice.
  changed.segments[3].content = "y";
  EXPECT_EQ(changed.Validate().Message(), "invalid agent argument: prompt digest mismatch");
  PromptPlan miscounted = plan->Clone();
  // The seven one-byte contents add up to 7, so 8 is off by one.
  miscounted.total_bytes = 8;
  EXPECT_EQ(miscounted.Validate().Message(), "invalid agent argument: prompt total bytes mismatch");
  PromptPlan bad_segment = plan->Clone();
  bad_segment.segments[2].role = "System";
  EXPECT_EQ(bad_segment.Validate().Message(),
            "validating prompt segment 2: invalid agent argument: prompt segment p1 has role "
            "\"System\"");
}

// The limit counts bytes, not characters. `ab` plus a three-byte character is 5 bytes; a limit of
// 4 falls inside that character, so the whole character goes and `ab` remains. The rows with
// `given_truncated` set show that a limit resets the mark to what really happened, while no limit
// leaves it as given.
TEST(AgentPromptPlan, SegmentByteLimitCutsOnCharacterBoundaries) {
  struct Case {
    std::string name;
    std::string content;
    int64_t max_bytes;
    bool given_truncated;
    std::string want;  // empty: the composition fails
    bool want_truncated;
  };
  const Case cases[] = {
      {"cut and trimmed", "a    b", 5, false, "a", true},
      {"fits exactly", "a    b", 6, true, "a    b", false},
      {"no limit keeps the caller's mark", "a    b", 0, true, "a    b", true},
      {"cut before a three-byte character", "ab\xe4\xb8\xad", 4, false, "ab", true},
      {"first character too long",
       "\xe4\xb8\xad"
       "abc",
       2, false, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PromptSegment segment = Segment("seg", "turn", c.content);
    segment.max_bytes = c.max_bytes;
    segment.truncated = c.given_truncated;
    Result<PromptPlan> plan = PromptComposer{}.Compose({segment});
    // The content was not blank at first but became empty through the cut, so the message is the
    // one from `CheckSegment`, not the one `Normalize` gives for blank input.
    if (c.want.empty()) {
      ASSERT_FALSE(plan.ok());
      EXPECT_EQ(plan.error().Message(),
                "normalizing prompt segment 0: invalid agent argument: prompt segment seg "
                "content is empty");
      continue;
    }
    ASSERT_TRUE(plan.ok()) << plan.error().Message();
    EXPECT_EQ(plan->segments[0].content, c.want);
    EXPECT_EQ(plan->segments[0].truncated, c.want_truncated);
    EXPECT_EQ(plan->total_bytes, static_cast<int64_t>(c.want.size()));
  }
}

TEST(AgentPromptPlan, ComposeRefusals) {
  auto with = [](PromptSegment s) {
    // Puts a valid segment first, so a refusal of the one under test must name index 1. Its id
    // `ok` also serves the duplicate row, and its one byte counts in the budget row: 1 + 2 = 3,
    // over the limit of 2.
    return std::vector<PromptSegment>{Segment("ok", "turn", "x"), s};
  };
  PromptSegment blank_source = Segment("b", "turn", "x");
  blank_source.source = "  ";
  PromptSegment negative = Segment("n", "turn", "x");
  negative.max_bytes = -1;
  struct Case {
    std::string name;
    std::vector<PromptSegment> segments;
    int64_t max_bytes;
    std::string error;
    // The sentinel that must still be found in the error after `Compose` has wrapped it in its own
    // text.
    const Error* sentinel;
  };
  const Case cases[] = {
      {"none", {}, 0, "invalid agent argument: prompt has no segments", &ErrInvalidArgument()},
      {"blank content", with(Segment("w", "turn", " \n ")), 0,
       "normalizing prompt segment 1: invalid agent argument: prompt segment w has empty content",
       &ErrInvalidArgument()},
      {"blank source", with(blank_source), 0,
       "normalizing prompt segment 1: invalid agent argument: prompt segment b source is empty",
       &ErrInvalidArgument()},
      {"negative limit", with(negative), 0,
       "normalizing prompt segment 1: invalid agent argument: prompt segment n has a negative "
       "byte limit",
       &ErrInvalidArgument()},
      {"bad precedence", with(Segment("q", "Turn", "x")), 0,
       "normalizing prompt segment 1: invalid agent argument: prompt segment q has precedence "
       "\"Turn\"",
       &ErrInvalidArgument()},
      {"ids differing by blanks", with(Segment(" ok ", "turn", "y")), 0,
       "duplicate prompt segment: ok", &ErrDuplicatePromptSegment()},
      {"negative total", with(Segment("z", "turn", "y")), -1,
       "invalid agent argument: prompt max bytes cannot be negative", &ErrInvalidArgument()},
      {"over the default budget",
       {Segment("big", "turn", std::string(262145, 'x'))},
       0,
       "prompt byte budget exceeded: got 262145 bytes, limit 262144",
       &ErrPromptBudgetExceeded()},
      {"over a given budget", with(Segment("z", "turn", "yy")), 2,
       "prompt byte budget exceeded: got 3 bytes, limit 2", &ErrPromptBudgetExceeded()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<PromptPlan> plan = PromptComposer{.max_bytes = c.max_bytes}.Compose(c.segments);
    ASSERT_FALSE(plan.ok());
    EXPECT_EQ(plan.error().Message(), c.error);
    // Matching text alone would not show that callers can still tell the error kinds apart, so the
    // wrapped sentinel is checked as well.
    EXPECT_TRUE(Is(plan.error(), *c.sentinel));
  }
  // Exactly the budget, split over two segments, composes.
  Result<PromptPlan> full = PromptComposer{}.Compose(
      {Segment("a", "turn", std::string(262143, 'x')), Segment("b", "turn", "y")});
  // 262143 + 1 is exactly the default limit, so together with the 262145-byte row this fixes the
  // border from both sides.
  ASSERT_TRUE(full.ok()) << full.error().Message();
  EXPECT_EQ(full->total_bytes, 262144);
}

}  // namespace
}  // namespace pluvo::agent
