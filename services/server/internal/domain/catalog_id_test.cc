/*
 * Runs tables of accepted and refused texts through the id and path rules, and checks digests one
 * by one. Many refused rows break a single rule, so a failure points at the check that changed.
 * The accepted rows matter as much: they stop the reserved-name and character rules from growing
 * too wide.
 */
#include "services/server/internal/domain/catalog_id.h"

#include <gtest/gtest.h>

#include <string>

#include "packages/base/testing/status_matchers.h"

namespace pluvo::domain {
namespace {

TEST(ValidCatalogIDTest, Table) {
  struct Case {
    std::string id;
    bool want;
  };
  // Lengths 200 and 201 sit on both sides of the limit. "console.png" and "nullable" pass because
  // the whole stem must equal a reserved name, and "x.nul" passes because its stem is "x".
  const Case cases[] = {
      {"asset-1", true},
      {"A.b_c-9", true},
      {"9lives", true},
      {std::string(200, 'a'), true},
      {std::string(201, 'a'), false},
      {"", false},
      {"_asset", false},
      {".asset", false},
      {"-asset", false},
      {"asset.", false},
      {"as set", false},
      {"as/set", false},
      {"资产", false},
      // Reserved device names, judged on the part before the first ".".
      {"nul.png", false},
      {"NUL", false},
      {"con", false},
      {"Prn.txt", false},
      {"aux.tar.gz", false},
      {"Com3.jpg", false},
      {"lpt9", false},
      {"console.png", true},
      {"COM0.png", true},
      {"COM10.png", true},
      {"LPT0", true},
      {"nullable", true},
      {"x.nul", true},
  };
  // The id is printed on failure, since the loop gives every row the same source line.
  for (const Case& c : cases) EXPECT_EQ(ValidCatalogID(c.id), c.want) << c.id;
}

TEST(ValidCatalogPathTest, Table) {
  struct Case {
    std::string path;
    // Passed as allow_hidden; ".hidden/x" appears with both values to show that the flag alone
    // decides.
    bool hidden_ok;
    bool want;
  };
  // The NUL row gives its length explicitly; otherwise the string would stop at "a", which is a
  // valid path. "\x1f" is the highest byte the control-character check refuses.
  const Case cases[] = {
      {"a", false, true},
      {"a/b/c.png", false, true},
      {"图片/猫.png", false, true},  // non-ASCII is fine
      {"", false, false},
      {"a/b/", false, false},  // not clean
      {"a//b", false, false},
      {"./a", false, false},
      {"../a", false, false},
      {"..", false, false},
      {".", false, false},
      {"a/./b", false, false},
      {"a/../b", false, false},
      {"/a", false, false},
      {"a:b", false, false},
      {"a\\b", false, false},
      {"a*b", false, false},
      {"a?b", false, false},
      {"a\"b", false, false},
      {"a<b", false, false},
      {"a>b", false, false},
      {"a|b", false, false},
      {std::string("a\0b", 3), false, false},
      {"a\tb", false, false},
      {"a/b\x1f", false, false},
      {"a /b", false, false},  // segment ends with a blank
      {"a./b", false, false},  // segment ends with a dot
      {"a/nul.png", false, false},
      {"COM1/x", false, false},
      {"COM0/x", false, true},
      {".hidden/x", false, false},
      {".hidden/x", true, true},
      {"a/.git", true, true},
      {"a/...", true, false},  // still ends with a dot
  };
  for (const Case& c : cases) {
    // The quotes in the message make an empty path or a trailing blank visible.
    EXPECT_EQ(ValidCatalogPath(c.path, c.hidden_ok), c.want)
        << "\"" << c.path << "\" hidden_ok=" << c.hidden_ok;
  }
}

TEST(ValidCatalogDigestTest, Table) {
  const std::string lower(64, 'a');
  EXPECT_TRUE(ValidCatalogDigest(lower));
  // Uppercase letters and decimal digits are accepted as well as lowercase.
  EXPECT_TRUE(ValidCatalogDigest(std::string(32, 'F') + std::string(32, '0')));
  EXPECT_FALSE(ValidCatalogDigest(std::string(63, 'a')));
  EXPECT_FALSE(ValidCatalogDigest(std::string(65, 'a')));
  // The length is right here, so only the digit check can refuse it.
  EXPECT_FALSE(ValidCatalogDigest(std::string(63, 'a') + "g"));
  EXPECT_FALSE(ValidCatalogDigest(""));
}

}  // namespace
}  // namespace pluvo::domain
