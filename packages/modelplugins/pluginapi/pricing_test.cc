/*
 * Exercises declaration checks, metric limits, estimate normalization and JSON output, largely
 * through tables of cases that compare the exact error text. Credits() and Priced() supply
 * well-formed inputs, and a case then spoils one property, so a message can be traced to a single
 * rule. Now() is a fixed instant handed to NormalizeEstimate, so the expiry results do not depend
 * on the real clock.
 */
#include "packages/modelplugins/pluginapi/pricing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "packages/base/json.h"
#include "packages/base/testing/status_matchers.h"

namespace pluvo::modelplugins::pluginapi {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// Leaves revision empty, which Validate accepts. Both label tags are needed, since Validate
// demands non-empty text for each.
Pricing Credits() {
  return Pricing{.service = "pricing@1",
                 .unit = {.id = "credits", .label = {{"en", "Credits"}, {"zh-CN", "积分"}}}};
}

// Midnight UTC written with a +08:00 offset, so the expected expiries ending in Z also show that
// the offset is converted.
Time Now() { return *ParseRFC3339("2026-05-01T08:00:00+08:00"); }

// The unit carries no label, as NormalizeEstimate compares only its id. A test can therefore tell
// that a label in the output came from the declaration.
Estimate Priced(std::string amount, Time expires) {
  return Estimate{.state = "estimated",
                  .amount = std::move(amount),
                  .unit = PricingUnit{.id = "credits"},
                  .scope = "generation_request",
                  .basis = "account",
                  .expires_at = FormatRFC3339Nano(expires)};
}

TEST(PricingValidateTest, Declarations) {
  Pricing long_label = Credits();
  long_label.unit.label["en"] = std::string(121, 'x');
  Pricing nine_labels = Credits();
  // Seven new tags on top of en and zh-CN make nine, one over the limit of eight.
  for (int i = 0; i < 7; ++i) nine_labels.unit.label["x" + std::to_string(i)] = "x";
  Pricing no_english = Credits();
  no_english.unit.label.erase("en");
  Pricing bad_unit = Credits();
  bad_unit.unit.id = "1credits";
  Pricing other_service = Credits();
  other_service.service = "pricing@2";
  Pricing long_revision = Credits();
  long_revision.revision = std::string(129, 'r');
  struct Case {
    const char* name;
    Pricing pricing;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"valid", Credits(), ""},
      {"label text over 120 bytes", long_label, "invalid pricing unit label"},
      {"nine label entries", nine_labels, "invalid pricing declaration"},
      {"label without en", no_english, "invalid pricing declaration"},
      {"unit id starting with a digit", bad_unit, "invalid pricing declaration"},
      {"other service", other_service, "invalid pricing declaration"},
      {"revision over 128 bytes", long_revision, "invalid pricing declaration"},
  };
  // An empty expected text stands for success, so valid and refused declarations share one
  // comparison.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.pricing.Validate().Message(), c.error);
  }
  PLUVO_EXPECT_OK(ValidatePricing(std::nullopt));
}

TEST(PricingValidateTest, Metrics) {
  struct Case {
    const char* name;
    EstimateRequest request;
    std::string error;
  };
  // Fields not named keep their zero defaults, which pass. In the case with two durations both are
  // positive, so the refusal comes from 2 > 1 and not from the duration loop. The zero duration
  // has one video declared, so it gets past the count check and reaches that loop.
  const std::vector<Case> cases = {
      {"valid",
       {.reference_count = 2, .reference_video_count = 1, .reference_video_durations_seconds = {4}},
       ""},
      {"negative count", {.reference_count = -1}, "reference counts must be between 0 and 100"},
      {"audio over 100",
       {.reference_audio_count = 101},
       "reference counts must be between 0 and 100"},
      {"more durations than videos",
       {.reference_video_count = 1, .reference_video_durations_seconds = {1, 2}},
       "invalid estimate metrics"},
      {"tokens beyond 2^53 - 1", {.input_tokens = 9007199254740992}, "invalid estimate metrics"},
      {"zero duration",
       {.reference_video_count = 1, .reference_video_durations_seconds = {0}},
       "invalid reference duration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.request.ValidateMetrics().Message(), c.error);
  }
}

TEST(NormalizeEstimateTest, CapsExpiryAtOneMinuteInUTC) {
  // The offered expiry is 00:10:00 UTC and the cap is 00:00:00 plus 60 s, so the earlier 00:01:00
  // wins.
  Result<Estimate> out =
      NormalizeEstimate(Priced("12.50", Now().Add(minutes(10))), Credits(), Now());
  PLUVO_ASSERT_OK(out);
  EXPECT_EQ(out->expires_at, "2026-05-01T00:01:00Z");
  EXPECT_EQ(out->amount, "12.50");       // exactly as written, never rounded
  EXPECT_EQ(out->unit, Credits().unit);  // the declaration's unit, label included
  EXPECT_EQ(out->reason, "");

  // 1.5 s lies inside the 60 s window, so the plug-in's own expiry is kept, fraction included. The
  // amount "0" shows that a price of zero is accepted.
  Time soon = Now().Add(std::chrono::milliseconds(1500));
  out = NormalizeEstimate(Priced("0", soon), Credits(), Now());
  PLUVO_ASSERT_OK(out);
  EXPECT_EQ(out->expires_at, "2026-05-01T00:00:01.5Z");
}

TEST(NormalizeEstimateTest, RefusesBrokenEstimates) {
  // 30 s lies after now and before the cap, so expiry cannot be what refuses these estimates.
  Estimate wrong_unit = Priced("1", Now().Add(seconds(30)));
  wrong_unit.unit->id = "dollars";
  Estimate no_unit = Priced("1", Now().Add(seconds(30)));
  no_unit.unit.reset();
  Estimate bad_scope = Priced("1", Now().Add(seconds(30)));
  bad_scope.scope = "everything";
  Estimate bad_basis = Priced("1", Now().Add(seconds(30)));
  bad_basis.basis = "guess";
  Estimate unknown_state = Priced("1", Now().Add(seconds(30)));
  unknown_state.state = "maybe";
  // An empty text fails to parse, which gives the same error as a time that has passed.
  Estimate no_expiry = Priced("1", Now());
  no_expiry.expires_at = "";
  struct Case {
    const char* name;
    Estimate estimate;
    std::string error;
  };
  // An unknown state gets the amount message because it is tested in the same condition as amount
  // and unit. The 65 ones form a well-formed decimal, so only the 64-byte limit refuses them.
  const std::vector<Case> cases = {
      {"expired", Priced("1", Now().Add(-seconds(1))), "estimate expired"},
      {"expiring now", Priced("1", Now()), "estimate expired"},
      {"no expiry", no_expiry, "estimate expired"},
      {"leading zero", Priced("01.5", Now().Add(seconds(30))), "invalid estimate amount or unit"},
      {"sign", Priced("-1", Now().Add(seconds(30))), "invalid estimate amount or unit"},
      {"exponent", Priced("1e3", Now().Add(seconds(30))), "invalid estimate amount or unit"},
      {"bare point", Priced("1.", Now().Add(seconds(30))), "invalid estimate amount or unit"},
      {"over 64 bytes", Priced(std::string(65, '1'), Now().Add(seconds(30))),
       "invalid estimate amount or unit"},
      {"other unit", wrong_unit, "invalid estimate amount or unit"},
      {"no unit", no_unit, "invalid estimate amount or unit"},
      {"unknown state", unknown_state, "invalid estimate amount or unit"},
      {"unknown scope", bad_scope, "invalid estimate basis or scope"},
      {"unknown basis", bad_basis, "invalid estimate basis or scope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Estimate> out = NormalizeEstimate(c.estimate, Credits(), Now());
    // ASSERT leaves the whole test at the first estimate wrongly accepted, so error() is not read
    // on a success and later cases do not run.
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().Message(), c.error);
  }
}

TEST(NormalizeEstimateTest, StatesWithoutPrice) {
  // Without pricing nothing the plug-in says is passed on.
  EXPECT_THAT(NormalizeEstimate(Priced("1", Now().Add(seconds(30))), std::nullopt, Now()),
              testsupport::IsOkAndHolds(Estimate{.state = "not_applicable"}));
  // Starts as a complete price, so the equality below also proves that amount, unit, scope, basis
  // and expiry are dropped.
  Estimate unavailable = Priced("3", Now().Add(seconds(30)));
  unavailable.state = "unavailable";
  unavailable.reason = "vendor down";
  EXPECT_THAT(
      NormalizeEstimate(unavailable, Credits(), Now()),
      testsupport::IsOkAndHolds(Estimate{.state = "unavailable", .reason = "price_unavailable"}));
  // The one reason kept as written. It is paired with the other state here, since both go through
  // the same branch.
  unavailable.reason = "reference_video_duration_unavailable";
  unavailable.state = "not_applicable";
  EXPECT_THAT(NormalizeEstimate(unavailable, Credits(), Now()),
              testsupport::IsOkAndHolds(Estimate{
                  .state = "not_applicable", .reason = "reference_video_duration_unavailable"}));
  // The declaration is validated before the state is looked at, so even an estimate without a
  // price is refused when the declaration is broken.
  Pricing broken = Credits();
  broken.service = "";
  Result<Estimate> out = NormalizeEstimate(unavailable, broken, Now());
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Message(), "invalid pricing declaration");
}

TEST(EstimateRequestTest, JsonOmitsEmptyMetrics) {
  // routeId and referenceCount lack kOmitEmpty, so the zero count is still written, while the
  // other unset fields disappear.
  EstimateRequest request{.route_id = "r", .reference_video_durations_seconds = {2.5}};
  EXPECT_THAT(json::MarshalChecked(request),
              testsupport::IsOkAndHolds(std::string(
                  R"({"routeId":"r","referenceCount":0,"referenceVideoDurationsSeconds":[2.5]})")));
}

}  // namespace
}  // namespace pluvo::modelplugins::pluginapi
