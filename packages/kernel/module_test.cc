/*
 * Checks what a module declaration must look like, both through Host::Register and by calling the
 * internal helpers directly. The table of bad declarations fixes the exact error texts, and the
 * other tests cover the normalised result and the fallback for ordering errors.
 */
#include "packages/kernel/module.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/kernel/errors.h"
#include "packages/kernel/host.h"

namespace pluvo::kernel {
namespace {

// A non-empty start function, so that a case fails for the reason it names and not for a missing
// start.
Error NoOp(const Context&, const ModuleContext&) { return Error(); }

TEST(ModuleDeclarationTest, RegisterRefusesBadDeclarations) {
  struct Case {
    const char* name;
    Module module;
    std::string message;
  };
  // The case with a repeated required id and a blank optional one has two faults; its message
  // proves that the required list is checked first.
  const Case cases[] = {
      {"blank id", {.id = " \t", .start = NoOp}, "invalid argument: module id is empty"},
      {"no start function", {.id = "db"}, "invalid argument: module db start function is nil"},
      {"blank required id",
       {.id = "db", .required = {"pluvo.a", " "}, .start = NoOp},
       "invalid argument: module db has an empty requires service"},
      {"blank optional id",
       {.id = "db", .optional = {""}, .start = NoOp},
       "invalid argument: module db has an empty optional service"},
      {"repeated provided id",
       {.id = "db", .provides = {"pluvo.db", " pluvo.db"}, .start = NoOp},
       "invalid argument: module db repeats provides service pluvo.db"},
      {"required before optional is checked",
       {.id = "db", .required = {"x", "x"}, .optional = {""}, .start = NoOp},
       "invalid argument: module db repeats requires service x"},
      {"required and optional at once",
       {.id = " db ", .required = {"pluvo.a"}, .optional = {" pluvo.a "}, .start = NoOp},
       "invalid argument: module db declares service pluvo.a as both required and optional"},
  };
  for (const Case& c : cases) {
    // A fresh host for each case keeps an earlier declaration from affecting a later one.
    Result<Host> host = NewHost(Context::Background(), "h");
    PLUVO_ASSERT_OK(host);
    Error err = host->Register(c.module);
    EXPECT_TRUE(Is(err, ErrInvalidArgument())) << c.name;
    EXPECT_EQ(err.Message(), c.message) << c.name;
    // A refused module must leave no trace in the host.
    EXPECT_TRUE(host->Snapshot().modules.empty()) << c.name;
  }
}

TEST(ModuleDeclarationTest, NormalisedDeclarationKeepsOrderAndTrimsIds) {
  Result<Module> normalized = internal::NormalizeModule(
      {.id = "  http ", .required = {" b", "a "}, .optional = {"c"}, .start = NoOp});
  PLUVO_ASSERT_OK(normalized);
  EXPECT_EQ(normalized->id, ModuleID("http"));
  // Order is kept, not sorted: "b" stays ahead of "a".
  EXPECT_EQ(normalized->required, (std::vector<ServiceID>{"b", "a"}));
  EXPECT_EQ(normalized->optional, (std::vector<ServiceID>{"c"}));
  EXPECT_TRUE(normalized->provides.empty());
  EXPECT_TRUE(normalized->start);
}

TEST(ModuleDeclarationTest, UnknownOrderingFailuresAreWrapped) {
  Error other = Error("strange");
  Error translated = internal::TranslateGraphError(other);
  EXPECT_EQ(translated.Message(), "validating module dependencies: strange");
  // The original error must stay reachable through the wrapping, not just appear in the text.
  EXPECT_TRUE(Is(translated, other));
  PLUVO_EXPECT_OK(internal::TranslateGraphError(Error()));
}

}  // namespace
}  // namespace pluvo::kernel
