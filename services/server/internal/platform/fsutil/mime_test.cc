/*
 * Checks the MIME helpers with tables of inputs and expected answers, and the registry directly.
 * Each table check prints its input on failure, which identifies the row.
 */
#include "services/server/internal/platform/fsutil/mime.h"

#include <gtest/gtest.h>

#include "services/server/internal/platform/fsutil/mime_registry.h"

namespace pluvo::platform::fsutil {
namespace {

// Each input goes through both functions, and the two expected values differ only for image/jpg.
// An empty type, or one that is nothing but parameters, stays empty.
TEST(MimeTest, NormalizeAndCanonical) {
  struct Case {
    const char* in;
    const char* normalized;
    const char* canonical;
  } cases[] = {
      {"Image/PNG; charset=x", "image/png", "image/png"},
      {"  text/Plain ;charset=utf-8", "text/plain", "text/plain"},
      {"IMAGE/JPG", "image/jpg", "image/jpeg"},
      {"image/jpg;x=1", "image/jpg", "image/jpeg"},
      {"image/jpeg", "image/jpeg", "image/jpeg"},
      {"", "", ""},
      {";charset=utf-8", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeMIMEType(c.in), c.normalized) << c.in;
    EXPECT_EQ(CanonicalMIMEType(c.in), c.canonical) << c.in;
  }
}

// "image/" shows that the subtype may be empty, and "imagery/png" that the slash is part of the
// prefix. The row with a charset passes only because the type is normalised before the exact
// comparison.
TEST(MimeTest, KindFromMIMEType) {
  struct Case {
    const char* type;
    const char* kind;
  } cases[] = {
      {"image/png", "image"},
      {"image/", "image"},
      {"Video/MP4", "video"},
      {"audio/mpeg", "audio"},
      {"text/markdown", "text"},
      {"application/json; charset=utf-8", "text"},
      {"application/xml", "text"},
      {"application/ld+json", "binary"},
      {"application/octet-stream", "binary"},
      {"", "binary"},
      {"imagery/png", "binary"},
  };
  for (const auto& c : cases) EXPECT_EQ(KindFromMIMEType(c.type), c.kind) << c.type;
}

// The first rows include types where the tables disagree: the registry alone would give .md for
// text/markdown and .weba for audio/webm. The image/tiff and text/html rows have two registered
// extensions and pin the choice of the first.
TEST(MimeTest, ExtensionForMIMEType) {
  struct Case {
    const char* type;
    const char* ext;
  } cases[] = {
      // The fixed answers win over the registry, which knows other extensions for them.
      {"audio/mpeg", ".mp3"},
      {"text/markdown", ".txt"},
      {"audio/webm", ".webm"},
      {"audio/x-m4a", ".m4a"},
      {"audio/wave", ".wav"},
      {"Text/Plain; charset=utf-8", ".txt"},
      // From the registry, first in lexical order.
      {"image/png", ".png"},
      {"image/jpeg", ".jpg"},
      {"image/gif", ".gif"},
      {"image/tiff", ".tif"},
      {"video/quicktime", ".mov"},
      {"application/json", ".json"},
      {"application/zip", ".zip"},
      {"application/pdf", ".pdf"},
      {"text/html", ".htm"},
      // Unknown.
      {"application/x-nobody-knows", ".bin"},
      {"", ".bin"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtensionForMIMEType(c.type), c.ext) << c.type;
}

TEST(MimeTest, RegistryListsExtensionsInLexicalOrder) {
  // Comparing whole vectors checks the number of extensions as well as their order.
  EXPECT_EQ(ExtensionsByType("text/html"), (std::vector<std::string>{".htm", ".html"}));
  EXPECT_EQ(ExtensionsByType("audio/mpeg"), (std::vector<std::string>{".mp3"}));
  EXPECT_TRUE(ExtensionsByType("Image/PNG").empty());  // callers normalise first
  EXPECT_TRUE(ExtensionsByType("x/y").empty());
}

}  // namespace
}  // namespace pluvo::platform::fsutil
