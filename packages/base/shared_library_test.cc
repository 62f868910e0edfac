/*
 * Calls Open on the system's maths library and on a soname that does not exist, checking that the
 * slots are filled together or not at all and that the error says what was missing.
 */
#include "packages/base/shared_library.h"

#include <gtest/gtest.h>

#include <string>

#include "packages/base/strings.h"
#include "packages/base/testing/status_matchers.h"

namespace pluvo::sharedlibrary {
namespace {

using Unary = double (*)(double);

TEST(SharedLibraryTest, BindsEveryFunctionOfAnOpenedLibrary) {
  void* cosine = nullptr;
  void* floor = nullptr;
  PLUVO_ASSERT_OK(Open("libm.so.6", "maths library", {{"cos", &cosine}, {"floor", &floor}}));
  ASSERT_NE(cosine, nullptr);
  ASSERT_NE(floor, nullptr);
  // Open hands out untyped addresses, so the caller must cast each to the function's real type
  // before calling it.
  EXPECT_EQ(reinterpret_cast<Unary>(cosine)(0.0), 1.0);
  EXPECT_EQ(reinterpret_cast<Unary>(floor)(2.5), 2.0);
}

TEST(SharedLibraryTest, AFailureNamesWhatIsMissingAndBindsNothing) {
  struct Case {
    const char* soname;
    const char* missing;  // a function name, or null for a library that is not there
    std::string want;
  };
  const Case cases[] = {
      {"libm.so.6", "pluvo_no_such_function",
       "loading the maths library: pluvo_no_such_function not found"},
      {"libpluvo-no-such-library.so.7", nullptr, "loading the maths library: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.soname);
    // The function the library does have is listed first: it must stay unbound too.
    void* cosine = nullptr;
    void* other = nullptr;
    // With libm, cos resolves before the second lookup fails; it stays null because Open writes
    // the slots after all lookups have succeeded.
    Error err = Open(c.soname, "maths library",
                     {{"cos", &cosine}, {c.missing ? c.missing : "floor", &other}});
    ASSERT_TRUE(err);
    EXPECT_TRUE(strings::HasPrefix(err.Message(), c.want)) << err.Message();
    if (c.missing == nullptr) {
      // The loader's own wording varies, so the test asks just that it names the soname.
      EXPECT_NE(err.Message().find(c.soname), std::string::npos);
    }
    EXPECT_EQ(cosine, nullptr);
    EXPECT_EQ(other, nullptr);
  }
}

}  // namespace
}  // namespace pluvo::sharedlibrary
