// The runtime library's shared vocabulary: errors, identifiers, durations, text patterns
// and the admission of work.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/format.h"
#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/runtime/handle/admission.h"
#include "packages/runtime/handle/duration.h"
#include "packages/runtime/handle/errors.h"
#include "packages/runtime/handle/patterns.h"
#include "packages/runtime/store/store.h"

namespace pluvo::runtime::handle {
namespace {

using namespace std::chrono_literals;

TEST(RuntimeErrorsTest, StoreErrorsBecomeTheBareSentinelsWhereverWrapped) {
  Error other("disk full");
  struct Case {
    Error in;
    Error want;  // empty: the input itself
  };
  // The wrapped rows show that the added context disappears. The last two show the pass-through,
  // where an unrelated error and an empty one come back as they went in.
  const std::vector<Case> cases = {
      {store::ErrRecordNotFound(), ErrNotFound()},
      {Errorf("load project: %w", store::ErrRecordNotFound()), ErrNotFound()},
      {Errorf("insert: %w", store::ErrRecordExists()), ErrAlreadyExists()},
      {other, other},
      {Error(), Error()},
  };
  for (const Case& c : cases) {
    Error got = MapStoreError(c.in);
    // SameAs and not Is, because Is would also accept a sentinel that is still inside a wrapping
    // error.
    EXPECT_TRUE(got.SameAs(c.want)) << c.in.Message() << " -> " << got.Message();
  }
  EXPECT_EQ(ErrNotFound().Message(), "not found");
  EXPECT_EQ(ErrWorkspaceInUse().Message(), "runtime workspace is already in use");
}

TEST(RuntimeErrorsTest, ExitErrorReadsAsItsCauseAndKeepsTheCode) {
  Error cause("install command failed");
  Error err = MakeExitError(3, cause);
  EXPECT_EQ(err.Message(), "install command failed");
  EXPECT_TRUE(Is(err, cause));
  // The extra "step:" layer makes As search below the outermost error for the code.
  const ExitError* exit = As<ExitError>(Errorf("step: %w", err));
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->exit_code, 3);
}

TEST(RuntimeErrorsTest, RandomIDIsSixteenLowercaseHexDigitsAndVaries) {
  Result<std::string> first_result = RandomID();
  PLUVO_ASSERT_OK(first_result);
  std::string& first = *first_result;
  Result<std::string> second_result = RandomID();
  PLUVO_ASSERT_OK(second_result);
  std::string& second = *second_result;
  // Sixteen digits carry 64 random bits, so the inequality check after the loop fails by chance
  // about once in 2^64 runs.
  for (const std::string& id : {first, second}) {
    EXPECT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
  EXPECT_NE(first, second);
}

TEST(DurationTest, ReadsJsonStringsAndNull) {
  struct Case {
    std::string json;
    std::chrono::nanoseconds want;
  };
  // The sign covers the whole sum: "-2m3.25s" is 120 s plus 3.25 s, then negated. The last two
  // rows are the largest and smallest values a signed 64-bit count holds.
  const std::vector<Case> cases = {
      {"null", 0ns},
      {R"("90s")", 90s},
      {R"("1h30m")", 90min},
      {R"("0")", 0ns},
      {R"("1.5ms")", 1500us},
      {R"("-2m3.25s")", -(2min + 3250ms)},
      {R"("+7us")", 7us},
      {"\"3\u00b5s\"", 3us},
      {"\"3\u03bcs\"", 3us},
      {R"(".5h")", 30min},
      {R"("1h1m1s1ms1us1ns")", 1h + 1min + 1s + 1ms + 1us + 1ns},
      {R"("9223372036854775807ns")", std::chrono::nanoseconds(INT64_MAX)},
      {R"("-9223372036854775808ns")", std::chrono::nanoseconds(INT64_MIN)},
  };
  for (const Case& c : cases) {
    Result<Duration> got = Duration::FromJson(c.json);
    PLUVO_ASSERT_OK(got) << c.json;
    EXPECT_EQ(got->Value(), c.want) << c.json;
  }
}

TEST(DurationTest, RefusesWhatIsNotADuration) {
  struct Case {
    std::string json;
    std::string want_prefix;
  };
  // The rows reach different exits: JSON of another type, an unknown or missing unit, no digits at
  // all, and values out of range. 9223372036854775808ns is one above the positive maximum, and
  // 3000000h is about 1.08e19 ns against a limit of about 9.22e18.
  const std::vector<Case> cases = {
      {"90", "duration must be a string: "},
      {"true", "duration must be a string: "},
      {R"({"s":1})", "duration must be a string: "},
      {R"("5 min")", R"(unknown unit " min" in duration "5 min")"},
      {R"("5")", R"(missing unit in duration "5")"},
      {R"("")", R"(invalid duration "")"},
      {R"("h")", R"(invalid duration "h")"},
      {R"(".s")", R"(invalid duration ".s")"},
      {R"("1d")", R"(unknown unit "d" in duration "1d")"},
      {R"("9223372036854775808ns")", R"(invalid duration "9223372036854775808ns")"},
      {R"("3000000h")", R"(invalid duration "3000000h")"},
  };
  for (const Case& c : cases) {
    Result<Duration> got = Duration::FromJson(c.json);
    // An ASSERT, because the next check reads error(), which needs a failed result.
    ASSERT_FALSE(got.ok()) << c.json;
    // rfind with position 0 can match only at the start, so this is a prefix test; the wording
    // after "duration must be a string: " stays free.
    EXPECT_EQ(got.error().Message().rfind(c.want_prefix, 0), 0u)
        << c.json << ": " << got.error().Message();
  }
}

TEST(DurationTest, WritesTheStandardNotation) {
  struct Case {
    std::chrono::nanoseconds span;
    std::string want;
  };
  // The spans sit on both sides of each unit change. For 1h + 1ns the seconds remainder is 1 ns,
  // which Fixed pads to nine places as 0.000000001, and the smallest value checks that its
  // magnitude survives the negation.
  const std::vector<Case> cases = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5\u00b5s"},
      {1500us, "1.5ms"},
      {1ms, "1ms"},
      {1500ms, "1.5s"},
      {150s, "2m30s"},
      {1h, "1h0m0s"},
      {90min, "1h30m0s"},
      {1h + 1ns, "1h0m0.000000001s"},
      {-1500ms, "-1.5s"},
      {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    Duration d(c.span);
    EXPECT_EQ(d.String(), c.want);
    EXPECT_EQ(d.ToJson(), "\"" + c.want + "\"");
    // Reading the written text back must give the same count, which also covers the micro sign and
    // the smallest value.
    Result<Duration> back_result = Duration::FromJson(d.ToJson());
    PLUVO_ASSERT_OK(back_result);
    Duration& back = *back_result;
    EXPECT_EQ(back, d) << c.want;
  }
}

TEST(RuntimePatternsTest, RedactsCredentialsInLogText) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The expected texts keep everything around the secret: the case of the scheme, the spacing
  // after the header name, and what follows an ampersand or a blank. The Basic header and the
  // plain sentence must come through unchanged.
  const std::vector<Case> cases = {
      {"clone https://user:pw@example.test/repo.git", "clone https://***@example.test/repo.git"},
      {"HTTP://tok@host/x", "HTTP://***@host/x"},
      {"GET /x?token=abc&page=2", "GET /x?token=***&page=2"},
      {"API_KEY=s3cr3t rest", "API_KEY=*** rest"},
      {"password: hunter2 ok", "password: *** ok"},
      {"Authorization: Bearer eyJhbGci.x-y", "Authorization: Bearer ***"},
      {"authorization:bearer   abc&next", "authorization:bearer   ***&next"},
      {"Authorization: Basic dXNlcg==", "Authorization: Basic dXNlcg=="},
      {"nothing secret here", "nothing secret here"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RedactCredentials(c.in), c.want) << c.in;
  }
  // The literal is split after \x07 because a hex escape takes every hex digit that follows, and
  // the d of "done" is one. The input holds two colour sequences and one window title sequence
  // ended by the bell character.
  EXPECT_EQ(StripTerminalEscapes("\x1b[1;31mred\x1b[0m \x1b]0;title\x07"
                                 "done"),
            "red done");
}

TEST(RuntimePatternsTest, IdentifierAndLogNameRules) {
  struct Case {
    // Held by reference, since RE2 objects cannot be copied.
    const RE2& re;
    std::string text;
    bool want;
  };
  // Most rows come in pairs around one rule: 128 characters pass and 129 fail, nine fraction
  // digits pass and three fail, a number of three digits passes and one of two fails.
  const std::vector<Case> cases = {
      {IdentifierPattern(), "comfy-ui_2.0", true},
      {IdentifierPattern(), std::string(128, 'a'), true},
      {IdentifierPattern(), std::string(129, 'a'), false},
      {IdentifierPattern(), ".hidden", false},
      {IdentifierPattern(), "a/b", false},
      {IdentifierPattern(), "a\n", false},
      {EnvironmentNamePattern(), "_PATH1", true},
      {EnvironmentNamePattern(), "1PATH", false},
      {DiagnosticsGroupPattern(), "install", true},
      {DiagnosticsGroupPattern(), "20261228T051700.123456789Z-0123456789abcdef", true},
      {DiagnosticsGroupPattern(), "20261228T051700.123Z-0123456789abcdef", false},
      {DiagnosticsLogPattern(), "001.fallback.stderr.log.1", true},
      {DiagnosticsLogPattern(), "01.stdout.log", false},
      {ServiceInstanceLogPattern(), "process-compose.log.gz", true},
      {ServiceInstanceLogPattern(), "web.log.2", false},
  };
  for (const Case& c : cases) {
    // PartialMatch accepts a match anywhere in the text, so refusing "a/b" or "a\n" proves that
    // the pattern itself is anchored at both ends.
    EXPECT_EQ(RE2::PartialMatch(c.text, c.re), c.want) << c.re.pattern() << " on " << c.text;
  }
  EXPECT_FALSE(IsIdentifier("a\n"));
}

TEST(AdmissionTest, CloseCancelsAdmittedWorkWaitsForItAndRefusesMore) {
  Admission admission;
  auto [caller, cancel_caller] = WithCancel(Context::Background());
  Result<Admission::Work> work_result = admission.Begin(caller);
  PLUVO_ASSERT_OK(work_result);
  Admission::Work& work = *work_result;
  EXPECT_FALSE(work.ctx.Done());

  std::atomic<bool> closed{false};
  // Close blocks until the admitted work is done, so it needs its own thread while this one goes
  // on checking.
  std::thread closer([&] {
    admission.Close();
    closed = true;
  });
  // Close cancels the work's context but waits for its done function.
  EXPECT_TRUE(testsupport::Eventually([&] { return work.ctx.Done(); }));
  // Cancellation reaches the derived context only; the caller's own context must stay alive.
  EXPECT_FALSE(caller.Done());
  // No race here: done has not been called, the active count is still 1, and Close cannot have
  // returned.
  EXPECT_FALSE(closed.load());
  Result<Admission::Work> late = admission.Begin(Context::Background());
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(Is(late.error(), ErrCanceled()));
  EXPECT_EQ(late.error().Message(), "context canceled");
  // Brings the count to zero and wakes Close; the join then makes sure that closed was stored
  // before it is read.
  work.done();
  closer.join();
  EXPECT_TRUE(closed.load());
  admission.Close();  // a second close returns at once
}

TEST(AdmissionTest, WorkEndsWithItsCallerAndDoneReleasesIt) {
  Admission admission;
  auto [caller, cancel_caller] = WithCancel(Context::Background());
  Result<Admission::Work> work_result = admission.Begin(caller);
  PLUVO_ASSERT_OK(work_result);
  Admission::Work& work = *work_result;
  cancel_caller();
  EXPECT_TRUE(work.ctx.Done());
  // Still required although the context has already ended: without it the count would stay at 1
  // and the Close below would wait forever.
  work.done();
  // One caller's cancellation ends only its own work, so the gate must still admit others.
  Result<Admission::Work> other_result = admission.Begin(Context::Background());
  PLUVO_ASSERT_OK(other_result);
  Admission::Work& other = *other_result;
  other.done();
  EXPECT_FALSE(other.ctx.Err().ok());  // done cancels the derived context
  admission.Close();
}

}  // namespace
}  // namespace pluvo::runtime::handle
