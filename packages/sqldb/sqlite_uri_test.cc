#include "packages/sqldb/sqlite_uri.h"

#include <gtest/gtest.h>

#include "packages/base/testing/status_matchers.h"

namespace pluvo::sqldb {
namespace {

TEST(FileURITest, ParsesTheForms) {
  struct Case {
    const char* text;
    bool authority;
    const char* path;
    const char* opaque;
  };
  const Case cases[] = {
      {"file:///d/app.db", true, "/d/app.db", ""},
      {"file:/d/app.db", false, "/d/app.db", ""},
      {"file:app.db", false, "", "app.db"},
      {"file::memory:", false, "", ":memory:"},
      {"file:///d/a%3Fb%25.db?mode=ro", true, "/d/a?b%.db", ""},
  };
  for (const Case& c : cases) {
    Result<FileURI> uri = ParseFileURI(c.text);
    PLUVO_ASSERT_OK(uri) << c.text;
    EXPECT_EQ(uri->has_authority, c.authority) << c.text;
    EXPECT_EQ(uri->path, c.path) << c.text;
    EXPECT_EQ(uri->opaque, c.opaque) << c.text;
  }
  EXPECT_FALSE(ParseFileURI("file:///d/%zz.db").ok());
  EXPECT_FALSE(ParseFileURI("/d/app.db").ok());
}

TEST(FileURITest, QueryIsDecodedAndReencodedSorted) {
  Result<FileURI> uri =
      ParseFileURI("file:///d/app.db?mode=ro&_pragma=a%281%29&bad=%zz&x=a+b&_pragma=c");
  PLUVO_ASSERT_OK(uri);
  EXPECT_EQ(uri->Values("_pragma"), (std::vector<std::string>{"a(1)", "c"}));
  EXPECT_EQ(uri->Value("x"), "a b");
  EXPECT_FALSE(uri->Value("bad").has_value()) << "a pair with a broken escape is dropped";
  EXPECT_EQ(uri->String(), "file:///d/app.db?_pragma=a%281%29&_pragma=c&mode=ro&x=a+b");
}

TEST(FileURITest, EscapedPathReadsBackTheSameFile) {
  std::string path = "/d/100% sure?#.db";
  Result<FileURI> uri = ParseFileURI("file://" + EscapeURIPath(path));
  PLUVO_ASSERT_OK(uri);
  EXPECT_EQ(uri->path, path);
  EXPECT_TRUE(uri->params.empty());
}

}  // namespace
}  // namespace pluvo::sqldb
