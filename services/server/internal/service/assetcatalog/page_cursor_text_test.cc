/*
 * Checks the cursor text both ways against fixed pairs, then checks that malformed texts are
 * refused.
 */
#include "services/server/internal/service/assetcatalog/page_cursor_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"

namespace pluvo::service::assetcatalog {
namespace {

TEST(PageCursorTextTest, RoundTripsInTheURLSafeAlphabetWithoutFill) {
  // The lengths cover each remainder modulo 3, and the bytes fb ff yield both "-" and "_".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},        {"f", "Zg"},         {"fo", "Zm8"},
      {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}, {"{\"v\":1}", "eyJ2IjoxfQ"},
  };
  for (const auto& [bytes, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(EncodeCursorText(bytes), text);
    EXPECT_THAT(DecodeCursorText(text), testsupport::IsOkAndHolds(bytes));
  }
}

TEST(PageCursorTextTest, RefusesEveryOtherForm) {
  // "Zh" differs from the valid "Zg" only in the unused final bits, which must be zero.
  for (const std::string bad : {"Zg==", "Zm8=", "Z", "Zm9v+", "Zm/v", "Zh", "Zm9 v"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeCursorText(bad).ok());
  }
}

}  // namespace
}  // namespace pluvo::service::assetcatalog
