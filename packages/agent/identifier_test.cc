/*
 * Runs the identifier and text helpers over tables of named cases, then checks the package's error
 * sentinels. A refusal is compared by its whole message as well as by the sentinel it wraps, so
 * rewording an error breaks these tests. Byte limits are probed on both sides, with ASCII and with
 * multi-byte characters, because the helpers count bytes and not characters. Each table row runs
 * under a trace with its name or value, which a failure prints.
 */
#include "packages/agent/identifier.h"

#include <gtest/gtest.h>

#include <string>

#include "packages/agent/errors.h"
#include "packages/base/testing/status_matchers.h"

namespace pluvo::agent::internal {
namespace {

// Appends part n times, so the size is n times the bytes of part: 66 copies of a three-byte
// character make 198 bytes, 67 make 201. Zero copies give an empty string.
std::string Repeat(std::string_view part, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += part;
  return out;
}

// Trimming comes before measuring, so 200 letters between two blanks pass although the input has
// 202 bytes. The size check comes before decoding.
TEST(AgentIdentifier, NormalizesOrRefusesByBytesAndCharacters) {
  // An empty error marks a case that must pass; want is then compared, and otherwise it is
  // ignored.
  struct Case {
    std::string name;
    std::string value;
    std::string want;   // the normalised value when it passes
    std::string error;  // the whole message when it fails
  };
  const std::string three_byte = "\xe4\xb8\xad";  // U+4E2D
  // Literals such as "a\xc2\xa0" "b" are split because a hex escape takes in every hex digit after
  // it, and b is one. U+00A0 is refused as white space and U+0090 as a control character in the
  // 0x7f to 0x9f range.
  const Case cases[] = {
      {"trimmed", "  run-1\t", "run-1", ""},
      {"200 bytes", Repeat("a", 200), Repeat("a", 200), ""},
      {"200 bytes after trimming", " " + Repeat("a", 200) + " ", Repeat("a", 200), ""},
      {"201 bytes", Repeat("a", 201), "", "invalid agent argument: session id exceeds 200 bytes"},
      {"67 three-byte characters", Repeat(three_byte, 67), "",
       "invalid agent argument: session id exceeds 200 bytes"},
      {"66 three-byte characters", Repeat(three_byte, 66), Repeat(three_byte, 66), ""},
      {"empty", "", "", "invalid agent argument: session id is empty"},
      {"blanks", " \t\n", "", "invalid agent argument: session id is empty"},
      {"inner blank", "a b", "",
       "invalid agent argument: session id contains whitespace or control characters"},
      {"inner tab", "a\tb", "",
       "invalid agent argument: session id contains whitespace or control characters"},
      {"no-break space",
       "a\xc2\xa0"
       "b",
       "", "invalid agent argument: session id contains whitespace or control characters"},
      {"next line",
       "a\xc2\x85"
       "b",
       "", "invalid agent argument: session id contains whitespace or control characters"},
      {"C1 control",
       "a\xc2\x90"
       "b",
       "", "invalid agent argument: session id contains whitespace or control characters"},
      {"delete",
       "a\x7f"
       "b",
       "", "invalid agent argument: session id contains whitespace or control characters"},
      {"invalid byte",
       "a\xff"
       "b",
       "", "invalid agent argument: session id is not valid UTF-8"},
      {"cut sequence", "a\xe4\xb8", "", "invalid agent argument: session id is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = NormalizeIdentifier("session id", c.value);
    if (c.error.empty()) {
      EXPECT_THAT(got, testsupport::IsOkAndHolds(c.want));
    } else {
      // Must be an ASSERT: the lines below read the error, which a successful result does not
      // have. A failure here ends the whole test, so later cases do not run.
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.error);
      EXPECT_TRUE(Is(got.error(), ErrInvalidArgument()));
    }
  }
}

// " run-1" normalizes without error to "run-1" but differs from the input, so the required form
// refuses it. The message is the same for every cause and leaves out which rule was broken.
TEST(AgentIdentifier, RequiredFormRefusesSurroundingBlanksWithoutInnerDetail) {
  EXPECT_TRUE(ValidateRequiredIdentifier("run id", "run-1").ok());
  for (const char* value : {" run-1", "", "a b", "a\xff"}) {
    SCOPED_TRACE(value);
    Error err = ValidateRequiredIdentifier("run id", value);
    EXPECT_EQ(err.Message(), "invalid agent argument: invalid run id");
    EXPECT_TRUE(Is(err, ErrInvalidArgument()));
  }
  // Only the truly empty text is let through; " x" goes on to the required check and fails there.
  EXPECT_TRUE(ValidateOptionalRunID("active run id", "").ok());
  EXPECT_EQ(ValidateOptionalRunID("active run id", " x").Message(),
            "invalid agent argument: invalid active run id");
}

// With 199 letters and a three-byte character the cut stops at 199, since 199 + 3 is over 200.
// With 190 letters and 20 blanks the cut at 200 keeps ten blanks, which the second trim removes.
TEST(AgentIdentifier, OptionalTextCutsAtACharacterBoundaryAndTrimsAgain) {
  const std::string three_byte = "\xe4\xb8\xad";
  struct Case {
    std::string name;
    std::string text;
    size_t limit;
    std::string want;
  };
  const Case cases[] = {
      {"300 letters", Repeat("x", 300), 200, Repeat("x", 200)},
      {"fits after trimming", "  " + Repeat("x", 200) + "  ", 200, Repeat("x", 200)},
      {"cut before a split character", Repeat("x", 199) + three_byte, 200, Repeat("x", 199)},
      {"cut leaves blanks", Repeat("x", 190) + Repeat(" ", 20) + "tail", 200, Repeat("x", 190)},
      {"invalid byte inside the cut", "ab\xff" + Repeat("x", 300), 200, "ab"},
      {"blank", "   ", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NormalizeOptionalText(c.text, c.limit), c.want);
  }
}

// Holds pointers, so that identity can be compared by address while the text is compared by
// content. A new sentinel needs a row here to be covered.
TEST(AgentErrors, EverySentinelIsItsOwnIdentityWithItsText) {
  const std::pair<const Error*, const char*> sentinels[] = {
      {&ErrInvalidArgument(), "invalid agent argument"},
      {&ErrNotFound(), "agent resource not found"},
      {&ErrAlreadyExists(), "agent resource already exists"},
      {&ErrRevisionConflict(), "agent state revision conflict"},
      {&ErrProjectMismatch(), "agent session project mismatch"},
      {&ErrActiveRun(), "agent session already has an active run"},
      {&ErrSessionArchived(), "agent session is archived"},
      {&ErrRunNotOwner(), "agent run does not own the session"},
      {&ErrRunTerminal(), "agent run is terminal"},
      {&ErrInvalidTransition(), "invalid agent lifecycle transition"},
      {&ErrDuplicatePromptSegment(), "duplicate prompt segment"},
      {&ErrPromptBudgetExceeded(), "prompt byte budget exceeded"},
      {&ErrTooManyAttachments(), "too many agent attachments"},
      {&ErrDuplicateCapability(), "duplicate agent capability"},
      {&ErrInvalidInteraction(), "invalid agent interaction"},
      {&ErrInvalidEvent(), "invalid agent event"},
      {&ErrCoordinatorClosed(), "agent coordinator is closed"},
  };
  for (const auto& [sentinel, text] : sentinels) {
    SCOPED_TRACE(text);
    EXPECT_EQ(sentinel->Message(), text);
    for (const auto& [other, other_text] : sentinels) {
      // Tries each ordered pair, itself included: Is must hold on the diagonal and nowhere else,
      // so no sentinel may wrap another.
      EXPECT_EQ(Is(*sentinel, *other), sentinel == other) << other_text;
    }
  }
}

}  // namespace
}  // namespace pluvo::agent::internal
