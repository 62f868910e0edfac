/*
 * Throws values of several types and checks the text read from each under five rule sets. Every
 * case pairs a thrower with a row of expected texts; the exception is captured once and read again
 * under each set, so reading must leave the exception_ptr usable. A second test covers the null
 * pointer.
 */
#include "packages/base/thrown_text.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "packages/base/error.h"

namespace pluvo {
namespace {

// Gives null when the thrower returns normally, which the table test rejects before it compares
// any text.
std::exception_ptr Caught(const std::function<void()>& thrower) {
  try {
    thrower();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// The rule sets the boundaries use: every thrown type read, none but std::exception, and the
// mixes in between.
const ThrownTextRules kAll{};
const ThrownTextRules kExceptionsOnly{.errors = false, .texts = false};
// Texts are still read here, so a null const char* takes the nil words, which this set makes the
// same as the unknown ones.
const ThrownTextRules kNoErrors{.errors = false, .nil = "unknown exception"};
// The empty nil shows up for a success Error. A null const char* still gives "unknown exception",
// because the texts switch is tested before the pointer.
const ThrownTextRules kNoTexts{.texts = false, .nil = ""};
const ThrownTextRules kOwnWords{.errors = false, .texts = false, .unknown = "unknown panic"};

TEST(ThrownTextTest, ReadsEachThrownTypeUnderEachRuleSet) {
  struct Case {
    const char* name;
    std::function<void()> thrower;
    // Expected text under kAll, kExceptionsOnly, kNoErrors, kNoTexts, kOwnWords.
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"runtime_error",
       [] { throw std::runtime_error("disk full"); },
       {"disk full", "disk full", "disk full", "disk full", "disk full"}},
      {"derived from logic_error",
       [] { throw std::out_of_range("index 9"); },
       {"index 9", "index 9", "index 9", "index 9", "index 9"}},
      {"empty what", [] { throw std::runtime_error(""); }, {"", "", "", "", ""}},
      {"Error",
       [] { throw Error("store closed"); },
       {"store closed", "unknown exception", "unknown exception", "store closed", "unknown panic"}},
      {"success Error",
       [] { throw Error(); },
       {"<nil>", "unknown exception", "unknown exception", "", "unknown panic"}},
      {"std::string",
       [] { throw std::string("plain text"); },
       {"plain text", "unknown exception", "plain text", "unknown exception", "unknown panic"}},
      {"string literal",
       [] { throw "literal"; },
       {"literal", "unknown exception", "literal", "unknown exception", "unknown panic"}},
      {"null const char*",
       [] { throw static_cast<const char*>(nullptr); },
       {"<nil>", "unknown exception", "unknown exception", "unknown exception", "unknown panic"}},
      {"int",
       [] { throw 42; },
       {"unknown exception", "unknown exception", "unknown exception", "unknown exception",
        "unknown panic"}},
  };
  // The order must match the columns of want, and each row needs one entry per rule set, since
  // both are read with the same index.
  const std::vector<const ThrownTextRules*> rules = {&kAll, &kExceptionsOnly, &kNoErrors, &kNoTexts,
                                                     &kOwnWords};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::exception_ptr thrown = Caught(c.thrower);
    ASSERT_NE(thrown, nullptr);
    for (size_t i = 0; i < rules.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(ThrownText(thrown, *rules[i]), c.want[i]);
    }
  }
}

TEST(ThrownTextTest, NullPointerGivesTheUnknownWords) {
  EXPECT_EQ(ThrownText(nullptr), "unknown exception");
  // A null exception_ptr takes the caller's unknown words, not the nil ones.
  EXPECT_EQ(ThrownText(nullptr, kOwnWords), "unknown panic");
}

}  // namespace
}  // namespace pluvo
