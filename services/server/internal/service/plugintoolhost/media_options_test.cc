/*
 * Covers the option and filter lists, the limits on count and length, and the extension
 * MediaExtension keeps from a path. Refusals are compared by message, and one check also follows
 * the error's identity. Both limits are tried at the bound and one step beyond it.
 */
#include "services/server/internal/service/plugintoolhost/media_options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/service/plugintoolhost/host_errors.h"
#include "services/server/internal/service/plugintoolhost/media_staging.h"

namespace pluvo::service::plugintoolhost {
namespace {

TEST(MediaOptionsTest, OnlyListedOptionsAndFiltersPass) {
  struct Case {
    std::string name;
    std::vector<std::string> options;
    std::string error;  // empty: accepted
  };
  // In the metadata row "-f" is consumed as a value and passes, while in the format row it stands
  // where an option belongs and fails.
  const Case cases[] = {
      {"none", {}, ""},
      {"flags and values", {"-an", "-c:v", "libx264", "-crf", "23", "-shortest"}, ""},
      {"value that looks like an option", {"-metadata", "-f", "-vn"}, ""},
      {"labelled filter", {"-vf", "[in] scale=320:-2 [out]"}, ""},
      {"filter chain", {"-filter_complex", "[0:v]split[a][b];[a]hflip[l];[b][l]overlay"}, ""},
      {"format option", {"-f", "image2"}, "unsupported media option: -f"},
      {"value option last", {"-an", "-c:v"}, "unsupported media option: -c:v"},
      {"unknown option", {"-i", "/etc/passwd"}, "unsupported media option: -i"},
      {"bare argument", {"out.mp4"}, "unsupported media option: out.mp4"},
      {"filter outside the list", {"-vf", "scale=1:1,movie=x"}, "unsupported media filter"},
      {"audio filter outside", {"-af", "amovie=/etc/passwd"}, "unsupported media filter"},
      {"case matters", {"-vf", "Scale=1:1"}, "unsupported media filter"},
      {"unclosed label", {"-vf", "[in scale=1:1"}, "invalid media filter"},
      {"label without filter", {"-vf", "[in][out]"}, "invalid media filter"},
      {"blank name", {"-vf", "=1:1"}, "invalid media filter"},
      {"line feed", {"-metadata", "title=a\nb"}, "invalid media option"},
      {"long value", {"-metadata", std::string(8193, 'a')}, "invalid media option"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = CheckMediaOptions(c.options);
    if (c.error.empty()) {
      PLUVO_EXPECT_OK(err);
    } else {
      EXPECT_EQ(err.Message(), c.error);
    }
  }
  // The message also carries the option's name, so callers recognise this refusal by the wrapped
  // error instead of by comparing text.
  EXPECT_TRUE(Is(CheckMediaOptions({"-f", "x"}), kErrUnsupportedMediaOption));
  // 8192 characters is the longest value allowed; the 8193 in the table is the first length
  // refused.
  PLUVO_EXPECT_OK(CheckMediaOptions({"-metadata", std::string(8192, 'a')}));
}

TEST(MediaOptionsTest, AtMost128Entries) {
  std::vector<std::string> options;
  // 64 pairs make 128 entries, since values count too, and the flag added afterwards is entry 129.
  for (int i = 0; i < 64; ++i) options.insert(options.end(), {"-t", "1"});
  PLUVO_EXPECT_OK(CheckMediaOptions(options));
  options.push_back("-an");
  EXPECT_EQ(CheckMediaOptions(options).Message(), "too many media options");
}

TEST(MediaExtensionTest, KeepsOnlyShortAlphanumericExtensions) {
  // The last dot must be in the final path component and be followed by one to ten letters or
  // digits, whose case is kept. "a.b/c" has its dot in the directory, "x.abcdefghijk" has eleven
  // characters after it, and the slash ending "x.mp4/" leaves no file name.
  const std::pair<std::string, std::string> cases[] = {
      {"clip.mp4", ".mp4"},
      {"dir/CLIP.MKV", ".MKV"},
      {"a.b/c", ".bin"},
      {"noext", ".bin"},
      {"x.abcdefghij", ".abcdefghij"},
      {"x.abcdefghijk", ".bin"},
      {"x.m-v", ".bin"},
      {"x.", ".bin"},
      {"x.mp4/", ".bin"},
      {"archive.tar.gz", ".gz"},
      {"x.é", ".bin"},
  };
  for (const auto& [path, want] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(MediaExtension(path), want);
  }
}

}  // namespace
}  // namespace pluvo::service::plugintoolhost
