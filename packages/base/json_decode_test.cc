/*
 * Pins down how JSON text is read into declared records, scalars, raw text and generic values,
 * down to the exact wording of errors. Many tests walk a table of bodies with the expected text or
 * value and decode each into a fresh target, because decoding leaves absent fields as they were
 * and would carry values from one case to the next. Unmarshal does the bulk of the work;
 * UnmarshalPrefix and UnmarshalComplete come in where the length used or the text after the value
 * matters. The records declared first are shared between tests, so a changed field or key affects
 * several of them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "packages/base/json.h"
#include "packages/base/testing/status_matchers.h"

namespace pluvo::json {
namespace {

// Nested in Request, which gives error messages a dotted path such as server.port.
struct Server {
  std::string host;
  int32_t port = 0;
  static constexpr auto kJsonFields =
      std::make_tuple(Field("host", &Server::host), Field("port", &Server::port));
};

// Holds one field of each shape, a string, a record, a list, an optional, a map and a bool, so
// that type faults and null can be tried on each. The keys projectId and dryRun differ from the
// member names, and the key is what the input must use.
struct Request {
  std::string project_id;
  Server server;
  std::vector<std::string> tags;
  std::optional<int64_t> limit;
  std::map<std::string, int> counts;
  bool dry_run = false;
  static constexpr auto kJsonFields =
      std::make_tuple(Field("projectId", &Request::project_id), Field("server", &Request::server),
                      Field("tags", &Request::tags), Field("limit", &Request::limit),
                      Field("counts", &Request::counts), Field("dryRun", &Request::dry_run));
};

// Two declared keys that differ only in case.
struct TwoCases {
  std::string lower;
  std::string upper;
  // A key of one ASCII letter that also has a non-ASCII character folding to it, needed by the
  // case-folding test.
  std::string k;
  static constexpr auto kJsonFields = std::make_tuple(
      Field("id", &TwoCases::lower), Field("ID", &TwoCases::upper), Field("k", &TwoCases::k));
};

// Pairs the narrowest integers with the widest, signed and unsigned, and double with float, so
// both ends of each range can be tested.
struct Numbers {
  int8_t i8 = 0;
  uint8_t u8 = 0;
  int64_t i64 = 0;
  uint64_t u64 = 0;
  double f64 = 0;
  float f32 = 0;
  static constexpr auto kJsonFields = std::make_tuple(
      Field("i8", &Numbers::i8), Field("u8", &Numbers::u8), Field("i64", &Numbers::i64),
      Field("u64", &Numbers::u64), Field("f64", &Numbers::f64), Field("f32", &Numbers::f32));
};

// Three members with reading rules of their own: Raw keeps the text of the value, Value builds a
// generic tree, and Time parses a string.
struct Holder {
  Raw data;
  Value any;
  Time at;
  static constexpr auto kJsonFields = std::make_tuple(
      Field("data", &Holder::data), Field("any", &Holder::any), Field("at", &Holder::at));
};

// Success becomes "<nil>", so a case that wrongly succeeds shows up as an ordinary text mismatch.
std::string ErrorText(const Error& err) { return err ? err.Message() : std::string("<nil>"); }

TEST(JsonDecodeTest, RefusesUndeclaredKeys) {
  struct Case {
    std::string body;
    std::string want;
  };
  // An unknown key is named without its path: tls inside server is reported as "tls". A quote
  // within the key is escaped in the message. The last case shows that matching forgives letter
  // case but not an underscore, even though project_id is the member's own name.
  const Case cases[] = {
      {R"({"projectId":"p","name":"x"})", R"(json: unknown field "name")"},
      {R"({"server":{"host":"h","tls":true}})", R"(json: unknown field "tls")"},
      {R"({"projectId\"":1})", R"(json: unknown field "projectId\"")"},
      {R"({"project_id":"p"})", R"(json: unknown field "project_id")"},
  };
  for (const Case& c : cases) {
    Request r;
    EXPECT_EQ(ErrorText(Unmarshal(c.body, &r)), c.want) << c.body;
  }

  Request lenient;
  DecodeOptions options;
  options.allow_unknown_fields = true;
  // The skipped value has a closing brace inside a string, so skipping must respect quotes and not
  // just count brackets. The projectId after it proves that reading resumes at the right place.
  ASSERT_TRUE(
      Unmarshal(R"({"name":{"deep":[1,{"x":"}"}]},"projectId":"p"})", &lenient, options).ok());
  EXPECT_EQ(lenient.project_id, "p");
}

TEST(JsonDecodeTest, MatchesKeysWithoutRegardToCase) {
  const char* bodies[] = {R"({"ProjectID":"p"})", R"({"PROJECTID":"p"})", R"({"projectid":"p"})"};
  for (const char* body : bodies) {
    Request r;
    PLUVO_ASSERT_OK(Unmarshal(body, &r)) << body;
    EXPECT_EQ(r.project_id, "p") << body;
  }

  // U+212A KELVIN SIGN folds to k.
  TwoCases kelvin;
  // The three bytes are one character in UTF-8, so a key can match a declared one of a different
  // byte length.
  PLUVO_ASSERT_OK(Unmarshal("{\"\xe2\x84\xaa\":\"v\"}", &kelvin));
  EXPECT_EQ(kelvin.k, "v");
}

TEST(JsonDecodeTest, PrefersTheExactKey) {
  TwoCases v;
  // ID comes first in the body while id is declared first and folds equal to it. The value still
  // lands in upper, so exact matches have to be tried on all fields before folding.
  ASSERT_TRUE(Unmarshal(R"({"ID":"upper","id":"lower"})", &v).ok());
  EXPECT_EQ(v.lower, "lower");
  EXPECT_EQ(v.upper, "upper");

  // Without an exact match the first declared key that folds equal takes it.
  TwoCases folded;
  ASSERT_TRUE(Unmarshal(R"({"Id":"x"})", &folded).ok());
  EXPECT_EQ(folded.lower, "x");
  EXPECT_EQ(folded.upper, "");
}

TEST(JsonDecodeTest, DescribesTypeMismatches) {
  struct Case {
    std::string body;
    std::string want;
  };
  // The field is given as a path from the outermost record, and a fault at the top says "value"
  // instead. A bad list element is reported under the list's own name but with the element's type:
  // the 1 in tags is refused as type string. An optional reports the type it wraps.
  const Case cases[] = {
      {R"({"server":{"port":"80"}})",
       R"(json: cannot unmarshal string into field "server.port" of type number)"},
      {R"({"projectId":7})",
       R"(json: cannot unmarshal number into field "projectId" of type string)"},
      {R"({"dryRun":"yes"})", R"(json: cannot unmarshal string into field "dryRun" of type bool)"},
      {R"({"tags":{"a":1}})", R"(json: cannot unmarshal object into field "tags" of type array)"},
      {R"({"tags":["a",1]})", R"(json: cannot unmarshal number into field "tags" of type string)"},
      {R"({"counts":[]})", R"(json: cannot unmarshal array into field "counts" of type object)"},
      {R"({"server":true})", R"(json: cannot unmarshal bool into field "server" of type object)"},
      {R"({"limit":"1"})", R"(json: cannot unmarshal string into field "limit" of type number)"},
      {R"([1])", R"(json: cannot unmarshal array into value of type object)"},
      {R"("text")", R"(json: cannot unmarshal string into value of type object)"},
  };
  for (const Case& c : cases) {
    Request r;
    Error err = Unmarshal(c.body, &r);
    EXPECT_EQ(ErrorText(err), c.want) << c.body;
    // The error must also be found by its class, so that callers need not compare text.
    EXPECT_NE(As<TypeError>(err), nullptr) << c.body;
  }
}

TEST(JsonDecodeTest, RefusesNumbersTheFieldCannotHold) {
  struct Case {
    std::string body;
    std::string want;
  };
  // Here the token is a number but does not fit, so the message quotes it and names the exact
  // type, int8 and not just number. The int8 range is -128 to 127, which makes 128 and -129 the
  // nearest refused values. 1e2 equals 100 but is refused, as an integer field takes neither
  // fraction nor exponent. 1e39 is too large for a float, though a double could hold it.
  const Case cases[] = {
      {R"({"i8":128})", R"(json: cannot unmarshal number 128 into field "i8" of type int8)"},
      {R"({"i8":-129})", R"(json: cannot unmarshal number -129 into field "i8" of type int8)"},
      {R"({"u8":-1})", R"(json: cannot unmarshal number -1 into field "u8" of type uint8)"},
      {R"({"i64":1.5})", R"(json: cannot unmarshal number 1.5 into field "i64" of type int64)"},
      {R"({"i64":1e2})", R"(json: cannot unmarshal number 1e2 into field "i64" of type int64)"},
      {R"({"i64":9223372036854775808})",
       R"(json: cannot unmarshal number 9223372036854775808 into field "i64" of type int64)"},
      {R"({"u64":18446744073709551616})",
       R"(json: cannot unmarshal number 18446744073709551616 into field "u64" of type uint64)"},
      {R"({"f64":1e400})",
       R"(json: cannot unmarshal number 1e400 into field "f64" of type float64)"},
      {R"({"f32":1e39})", R"(json: cannot unmarshal number 1e39 into field "f32" of type float32)"},
  };
  for (const Case& c : cases) {
    Numbers n;
    EXPECT_EQ(ErrorText(Unmarshal(c.body, &n)), c.want) << c.body;
  }

  Numbers n;
  // The outermost accepted values, next to the refused ones above. Too small a float is not an
  // error as too large a one is: 1e-400 reads as zero while 1e400 fails.
  ASSERT_TRUE(Unmarshal(R"({"i8":-128,"u8":255,"i64":-9223372036854775808,)"
                        R"("u64":18446744073709551615,"f64":1e-400,"f32":0.1})",
                        &n)
                  .ok());
  EXPECT_EQ(n.i8, -128);
  EXPECT_EQ(n.u8, 255);
  EXPECT_EQ(n.i64, INT64_MIN);
  EXPECT_EQ(n.u64, UINT64_MAX);
  EXPECT_EQ(n.f64, 0.0);  // below the smallest double: zero, as the standard readers do
  EXPECT_EQ(n.f32, 0.1f);
}

TEST(JsonDecodeTest, KeepsTheFirstFaultAndReadsOn) {
  Request r;
  // The body has two faults, a number for projectId and the undeclared key name. The first is
  // reported, and dryRun after both is still stored, so a target may be partly filled when an
  // error comes back.
  Error err = Unmarshal(R"({"projectId":1,"name":2,"dryRun":true})", &r);
  EXPECT_EQ(ErrorText(err),
            R"(json: cannot unmarshal number into field "projectId" of type string)");
  EXPECT_TRUE(r.dry_run);

  // A syntax fault anywhere in the value wins over an earlier type fault.
  Request broken;
  // UnmarshalPrefix scans the whole value for syntax before it decodes anything, so the type fault
  // is never reached.
  EXPECT_EQ(ErrorText(Unmarshal(R"({"projectId":1,"tags":[1,]})", &broken)),
            "invalid character ']' looking for beginning of value");
}

TEST(JsonDecodeTest, DescribesSyntaxFaults) {
  struct Case {
    std::string body;
    std::string want;
  };
  // Blank input gives EOF, while input that stops inside a value gives the unexpected end. In
  // "[01]" the 0 is already a complete number, so the 1 is reported as following an element. The
  // byte order mark is refused at its first byte, 0xEF, which the message shows as the character
  // ï.
  const Case cases[] = {
      {"", "EOF"},
      {" \n\t ", "EOF"},
      {"{", "unexpected end of JSON input"},
      {R"({"projectId":"p)", "unexpected end of JSON input"},
      {R"({"projectId":)", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"-", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"\xef\xbb\xbf{}", "invalid character 'ï' looking for beginning of value"},
      {R"({"a":})", "invalid character '}' looking for beginning of value"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {R"({1:2})", "invalid character '1' looking for beginning of object key string"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[01]", "invalid character '1' after array element"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {R"("\q")", "invalid character 'q' in string escape code"},
      {R"("\u12x4")", "invalid character 'x' in \\u hexadecimal character escape"},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"[1.x]", "invalid character 'x' after decimal point in numeric literal"},
      {"[1e+]", "invalid character ']' in exponent of numeric literal"},
      {"['a']", "invalid character '\\'' looking for beginning of value"},
  };
  for (const Case& c : cases) {
    // A Value takes any JSON type, so syntax is the one thing that can fail here.
    Value v;
    Error err = Unmarshal(c.body, &v);
    EXPECT_EQ(ErrorText(err), c.want) << c.body;
  }

  Value v;
  // Both ends of input are matched by identity, which lets a caller tell nothing at all from a
  // value cut short.
  EXPECT_TRUE(Is(Unmarshal("  ", &v), kErrEOF));
  EXPECT_TRUE(Is(Unmarshal("[", &v), kErrUnexpectedEnd));
  Error err = Unmarshal(R"({"a" 1})", &v);
  ASSERT_NE(As<SyntaxError>(err), nullptr);
  // Offsets count bytes from 0: the brace is 0, the key with its quotes 1 to 3, the space 4 and
  // the 1 is 5.
  EXPECT_EQ(As<SyntaxError>(err)->offset, 5u);
}

// Strings are checked several bytes at a time: a control byte, a bad escape or the end of
// the input is found at its very offset wherever it falls, after plain text or text in
// another script, and a closing quote at any offset ends the string there.
TEST(JsonDecodeTest, FindsStringFaultsAtEveryOffset) {
  struct Fault {
    std::string after;  // what follows the text inside the quotes
    std::string want;   // "" for no fault
    size_t at;          // the offset of the fault past the text
  };
  const Fault faults[] = {
      {"\x01rest\"", "invalid character '\\x01' in string literal", 0},
      {"\x1frest\"", "invalid character '\\x1f' in string literal", 0},
      {"\nrest\"", "invalid character '\\n' in string literal", 0},
      {"\\qrest\"", "invalid character 'q' in string escape code", 1},
      {"\\u12x4\"", "invalid character 'x' in \\u hexadecimal character escape", 4},
      {"", "unexpected end of JSON input", 0},
      {"\\", "unexpected end of JSON input", 0},
      {"\\\"\\\\\" ", "", 0},
      {"\x7f\xff\"", "", 0},
  };
  // The units are one byte, three bytes, and the lowest and highest printable ASCII characters.
  // With up to 19 repeats the three-byte unit gives lengths 0, 3, 6 and so on to 57, which cover
  // every remainder modulo 8.
  for (const std::string unit : {"x", "中", " ~"}) {
    for (size_t k = 0; k < 20; ++k) {
      std::string text;
      for (size_t i = 0; i < k; ++i) text += unit;
      for (const Fault& f : faults) {
        const std::string body = "\"" + text + f.after;
        Value v;
        Error err = Unmarshal(body, &v);
        const std::string where = unit + " x" + std::to_string(k) + ": " + f.after;
        if (f.want.empty()) {
          EXPECT_FALSE(err) << where << ": " << ErrorText(err);
          continue;
        }
        EXPECT_EQ(ErrorText(err), f.want) << where;
        // The offset is compared just when the error carries one as a SyntaxError.
        if (const SyntaxError* at = As<SyntaxError>(err)) {
          // The 1 is the opening quote. With three x before \q the fault is at 1 + 3 + 1 = 5.
          EXPECT_EQ(at->offset, 1 + text.size() + f.at) << where;
        }
      }
    }
  }
}

TEST(JsonDecodeTest, PlainDecodeTakesTheFirstValueAndCompleteRefusesTheRest) {
  const std::string two = R"({"projectId":"a"}{"projectId":"b"})";
  Request plain;
  PLUVO_ASSERT_OK(Unmarshal(two, &plain));
  EXPECT_EQ(plain.project_id, "a");

  Request r;
  Result<size_t> used = UnmarshalPrefix(two, &r);
  PLUVO_ASSERT_OK(used);
  // The first object is 17 bytes: two braces, 11 for the quoted key, the colon and 3 for the
  // quoted a. The second object starts at that offset.
  EXPECT_EQ(*used, 17u);

  // The text after the value is not parsed: an unfinished object or a stray bracket gives the
  // trailing-data error, not a syntax error.
  const char* refused[] = {R"({"projectId":"a"}{"projectId":"b"})", R"({"projectId":"a"} x)",
                           R"({"projectId":"a"}])", R"({"projectId":"a"} {)"};
  for (const char* body : refused) {
    Request complete;
    // The value is decoded before the rest is checked, so the target may be filled although the
    // call fails.
    Error err = UnmarshalComplete(body, &complete);
    EXPECT_EQ(ErrorText(err), "invalid trailing JSON data") << body;
    EXPECT_TRUE(Is(err, kErrTrailingData));
    EXPECT_TRUE(err.Causes().empty());
  }

  // White space is accepted before the value as well as after it.
  const char* accepted[] = {R"({"projectId":"a"})", "{\"projectId\":\"a\"}\n",
                            " \t{\"projectId\":\"a\"} \r\n "};
  for (const char* body : accepted) {
    Request plain_one, complete_one;
    PLUVO_EXPECT_OK(Unmarshal(body, &plain_one)) << body;
    PLUVO_EXPECT_OK(UnmarshalComplete(body, &complete_one)) << body;
    EXPECT_EQ(complete_one.project_id, "a");
  }

  // A top-level number ends where the next character cannot continue it.
  int64_t n = 0;
  PLUVO_ASSERT_OK(Unmarshal("123abc", &n));
  EXPECT_EQ(n, 123);
  EXPECT_EQ(ErrorText(UnmarshalComplete("123abc", &n)), "invalid trailing JSON data");
  // With no value at all the decode fails first, so the result is EOF and not trailing data.
  EXPECT_EQ(ErrorText(UnmarshalComplete("", &n)), "EOF");
}

TEST(JsonDecodeTest, BoundsNesting) {
  // The outer object counts as one level, hence depth - 1 arrays: depth 3 gives {"any":[[]]}.
  // Depth must be at least 1, or the unsigned subtraction wraps.
  auto nested = [](size_t depth) {
    return R"({"any":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  Holder ok;
  PLUVO_ASSERT_OK(Unmarshal(nested(kMaxDepth), &ok));
  Holder deep;
  EXPECT_EQ(ErrorText(Unmarshal(nested(kMaxDepth + 1), &deep)), "exceeded max depth");

  // Far deeper input fails the same way instead of exhausting the stack.
  Value v;
  // None of these brackets is closed, so the limit has to be noticed on the way in; reading to the
  // end first would report an unexpected end.
  EXPECT_EQ(ErrorText(Unmarshal(std::string(1000000, '['), &v)), "exceeded max depth");
  std::string objects;
  // The loop includes kMaxDepth, so it opens one object more than the limit allows. The Raw target
  // shows that the bound holds where no tree is built.
  for (size_t i = 0; i <= kMaxDepth; ++i) objects += R"({"a":)";
  Raw raw;
  EXPECT_EQ(ErrorText(Unmarshal(objects, &raw)), "exceeded max depth");
}

TEST(JsonDecodeTest, RepeatedKeysKeepTheLastValue) {
  Request r;
  // ProjectId folds to projectId and so counts as a repeat, which makes "c" the last value. The
  // second tags list replaces the first, while the second counts object is merged: a stays 1 and b
  // goes from 2 to 3 to 4.
  ASSERT_TRUE(Unmarshal(R"({"projectId":"a","tags":["x","y"],"counts":{"a":1,"b":2},)"
                        R"("projectId":"b","ProjectId":"c","tags":["z"],"counts":{"b":3,"b":4}})",
                        &r)
                  .ok());
  EXPECT_EQ(r.project_id, "c");
  EXPECT_EQ(r.tags, std::vector<std::string>{"z"});
  // Objects read into a map join it, as into a record.
  EXPECT_EQ(r.counts, (std::map<std::string, int>{{"a", 1}, {"b", 4}}));
}

TEST(JsonDecodeTest, NullEmptiesWhatCanBeAbsentAndLeavesTheRest) {
  Request r;
  // The fields are filled beforehand, so that a null that clears can be told from one that leaves
  // the field alone.
  r.project_id = "keep";
  r.server.port = 8080;
  r.tags = {"x"};
  r.limit = 5;
  r.counts = {{"a", 1}};
  ASSERT_TRUE(
      Unmarshal(R"({"projectId":null,"server":null,"tags":null,"limit":null,"counts":null})", &r)
          .ok());
  // A string and a record have no absent state and keep their contents. The list, the optional and
  // the map below become empty.
  EXPECT_EQ(r.project_id, "keep");
  EXPECT_EQ(r.server.port, 8080);
  EXPECT_TRUE(r.tags.empty());
  EXPECT_FALSE(r.limit.has_value());
  EXPECT_TRUE(r.counts.empty());

  // The null body is the empty record, in every decoder.
  Request fresh;
  PLUVO_EXPECT_OK(Unmarshal("null", &fresh));
  PLUVO_EXPECT_OK(UnmarshalComplete("null\n", &fresh));
  EXPECT_EQ(fresh.project_id, "");
}

TEST(JsonDecodeTest, DecodesTextEscapesAndInvalidBytes) {
  struct Case {
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u00e9\u4e2d")", "é中"},
      {R"("\ud83d\ude00")", "😀"},
      {R"("\ud83d")", "\xef\xbf\xbd"},    // a lone high surrogate
      {R"("\ude00x")", "\xef\xbf\xbdx"},  // a lone low surrogate
      {R"("\ud83d\u0041")",
       "\xef\xbf\xbd"
       "A"},  // a high surrogate without its pair
      {"\"a\xff\"", "a\xef\xbf\xbd"},
      {"\"\xe4\xb8\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"中文\"", "中文"},
      // Runs of several scripts broken by a bad byte, an escape and a raw emoji.
      {"\"é中文\xff夜市\\n😀x\"", "é中文\xef\xbf\xbd夜市\n😀x"},
      {"\"中\xed\xa0\x80文\"", "中\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd文"},  // an encoded surrogate
      {"\"\xc0\xaf中\"", "\xef\xbf\xbd\xef\xbf\xbd中"},                      // an overlong form
      {"\"文\xe4\xb8\"", "文\xef\xbf\xbd\xef\xbf\xbd"},  // a rune cut at the end
  };
  for (const Case& c : cases) {
    std::string s;
    PLUVO_ASSERT_OK(Unmarshal(c.body, &s)) << c.body;
    EXPECT_EQ(s, c.want) << c.body;
  }
}

// Long texts read in runs: plain bytes a word at a time and escapes gathered before they
// are appended. Every run length and every place of a quote, an escape or a bad byte
// must read as one character at a time would.
TEST(JsonDecodeTest, ReadsLongRunsAsCharacterByCharacter) {
  struct Piece {
    std::string json;  // as written inside the quotes
    std::string want;  // as read
  };
  // The order matters: the mixed run below picks entries 1 to 8 by index, which are the
  // well-formed escapes. Insert new pieces at the end, or adjust that index.
  const Piece pieces[] = {
      {"a", "a"},
      {R"(\")", "\""},
      {R"(\\)", "\\"},
      {R"(\n)", "\n"},
      {R"(\u591c)", "夜"},
      {R"(\u00e9)", "é"},
      {R"(\u4E2d)", "中"},
      {R"(\u0041)", "A"},
      {R"(\ud83d\ude00)", "😀"},
      {R"(\ud83d)", "\xef\xbf\xbd"},
      {"中", "中"},
      {"\xff", "\xef\xbf\xbd"},
  };
  // A piece repeated n times after k plain bytes, around the word and buffer sizes.
  for (const Piece& piece : pieces) {
    // The plain prefix shifts where the first piece starts, to just before, on and just after
    // multiples of 8.
    for (size_t k : {0, 1, 7, 8, 9, 15, 16, 17}) {
      // The counts sit around powers of two in bytes as well as in pieces: 85 three-byte
      // characters make 255 bytes and 86 make 258, on either side of 256.
      for (size_t n : {1, 2, 63, 64, 65, 85, 86, 127, 128, 129, 300}) {
        std::string body = "\"" + std::string(k, 'x');
        std::string want(k, 'x');
        for (size_t i = 0; i < n; ++i) {
          body += piece.json;
          want += piece.want;
        }
        // Plain text after the last piece shows that nothing gathered is lost or put out of order
        // when the run ends.
        body += "tail\"";
        want += "tail";
        std::string got;
        PLUVO_ASSERT_OK(Unmarshal(body, &got)) << piece.json << " k=" << k << " n=" << n;
        ASSERT_EQ(got, want) << piece.json << " k=" << k << " n=" << n;
      }
    }
  }
  // Escapes of every kind mixed in one long run, across the buffer's edge at each offset.
  for (size_t k = 0; k < 12; ++k) {
    std::string body = "\"" + std::string(k, 'y');
    std::string want(k, 'y');
    for (int i = 0; i < 100; ++i) {
      // Cycles through eight escapes that decode to one, two, three or four bytes, so the output
      // grows by uneven steps.
      const Piece& piece = pieces[1 + i % 8];
      body += piece.json;
      want += piece.want;
    }
    body += "\"";
    std::string got;
    PLUVO_ASSERT_OK(Unmarshal(body, &got)) << k;
    EXPECT_EQ(got, want) << k;
  }
}

TEST(JsonDecodeTest, ReadsTimes) {
  struct Case {
    std::string body;
    bool ok;
    Time want;
  };
  // An empty string, the first instant of year 1 and null all read as the zero Time. The +08:00
  // case is 10:00 UTC, so it equals the case before it less the half second. A number is refused
  // even though it could be taken for a timestamp.
  const Case cases[] = {
      {R"({"at":""})", true, Time()},
      {R"({"at":"0001-01-01T00:00:00Z"})", true, Time()},
      {R"({"at":null})", true, Time()},
      {R"({"at":"2026-12-21T10:00:00.5Z"})", true, Time::FromUnixNano(1797847200500000000)},
      {R"({"at":"2026-12-21T18:00:00+08:00"})", true, Time::FromUnix(1797847200)},
      {R"({"at":"yesterday"})", false, Time()},
      {R"({"at":"0500-01-01T00:00:00Z"})", false, Time()},  // beyond what a Time holds
      {R"({"at":12})", false, Time()},
  };
  for (const Case& c : cases) {
    Holder h;
    Error err = Unmarshal(c.body, &h);
    EXPECT_EQ(err.ok(), c.ok) << c.body << ": " << ErrorText(err);
    if (c.ok) {
      EXPECT_EQ(h.at, c.want) << c.body;
    }
  }
  Holder h;
  // Here the JSON type is right and the content is not, so the message quotes the string.
  EXPECT_EQ(ErrorText(Unmarshal(R"({"at":"yesterday"})", &h)),
            R"(json: cannot unmarshal string "yesterday" into field "at" of type time)");
}

TEST(JsonDecodeTest, KeepsRawBytesAndGenericValues) {
  Holder h;
  // The blanks around the data value are dropped and those inside it are kept. The "]" in a string
  // must not end the array.
  ASSERT_TRUE(
      Unmarshal(R"({"data": {"b": 1,  "a":[2, "]"]} , "any":{"z":1,"a":[true,null,1.5]}})", &h)
          .ok());
  EXPECT_EQ(h.data.text(), R"({"b": 1,  "a":[2, "]"]})");
  // ordered_json keeps keys in read order, which the check on z depends on; a sorted object would
  // begin with a.
  EXPECT_EQ(h.any.get(), nlohmann::ordered_json::parse(R"({"z":1,"a":[true,null,1.5]})"));
  EXPECT_EQ(h.any.get().begin().key(), "z");  // read order kept

  Holder nulls;
  ASSERT_TRUE(Unmarshal(R"({"data":null,"any":null})", &nulls).ok());
  // Raw stores null as its four letters, unlike the list, optional and map fields, which null
  // empties.
  EXPECT_EQ(nulls.data.text(), "null");
  EXPECT_TRUE(nulls.any.is_null());
}

TEST(JsonDecodeTest, RoundTripsRecords) {
  Request in;
  in.project_id = "p-1 <&>";
  in.server = {"127.0.0.1", 8080};
  in.tags = {"a", "\xe2\x80\xa8"};
  in.limit = -3;
  in.counts = {{"z", 1}, {"a", 2}};
  in.dry_run = true;
  std::string bytes = Marshal(in);
  Request out;
  PLUVO_ASSERT_OK(UnmarshalComplete(bytes, &out)) << bytes;
  // Comparing the encoded bytes covers all the fields at once, counts and dry_run included. It
  // works because map keys are written in sorted order, so the order in which counts was filled
  // has no effect.
  EXPECT_EQ(Marshal(out), bytes);
  EXPECT_EQ(out.server.port, 8080);
  EXPECT_EQ(out.tags, in.tags);
  EXPECT_EQ(out.limit, in.limit);
}

}  // namespace
}  // namespace pluvo::json
