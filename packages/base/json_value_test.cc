/*
 * Checks generic values mainly by parsing text and writing it again, which exercises the reader,
 * the tree and the writer together. The rest covers parse errors, the nesting limit and the copy
 * and null rules of Value.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "packages/base/json.h"
#include "packages/base/testing/status_matchers.h"

namespace pluvo::json {
namespace {

// A failure is recorded here and yields an empty string, so a table loop can go on to its next
// case.
std::string Rewrite(std::string_view text, unsigned flags = 0) {
  Result<Value> v = Parse(text);
  PLUVO_EXPECT_OK(v) << text << ": " << v.error().Message();
  if (!v.ok()) return "";
  Result<std::string> out = MarshalChecked(*v, flags);
  PLUVO_EXPECT_OK(out) << text;
  return out.ok() ? *out : "";
}

TEST(JsonValueTest, ParsesAndRewritesCompactly) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {R"( {"b" : [1, 2.50, -0.0e0, true, null], "a" : "x<y"} )",
       R"({"b":[1,2.5,-0,true,null],"a":"x\u003cy"})"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551615", "18446744073709551615"},  // integers stay exact
      {"18446744073709551616", "18446744073709552000"},  // beyond 64 bits: a float
      {"1.0", "1"},
      {"1E2", "100"},
      {"1e-7", "1e-7"},
      {"[]", "[]"},
      {"{}", "{}"},
      {R"("\u2028")", R"("\u2028")"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Rewrite(c.in), c.want) << c.in;
  }
}

// The object inside the array must be sorted too, which shows that the flag travels through
// arrays.
TEST(JsonValueTest, SortsKeysOnlyWhenAsked) {
  const std::string in = R"({"z":{"y":1,"b":2},"a":[{"d":1,"c":2}]})";
  EXPECT_EQ(Rewrite(in), in);
  EXPECT_EQ(Rewrite(in, kSortKeys), R"({"a":[{"c":2,"d":1}],"z":{"b":2,"y":1}})");
}

TEST(JsonValueTest, ParseTakesExactlyOneValue) {
  EXPECT_TRUE(Is(Parse("").error(), kErrEOF));
  EXPECT_EQ(Parse("{} {}").error().Message(), "invalid trailing JSON data");
  EXPECT_EQ(Parse("[1,2").error().Message(), "unexpected end of JSON input");
  // The text is valid JSON, but the number exceeds the range of a double, so the error is about
  // the type and not the syntax.
  EXPECT_EQ(Parse("1e400").error().Message(),
            "json: cannot unmarshal number 1e400 into value of type float64");
  PLUVO_EXPECT_OK(Parse("null"));
  EXPECT_TRUE(Parse("null")->is_null());
}

TEST(JsonValueTest, HandlesTheDeepestAllowedNesting) {
  // One bracket per level reaches the limit exactly. Writing, copying and comparing must cope with
  // that depth as well as parsing.
  std::string deep = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  Result<Value> v = Parse(deep);
  PLUVO_ASSERT_OK(v);
  Result<std::string> out = MarshalChecked(*v);
  PLUVO_ASSERT_OK(out);
  EXPECT_EQ(*out, deep);
  Value copy = *v;
  EXPECT_EQ(copy, *v);
}

TEST(JsonValueTest, CopiesAndComparesByContent) {
  Value a(nlohmann::ordered_json{{"k", 1}});
  Value b = a;
  // Changing the copy must leave the source at 1, which proves that the tree itself was copied and
  // not just the pointer.
  b.mutable_get()["k"] = 2;
  EXPECT_EQ(a.get()["k"], 1);
  EXPECT_FALSE(a == b);
  Value empty;
  EXPECT_TRUE(empty.is_null());
  // A value without a tree equals one whose tree holds null.
  EXPECT_EQ(empty, Value(nlohmann::ordered_json(nullptr)));
  empty.mutable_get() = "x";
  EXPECT_EQ(Marshal(std::string("x")), *MarshalChecked(empty));
}

}  // namespace
}  // namespace pluvo::json
