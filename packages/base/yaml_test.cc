/*
 * Runs YAML texts through the reader and compares the resulting trees, errors and refusal payloads
 * with expected ones, then does the same for the typed decoders. Where a rule has many forms, a
 * table of cases is walked in a loop and each failure names its row. Trees that must parse come
 * through the two helpers below, while tests of failures call the reader directly because they
 * need its error. Tests share no state, and most messages are pinned word for word, so rewording
 * an error in the reader means changing its rows here.
 */
#include "packages/base/yaml.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>

#include "packages/base/testing/status_matchers.h"

namespace pluvo::yaml {
namespace {

// A failed parse is recorded as a test failure and answered with a null Node, so the caller goes
// on with a tree that has no entries; callers that index entries therefore assert the size first.
Node ParseOK(const std::string& text) {
  auto root = Parse(text);
  PLUVO_EXPECT_OK(root) << text << ": " << root.error().Message();
  return root.ok() ? *root : Node{};
}

// The value of key "v" in a one-line document.
Node ValueOf(const std::string& scalar) {
  // The scalar lands in value position, so an empty one gives "v: " and a key without a value,
  // which resolves to null.
  Node root = ParseOK("v: " + scalar + "\n");
  const Node* v = root.Find("v");
  EXPECT_NE(v, nullptr) << scalar;
  // Returned by value because v points into root, which is destroyed on return.
  return v ? *v : Node{};
}

TEST(YAMLParseTest, CoreSchemaResolvesPlainScalarsAndKeepsQuotedOnesText) {
  struct Case {
    const char* scalar;
    NodeKind kind;
    const char* text_or_value;  // the text for strings, the printed value otherwise
  };
  // Near misses sit beside the accepted forms. "017" is decimal 17, while "0o17" is 1*8+7 = 15 and
  // "0x1F" is 16+15 = 31. A sign is accepted on decimal integers but turns "-0x10" into a string,
  // and YAML 1.1 forms such as yes, on, 1_000 and 0b101 stay strings too.
  const Case cases[] = {
      {"~", NodeKind::kNull, ""},
      {"null", NodeKind::kNull, ""},
      {"NULL", NodeKind::kNull, ""},
      {"", NodeKind::kNull, ""},
      {"nUll", NodeKind::kString, "nUll"},
      {"true", NodeKind::kBool, "1"},
      {"True", NodeKind::kBool, "1"},
      {"FALSE", NodeKind::kBool, "0"},
      {"tRue", NodeKind::kString, "tRue"},
      {"yes", NodeKind::kString, "yes"},
      {"on", NodeKind::kString, "on"},
      {"42", NodeKind::kInt, "42"},
      {"-42", NodeKind::kInt, "-42"},
      {"+7", NodeKind::kInt, "7"},
      {"017", NodeKind::kInt, "17"},
      {"0x1F", NodeKind::kInt, "31"},
      {"0o17", NodeKind::kInt, "15"},
      {"9223372036854775807", NodeKind::kInt, "9223372036854775807"},
      {"-9223372036854775808", NodeKind::kInt, "-9223372036854775808"},
      {"1_000", NodeKind::kString, "1_000"},
      {"0x", NodeKind::kString, "0x"},
      {"0b101", NodeKind::kString, "0b101"},
      {"-0x10", NodeKind::kString, "-0x10"},
      {"3.5", NodeKind::kFloat, "3.5"},
      {".5", NodeKind::kFloat, "0.5"},
      {"1.", NodeKind::kFloat, "1.0"},
      {"-1e3", NodeKind::kFloat, "-1000.0"},
      {"1.2.3", NodeKind::kString, "1.2.3"},
      {"1e", NodeKind::kString, "1e"},
      {"\"9000\"", NodeKind::kString, "9000"},
      {"'true'", NodeKind::kString, "true"},
      {"\"~\"", NodeKind::kString, "~"},
      {"!!str 5", NodeKind::kString, "5"},
      {"!!int 0x10", NodeKind::kInt, "16"},
      {"!!float 2", NodeKind::kFloat, "2.0"},
      {"hello world", NodeKind::kString, "hello world"},
      {"\"line\\nbreak\"", NodeKind::kString, "line\nbreak"},
  };
  for (const Case& c : cases) {
    Node v = ValueOf(c.scalar);
    EXPECT_EQ(v.kind, c.kind) << c.scalar;
    // Chosen by the expected kind, so a row resolved to the wrong kind may report a second failure
    // from a field still at its default.
    switch (c.kind) {
      case NodeKind::kString:
        EXPECT_EQ(v.text, c.text_or_value) << c.scalar;
        break;
      case NodeKind::kBool:
        // The std::string makes this a comparison of contents; two const char* operands would be
        // compared by address.
        EXPECT_EQ(v.bool_value ? "1" : "0", std::string(c.text_or_value)) << c.scalar;
        break;
      case NodeKind::kInt:
        // A literal out of range is still of kind kInt, so the kind check above would not notice
        // the overflow.
        EXPECT_FALSE(v.int_overflow) << c.scalar;
        EXPECT_EQ(std::to_string(v.int_value), c.text_or_value) << c.scalar;
        break;
      case NodeKind::kFloat:
        // The JSON dump gives a short, stable spelling that keeps a fraction on whole numbers:
        // "-1e3" prints as -1000.0 and "!!float 2" as 2.0.
        EXPECT_EQ(nlohmann::json(v.float_value).dump(), c.text_or_value) << c.scalar;
        break;
      // Null rows end here, as they have no value to compare beyond the kind.
      default:
        break;
    }
  }
}

TEST(YAMLParseTest, SpecialFloatsAndIntegerOverflow) {
  EXPECT_TRUE(std::isinf(ValueOf(".inf").float_value));
  EXPECT_LT(ValueOf("-.Inf").float_value, 0);
  EXPECT_TRUE(std::isnan(ValueOf(".NaN").float_value));
  // This is 2^63, one above the largest signed 64-bit value.
  Node big = ValueOf("9223372036854775808");
  EXPECT_EQ(big.kind, NodeKind::kInt);
  EXPECT_TRUE(big.int_overflow);
  // The value still fits an unsigned 64-bit number, so every digit survives.
  EXPECT_EQ(ToJSON(big).dump(), "9223372036854775808");
  // One below the signed minimum fits neither 64-bit integer type, so the number becomes a double
  // and is compared with a tolerance for rounding.
  EXPECT_DOUBLE_EQ(ToJSON(ValueOf("-9223372036854775809")).get<double>(), -9223372036854775809.0);
  // The literal is 2^65 - 1, too wide for 64 bits, which takes the same path to a double from
  // hexadecimal.
  EXPECT_DOUBLE_EQ(ToJSON(ValueOf("0x1FFFFFFFFFFFFFFFF")).get<double>(), 36893488147419103231.0);
}

TEST(YAMLParseTest, EmptyInputIsANullDocument) {
  for (const char* text : {"", "   \n", "# only a comment\n"}) {
    auto root = Parse(text);
    PLUVO_ASSERT_OK(root);
    EXPECT_EQ(root->kind, NodeKind::kNull);
  }
}

TEST(YAMLParseTest, StructureLinesAndOrder) {
  Node root = ParseOK(
      "zeta: 1\n"
      "alpha:\n"
      "  - a\n"
      "  - {x: 1, y: [true, ~]}\n"
      "\"<<\": quoted merge key is an ordinary key\n");
  ASSERT_EQ(root.kind, NodeKind::kMapping);
  ASSERT_EQ(root.entries.size(), 3u);
  EXPECT_EQ(root.entries[0].key, "zeta");
  EXPECT_EQ(root.entries[1].key, "alpha");
  EXPECT_EQ(root.entries[1].line, 2);
  const Node& alpha = root.entries[1].value;
  ASSERT_EQ(alpha.kind, NodeKind::kSequence);
  EXPECT_EQ(alpha.items[0].line, 3);
  // Comparing the dumped text checks nesting, typing and document order at once: zeta stays ahead
  // of alpha, which a key-sorting JSON object would reverse.
  EXPECT_EQ(ToJSON(root).dump(),
            R"({"zeta":1,"alpha":["a",{"x":1,"y":[true,null]}],"<<":"quoted merge key is an )"
            R"(ordinary key"})");
}

TEST(YAMLParseTest, RefusesWhatTheReaderDoesNotSupport) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;                 // nullptr: any failure
    // An empty kind is a check too: the error must then carry no Refusal, as with plain syntax
    // errors.
    std::optional<RefusalKind> kind;  // the payload of the reader's own refusals
    const char* key = "";
  };
  // Neighbouring rows mark the borders between kinds. An alias whose anchor exists is a Refusal,
  // but one without an anchor is an ordinary error. A broken second document counts as
  // kExtraDocument rather than as a syntax error.
  const Case cases[] = {
      {"anchor", "a: &x 1\n", "yaml: line 1: anchors and aliases are not supported",
       RefusalKind::kAnchorOrAlias},
      {"alias to an anchor", "a: &x 1\nb: *x\n", "anchors and aliases are not supported",
       RefusalKind::kAnchorOrAlias},
      {"alias without anchor", "a: 1\nb: *x\n", nullptr, std::nullopt},
      {"anchor on a mapping", "base: &b\n  k: 1\n", "anchors and aliases are not supported",
       RefusalKind::kAnchorOrAlias},
      {"merge key", "a:\n  <<: {k: 1}\n", "yaml: line 2: merge keys are not supported",
       RefusalKind::kMergeKey},
      {"duplicate key", "a: 1\nb: 2\na: 3\n",
       "yaml: line 3: mapping key \"a\" already defined at line 1", RefusalKind::kDuplicateKey,
       "a"},
      {"duplicate nested key", "m:\n  k: 1\n  k: 2\n",
       "yaml: line 3: mapping key \"k\" already defined at line 2", RefusalKind::kDuplicateKey,
       "k"},
      {"sequence as key", "? [1]\n: 2\n", "yaml: line 1: mapping keys must be scalars",
       RefusalKind::kNonScalarKey},
      {"second document", "a: 1\n---\nb: 2\n", "yaml: line 2: expected a single document",
       RefusalKind::kExtraDocument},
      {"fault after the first document", "a: 1\n---\n[\n", nullptr, RefusalKind::kExtraDocument},
      {"unknown tag", "a: !secret x\n", "yaml: line 1: unsupported tag !secret",
       RefusalKind::kScalarTag},
      {"binary tag", "a: !!binary aGk=\n", "unsupported tag !!binary", RefusalKind::kScalarTag},
      {"set tag on a mapping", "a: !!set {x: null}\n", "unsupported tag",
       RefusalKind::kCollectionTag},
      {"bad explicit int", "a: !!int abc\n", "yaml: line 1: cannot decode !!str `abc` as a !!int",
       std::nullopt},
      {"syntax", "a: b: c\n", "yaml: line 1: illegal map value", std::nullopt},
  };
  for (const Case& c : cases) {
    auto root = Parse(c.text);
    ASSERT_FALSE(root.ok()) << c.name;
    if (c.want != nullptr) {
      // A substring match, so a row may leave out the "yaml: line N:" prefix.
      EXPECT_NE(root.error().Message().find(c.want), std::string::npos)
          << c.name << ": " << root.error().Message();
    }
    const Refusal* refusal = As<Refusal>(root.error());
    // Both sides must agree on whether there is a payload; being an ASSERT, it also guarantees
    // that c.kind holds a value when it is dereferenced below.
    ASSERT_EQ(refusal != nullptr, c.kind.has_value()) << c.name;
    if (refusal != nullptr) {
      EXPECT_EQ(refusal->kind, *c.kind) << c.name;
      EXPECT_EQ(refusal->key, c.key) << c.name;
    }
  }
}

TEST(YAMLParseTest, SyntaxScanSetsTheReaderRulesAside) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::optional<RefusalKind> kind;  // for a failure: the refusal, or none for a syntax error
  };
  // Three levels are just enough for the first row, whose "c: {<<: {k: 1}}" nests the root, the
  // outer braces and the inner braces. The row "[[[[1]]]]" opens a fourth and must end as kTooDeep
  // before the second document behind it is seen.
  Limits shallow;
  shallow.max_depth = 3;
  const Case cases[] = {
      {"anchor, alias, tag, duplicate and merge", "a: &x 1\nb: *x\nb: !t 2\nc: {<<: {k: 1}}\n",
       true, std::nullopt},
      {"nothing", "", true, std::nullopt},
      {"alias, then a second document", "a: &x 1\nb: *x\n---\nc: 1\n", false,
       RefusalKind::kExtraDocument},
      {"alias, then a fault after the document", "a: &x 1\nb: *x\n---\n[\n", false,
       RefusalKind::kExtraDocument},
      {"alias, then a syntax fault", "a: &x 1\nb: *x\nc: d: e\n", false, std::nullopt},
      {"deeper than the limit", "[[[[1]]]]\n---\nx\n", false, RefusalKind::kTooDeep},
  };
  for (const Case& c : cases) {
    // Attaches the row's name to each failure in this iteration, so the checks below can stream
    // the error message instead.
    SCOPED_TRACE(c.name);
    Error err = ScanDocumentSyntax(c.text, shallow);
    ASSERT_EQ(err.ok(), c.ok) << err.Message();
    if (c.ok) continue;
    const Refusal* refusal = As<Refusal>(err);
    ASSERT_EQ(refusal != nullptr, c.kind.has_value()) << err.Message();
    if (refusal != nullptr) {
      EXPECT_EQ(refusal->kind, *c.kind);
    } else {
      EXPECT_TRUE(err.Message().starts_with("yaml: line 3: ")) << err.Message();
    }
  }
}

TEST(YAMLParseTest, DocumentPresenceKeyKindsAndPlainScalars) {
  for (const char* text : {"", "  \n", "# only a comment\n"}) {
    auto none = ParseDocument(text);
    PLUVO_ASSERT_OK(none);
    EXPECT_FALSE(none->has_value()) << text;
  }
  // The marker alone opens a document, so the optional is filled and holds a null node, unlike the
  // blank inputs above.
  auto explicit_empty = ParseDocument("---\n");
  PLUVO_ASSERT_OK(explicit_empty);
  ASSERT_TRUE(explicit_empty->has_value());
  EXPECT_EQ((*explicit_empty)->kind, NodeKind::kNull);

  Node root = ParseOK("1: int key\ntrue: bool key\n\"s\": quoted\nplain: v\nq: 'v'\nb: |\n  v\n");
  ASSERT_EQ(root.entries.size(), 6u);
  EXPECT_EQ(root.entries[0].key_kind, NodeKind::kInt);
  EXPECT_EQ(root.entries[1].key_kind, NodeKind::kBool);
  EXPECT_EQ(root.entries[2].key_kind, NodeKind::kString);
  // The quoted "s" and the unquoted word plain both resolve to kString; key_plain is what tells
  // them apart.
  EXPECT_FALSE(root.entries[2].key_plain);
  EXPECT_TRUE(root.entries[3].key_plain);
  EXPECT_TRUE(root.entries[3].value.plain);
  EXPECT_FALSE(root.entries[4].value.plain);
  EXPECT_FALSE(root.entries[5].value.plain);
}

TEST(YAMLParseTest, TimestampsAreTheFormsYAML11ReadersResolve) {
  for (const char* text :
       {"2001-12-14", "2001-1-2", "2001-12-14t21:59:43.10-05:00", "2001-12-14T21:59:43Z",
        "2001-12-14 21:59:43.10", "2024-02-03T04:05:06+08:00"}) {
    EXPECT_TRUE(LooksLikeTimestamp(text)) << text;
  }
  // The refusals cover field widths and ranges (month 13, hour 25, two- and five-digit years),
  // missing seconds and stray text at either end. A zone is accepted after the T form but not
  // after the form with a space.
  for (const char* text :
       {"", "2001", "01-12-14", "2001-13-01", "2001-12-14 ", "2001-12-14X", "2001-12-14 21:59:43Z",
        "2001-12-14T25:00:00Z", "第2001-12-14", "2001-12-14T21:59", "20011-12-14"}) {
    EXPECT_FALSE(LooksLikeTimestamp(text)) << text;
  }
}

TEST(YAMLParseTest, BoundsInputSizeNodeCountAndDepth) {
  Limits limits;
  limits.max_bytes = 64;
  // All comment, so without the size limit this would be a valid empty document.
  auto too_big = Parse(std::string(65, '#'), limits);
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().Message(), "yaml: document is larger than 64 bytes");

  limits = Limits{};
  limits.max_nodes = 10;
  // The sequence counts as a node itself: ten scalars make 11, over the limit, and the nine below
  // make exactly 10, which is allowed.
  auto too_many = Parse("[1, 2, 3, 4, 5, 6, 7, 8, 9, 10]", limits);
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(too_many.error().Message(), "yaml: document has more than 10 nodes");
  PLUVO_EXPECT_OK(Parse("[1, 2, 3, 4, 5, 6, 7, 8, 9]", limits));

  // Starting again from the defaults keeps one bound tight at a time, so no other limit can cause
  // the failure.
  limits = Limits{};
  limits.max_depth = 8;
  PLUVO_EXPECT_OK(Parse(std::string(8, '[') + std::string(8, ']'), limits));
  auto too_deep = Parse(std::string(9, '[') + std::string(9, ']'), limits);
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error().Message(), "yaml: line 1: document nests deeper than 8 levels");

  // The byte 0xE9 opens a three-byte UTF-8 sequence, but a line feed follows instead of a
  // continuation byte.
  auto latin1 = Parse("name: caf\xe9\n");
  ASSERT_FALSE(latin1.ok());
  EXPECT_EQ(latin1.error().Message(), "yaml: invalid UTF-8 in document");

  // The default depth stops a hostile nesting long before the stack is at risk.
  auto hostile = Parse(std::string(100000, '['));
  // At 100000 bytes the input is far below the default size limit. The message is left open, since
  // the unclosed brackets are a syntax error as well.
  ASSERT_FALSE(hostile.ok());
}

TEST(YAMLDecodeTest, TypedReadersRefuseMismatchesWithLineAndValue) {
  Node root = ParseOK(
      "host: localhost\n"
      "list: [a, 1, true, ~]\n"
      "port: \"9000\"\n"
      "count: 12\n"
      "nested: {a: 1}\n"
      "long: abcdefghijklmnop\n"
      "big: 5000000000\n");
  auto port = DecodeInt(*root.Find("port"));
  ASSERT_FALSE(port.ok());
  EXPECT_EQ(port.error().Message(), "yaml: line 3: cannot unmarshal !!str `9000` into int");

  auto count = DecodeInt(*root.Find("count"), "int64");
  PLUVO_ASSERT_OK(count);
  EXPECT_EQ(*count, 12);

  // 5000000000 fits 64 bits, so the node is a valid !!int; it is the caller's range, ending at
  // 2147483647, that refuses it.
  auto big = DecodeInt(*root.Find("big"), "int32", INT32_MIN, INT32_MAX);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().Message(), "yaml: line 7: cannot unmarshal !!int `5000000000` into int32");

  auto long_text = DecodeBool(*root.Find("long"));
  ASSERT_FALSE(long_text.ok());
  // The 16-character value is cut to its first seven characters and "...", while the ten digits of
  // 5000000000 above are printed whole.
  EXPECT_EQ(long_text.error().Message(),
            "yaml: line 6: cannot unmarshal !!str `abcdefg...` into bool");

  auto nested = DecodeString(*root.Find("nested"));
  ASSERT_FALSE(nested.ok());
  // A collection has no scalar text, so the message gives its tag alone.
  EXPECT_EQ(nested.error().Message(), "yaml: line 5: cannot unmarshal !!map into string");

  auto list = DecodeStringList(*root.Find("list"));
  PLUVO_ASSERT_OK(list);
  // Items are read as text whatever they resolved to: 1 and true keep their spelling and ~ becomes
  // "".
  EXPECT_EQ(*list, (std::vector<std::string>{"a", "1", "true", ""}));

  auto not_list = DecodeStringList(*root.Find("host"));
  ASSERT_FALSE(not_list.ok());
  EXPECT_EQ(not_list.error().Message(),
            "yaml: line 1: cannot unmarshal !!str `localhost` into list of strings");

  PLUVO_EXPECT_OK(ExpectMapping(*root.Find("nested"), "Record"));
  EXPECT_EQ(ExpectMapping(*root.Find("list"), "Record").Message(),
            "yaml: line 2: cannot unmarshal !!seq into Record");
}

}  // namespace
}  // namespace pluvo::yaml
