/*
 * Pins the answers of both type lookups with literal inputs, without touching files. The sniffing
 * test runs a table of named heads and then one head longer than the prefix. The extension test
 * covers known types and the two ways to get an empty answer, an unregistered extension and a
 * wrong case.
 */
#include "services/server/internal/service/assetcatalog/content_type.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pluvo::service::assetcatalog {
namespace {

TEST(ContentTypeTest, SniffsTheFirstBytes) {
  struct Case {
    std::string name;
    std::string head;
    std::string want;
  };
  // The webp and wave heads contain NUL bytes, so they are built with an explicit length of 16.
  // From the bare literal the string would end after "RIFF\x10", five bytes in.
  const std::vector<Case> cases = {
      {"png", "\x89PNG\r\n\x1a\nrest", "image/png"},
      {"jpeg", "\xff\xd8\xff\xe0", "image/jpeg"},
      {"gif", "GIF89a...", "image/gif"},
      {"webp", std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16), "image/webp"},
      {"wave", std::string("RIFF\x10\x00\x00\x00WAVEfmt ", 16), "audio/wave"},
      {"mp4",
       std::string("\x00\x00\x00\x18"
                   "ftypisom\x00\x00\x02\x00"
                   "mp41",
                   24),
       "video/mp4"},
      {"webm", std::string("\x1a\x45\xdf\xa3\x9f\x42\x86\x81\x01\x42\x82\x84webm", 16),
       "video/webm"},
      {"pdf", "%PDF-1.7", "application/pdf"},
      {"html after white space", "\n  <html lang=en>", "text/html; charset=utf-8"},
      {"html tag needs a terminator", "<htmlx>", "text/plain; charset=utf-8"},
      {"xml", " <?xml version", "text/xml; charset=utf-8"},
      {"zip", "PK\x03\x04", "application/zip"},
      {"utf-8 text", "caf\xc3\xa9 notes", "text/plain; charset=utf-8"},
      {"binary", std::string("\x01\x02\x03", 3), "application/octet-stream"},
      {"empty", "", "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    // Adds the case's name to a failure message, since the loop shares one EXPECT_EQ among the
    // rows.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SniffContentType(c.head), c.want);
  }
  // Bytes past the sniffed prefix are never looked at.
  EXPECT_EQ(SniffContentType(std::string(kSniffLength, 'a') + std::string("\x01", 1)),
            "text/plain; charset=utf-8");
}

TEST(ContentTypeTest, ExtensionsOnlyOfKnownTypes) {
  EXPECT_EQ(TypeByExtension(".jpeg"), "image/jpeg");
  EXPECT_EQ(TypeByExtension(".mp4"), "video/mp4");
  EXPECT_EQ(TypeByExtension(".bin"), "");
  EXPECT_EQ(TypeByExtension(".JPG"), "") << "callers lower-case the extension";
}

}  // namespace
}  // namespace pluvo::service::assetcatalog
