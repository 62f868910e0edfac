/*
 * Runs PublicGenerationFailure over a table of errors: a public error as it is, one wrapped in
 * another message, a plain error and an empty one.
 */
#include "services/server/internal/service/settings/public_failure.h"

#include <gtest/gtest.h>

#include "packages/base/format.h"
#include "packages/generationengine/failures.h"

namespace pluvo::service::settings {
namespace {

namespace gen = generationengine;

TEST(PublicGenerationFailure, FindsTheShownWordsAnywhereInTheChain) {
  const Error refused =
      gen::ToError(gen::PublicError{.message = "密钥无效", .reason = "authentication"});
  const Error quota = gen::ToError(gen::PublicError{.message = "额度不足", .reason = "quota"});
  struct Case {
    Error err;
    std::optional<std::string> message;
    bool authentication;
  };
  // The wrapped row expects "额度不足" alone, without the "save: " prefix, and quota leaves the
  // authentication flag false.
  const Case cases[] = {
      {refused, "密钥无效", true},
      {Errorf("save: %w", quota), "额度不足", false},
      {Error("plain"), std::nullopt, false},
      {Error(), std::nullopt, false},
  };
  for (const Case& c : cases) {
    std::optional<PublicFailure> got = PublicGenerationFailure(c.err);
    ASSERT_EQ(got.has_value(), c.message.has_value());
    // Rows that expect no message end here, since the checks below dereference both optionals.
    if (!got) continue;
    EXPECT_EQ(got->message, *c.message);
    EXPECT_EQ(got->authentication, c.authentication);
  }
}

}  // namespace
}  // namespace pluvo::service::settings
