// The reference lists and this server's asset URLs, as references arrive from clients.
#include <gtest/gtest.h>

#include "services/server/internal/service/generation/inputs/compact_strings.h"
#include "services/server/internal/service/generation/inputs/local_asset_route.h"

namespace pluvo::service::generation::inputs {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Both functions trim and drop blanks and keep the order; only the second removes repeats. Case
// counts, so "a" and "A" both stay.
TEST(CompactStringsTest, TrimsDropsBlanksAndOptionallyRepeats) {
  EXPECT_THAT(CompactStrings({" a ", "", "  ", "b", "a"}), ElementsAre("a", "b", "a"));
  EXPECT_THAT(UniqueCompactStrings({" a ", "", "b", "a", "A"}), ElementsAre("a", "b", "A"));
  EXPECT_THAT(CompactStrings({}), IsEmpty());
}

TEST(LocalAssetRouteTest, RecognisesOnlyTrustedForms) {
  struct Case {
    const char* url;
    const char* store;  // "" when not a route
    const char* project;
    const char* asset;
  };
  // Several refusals show only after decoding: "%2e%2e" becomes "..", "a%2Fb" gains a slash, and
  // "p%20one" becomes "p one", which is not a clean project id. The second row fails because only
  // the asset-catalog form allows "cover".
  const Case cases[] = {
      {"/api/v1/asset-catalog/assets/a1/cover", "media", "", "a1"},
      {"/api/media/assets/a1/cover", "", "", ""},
      {" http://localhost:8080/api/v1/media-assets/a%201/content ", "media", "", "a 1"},
      {"http://127.0.0.9/api/v1/media/assets/x/thumbnail/", "media", "", "x"},
      {"http://[::1]:9/api/v1/projects/p1/media-assets/x/content", "media", "p1", "x"},
      {"/api/v1/projects/p1/assets/x/content", "project", "p1", "x"},
      {"/api/v1/projects/p%20one/assets/x/content", "", "", ""},
      {"https://example.com/api/v1/media-assets/x/content", "", "", ""},
      {"http://user@localhost/api/v1/media-assets/x/content", "", "", ""},
      {"ftp://localhost/api/v1/media-assets/x/content", "", "", ""},
      {"/api/v1/media-assets/%2e%2e/content", "", "", ""},
      {"/api/v1/media-assets/a%2Fb/content", "", "", ""},
      {"/api/v1/media-assets/x/raw", "", "", ""},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto [route, found] = LocalAssetRouteFromURL(c.url);
    // An empty store in the row doubles as the expectation that no route is found; the other parts
    // must then be empty too.
    EXPECT_EQ(found, *c.store != '\0');
    EXPECT_EQ(route.store, c.store);
    EXPECT_EQ(route.project_id, c.project);
    EXPECT_EQ(route.asset_id, c.asset);
  }
  EXPECT_EQ(LibraryAssetIDFromURL("/api/v1/media-assets/x/content"), "x");
  // This is a recognised route, but of the project store, so it gives no library id.
  EXPECT_EQ(LibraryAssetIDFromURL("/api/v1/projects/p1/assets/x/content"), "");
}

}  // namespace
}  // namespace pluvo::service::generation::inputs
