// The cursor's text form: URL-safe base64 without padding of the compact JSON record, and
// refusal of every text that is not exactly that.
#include "services/server/internal/service/projects/metadata_cursor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/service/projects/metadata_records.h"

namespace pluvo::service::projects {
namespace {

// The record is 84 bytes of JSON, exactly 28 groups of three, so this text has 112 characters and
// no short last group. One more character makes 113, a length that no encoding has.
constexpr char kEncoded[] =
    "eyJRdWVyeSI6IuWknOW4giIsIlN0YXR1cyI6ImFjdGl2ZSIsIlVwZGF0ZWRBdCI6IjIwMjQtMDUtMDFUMDg6MDk6MTAu"
    "NVoiLCJJRCI6InAtMSJ9";

TEST(MetadataCursorTest, EncodesCompactJSONInURLSafeBase64) {
  const ProjectMetadataCursor cursor{
      .query = "夜市", .status = "active", .updated_at = "2024-05-01T08:09:10.5Z", .id = "p-1"};
  EXPECT_EQ(EncodeProjectMetadataCursor(cursor), kEncoded);
  Result<ProjectMetadataCursor> back = DecodeProjectMetadataCursor(kEncoded);
  PLUVO_ASSERT_OK(back);
  EXPECT_EQ(*back, cursor);

  // Every remainder length of the last group survives the round trip.
  for (size_t n = 0; n < 6; ++n) {
    // The JSON is 50 to 55 bytes long here, so the last group runs twice through two, three and
    // one bytes. From n = 2 on, a '?' (0x3F) ends a group and its low six bits are 63, which
    // brings '_' into the text.
    const ProjectMetadataCursor c{.query = std::string(n, '?'), .status = "all"};
    Result<ProjectMetadataCursor> got = DecodeProjectMetadataCursor(EncodeProjectMetadataCursor(c));
    PLUVO_ASSERT_OK(got) << n;
    EXPECT_EQ(*got, c) << n;
  }
}

TEST(MetadataCursorTest, RefusesAnythingElse) {
  const std::string valid = kEncoded;
  // The trailing data case is well-formed base64 that begins with a whole record, so the refusal
  // has to come from the JSON step. The 2732 characters decode to 2049 bytes, one over the limit.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"padding", valid + "="},
      {"standard alphabet", "eyJRdWVyeSI6IuWknOW4giIs+/"},
      {"a lone character", valid + "A"},
      {"stray bits in the last character", valid.substr(0, valid.size() - 1) + "B"},
      // {"Query":"","Status":"all","UpdatedAt":"","ID":""}x
      {"trailing data", "eyJRdWVyeSI6IiIsIlN0YXR1cyI6ImFsbCIsIlVwZGF0ZWRBdCI6IiIsIklEIjoiIn14"},
      {"unknown field", EncodeProjectMetadataCursor({}).substr(0, 4) + "Zm9vIjoxfQ"},
      {"over 2048 bytes decoded", std::string(2732, 'A')},
      {"white space", valid.substr(0, 8) + "\n" + valid.substr(8)},
  };
  for (const auto& [name, text] : cases) {
    Result<ProjectMetadataCursor> got = DecodeProjectMetadataCursor(text);
    ASSERT_FALSE(got.ok()) << name;
    // Every case must give the same error, whichever step refused the text.
    EXPECT_TRUE(Is(got.error(), ErrInvalidProjectMetadataRequest)) << name;
  }
}

}  // namespace
}  // namespace pluvo::service::projects
