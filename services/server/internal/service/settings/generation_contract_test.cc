/*
 * Tests which forms FreezeSetup refuses and that its result stands apart from its input. The first
 * test is a table: each case breaks one rule of the example form and gives the exact message
 * expected, so rewording an error means changing the table too. The second test edits the source
 * form after freezing and checks the frozen one against the earlier values.
 */
#include "services/server/internal/service/settings/generation_contract.h"

#include <gtest/gtest.h>

#include <functional>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/service/settings/settings_test_support.h"

namespace pluvo::service::settings {
namespace {

using testing::ExampleCapability;

TEST(FreezeSetupTest, RefusesBrokenForms) {
  struct Case {
    const char* name;
    std::function<void(SetupCapability&)> change;
    const char* want;
  };
  // The cases rely on the field order of ExampleCapability: index 1 has to be a non-secret field
  // and index 3 a secret one, or a case would trip another rule than the one it names.
  const Case cases[] = {
      {"blank label", [](SetupCapability& c) { c.label = " "; },
       "provider setup requires label, normalizer and inspector"},
      {"no normaliser", [](SetupCapability& c) { c.normalize = nullptr; },
       "provider setup requires label, normalizer and inspector"},
      {"no inspector", [](SetupCapability& c) { c.inspect = nullptr; },
       "provider setup requires label, normalizer and inspector"},
      {"duplicate name", [](SetupCapability& c) { c.fields[1].name = "baseUrl"; },
       "invalid or duplicate provider setup field"},
      {"blank field label", [](SetupCapability& c) { c.fields[1].label = ""; },
       "invalid or duplicate provider setup field"},
      {"text bound to a credential", [](SetupCapability& c) { c.fields[1].credential_id = "x"; },
       "credential binding requires a secret field"},
      {"secret with default", [](SetupCapability& c) { c.fields[3].default_value = "sk"; },
       "secret field requires a unique credential binding and no default"},
      {"secret without credential", [](SetupCapability& c) { c.fields[3].credential_id = " "; },
       "secret field requires a unique credential binding and no default"},
      {"two secrets on one credential",
       [](SetupCapability& c) {
         SetupField second = c.fields[3];
         // With a name of its own the copy passes the duplicate-name check, which leaves the
         // shared credential id as the reason for refusal.
         second.name = "apiKey2";
         c.fields.push_back(second);
       },
       "secret field requires a unique credential binding and no default"},
      {"unknown kind", [](SetupCapability& c) { c.fields[0].kind = "number"; },
       "unsupported provider setup field kind"},
      {"run with poll",
       [](SetupCapability& c) {
         // The callbacks do nothing, since only their being set matters to the check.
         auto auth = std::make_shared<SetupAuthentication>();
         auth->run = [](const Context&, const SetupValues&, bool,
                        const std::function<Error(const SetupLoginChallenge&)>&) {
           return Error();
         };
         auth->poll = [](const Context&, const SetupValues&,
                         const std::string&) -> Result<SetupLogin> { return SetupLogin{}; };
         c.authentication = auth;
       },
       "provider login must choose run or start/poll"},
      {"start without poll",
       [](SetupCapability& c) {
         auto auth = std::make_shared<SetupAuthentication>();
         auth->start = [](const Context&, const SetupValues&, bool) -> Result<SetupLogin> {
           return SetupLogin{};
         };
         c.authentication = auth;
       },
       "provider login requires run or start and poll callbacks"},
  };
  for (const Case& c : cases) {
    // Fetched again for each case, because change edits the form in place.
    auto cap = ExampleCapability();
    c.change(*cap);
    auto frozen = FreezeSetup(cap);
    // An accepted form ends the test here, before error() is read from a successful result; a
    // wrong message below lets the remaining cases run.
    ASSERT_FALSE(frozen.ok()) << c.name;
    EXPECT_EQ(frozen.error().Message(), c.want) << c.name;
  }
}

TEST(FreezeSetupTest, GivesAnIndependentCopy) {
  EXPECT_EQ(*FreezeSetup(nullptr), nullptr);
  auto cap = ExampleCapability();
  auto frozen = FreezeSetup(cap);
  PLUVO_ASSERT_OK(frozen);
  // One edit inside a field and one to the length of the list, so that both the fields and their
  // container are shown to be copied.
  cap->fields[0].label = "changed later";
  cap->fields.pop_back();
  EXPECT_EQ((*frozen)->fields.size(), 4u);
  EXPECT_EQ((*frozen)->fields[0].label, "Base URL");
}

}  // namespace
}  // namespace pluvo::service::settings
