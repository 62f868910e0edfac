/*
 * Pins down the exact text the writer produces and the inputs it refuses. The records declare
 * their members in kJsonFields, and the tests encode them through the marshal calls or drive a
 * Writer directly. Later sections cover spliced runs, size hints, indentation, a codec for an enum
 * and a record that can reuse its earlier encoding.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "packages/base/json.h"
#include "packages/base/testing/status_matchers.h"

namespace pluvo::json {
namespace {

// Neither field is omitted when empty, so a default Inner is written as {"name":"","size":0}.
struct Inner {
  std::string name;
  int64_t size = 0;
  static constexpr auto kJsonFields =
      std::make_tuple(Field("name", &Inner::name), Field("size", &Inner::size));
};

// Declared out of alphabetical order on purpose: the order written is the declared one.
struct Outer {
  std::string zeta;
  Inner inner;
  bool alpha = false;
  std::map<std::string, std::map<std::string, int>> maps;
  static constexpr auto kJsonFields =
      std::make_tuple(Field("zeta", &Outer::zeta), Field("inner", &Outer::inner),
                      Field("alpha", &Outer::alpha), Field("maps", &Outer::maps));
};

// Pairs plain and optional lists with and without kOmitEmpty. A plain list counts as empty when it
// has no elements, an optional one only when it is unset.
struct Lists {
  std::vector<std::string> plain;
  std::optional<std::vector<std::string>> nullable;
  std::vector<std::string> plain_omit;
  std::optional<std::vector<std::string>> nullable_omit;
  static constexpr auto kJsonFields =
      std::make_tuple(Field("plain", &Lists::plain), Field("nullable", &Lists::nullable),
                      Field("plainOmit", &Lists::plain_omit, kOmitEmpty),
                      Field("nullableOmit", &Lists::nullable_omit, kOmitEmpty));
};

// Every field has kOmitEmpty, so each member shows what counts as empty for its type.
struct Omit {
  bool flag = false;
  int32_t count = 0;
  uint64_t total = 0;
  double ratio = 0;
  std::string text;
  Time at;
  std::vector<int> list;
  std::map<std::string, std::string> map;
  std::optional<int> maybe;
  Value any;
  Raw raw;
  Inner inner;  // records are never empty
  static constexpr auto kJsonFields = std::make_tuple(
      Field("flag", &Omit::flag, kOmitEmpty), Field("count", &Omit::count, kOmitEmpty),
      Field("total", &Omit::total, kOmitEmpty), Field("ratio", &Omit::ratio, kOmitEmpty),
      Field("text", &Omit::text, kOmitEmpty), Field("at", &Omit::at, kOmitEmpty),
      Field("list", &Omit::list, kOmitEmpty), Field("map", &Omit::map, kOmitEmpty),
      Field("maybe", &Omit::maybe, kOmitEmpty), Field("any", &Omit::any, kOmitEmpty),
      Field("raw", &Omit::raw, kOmitEmpty), Field("inner", &Omit::inner, kOmitEmpty));
};

// The time has no kOmitEmpty here, which makes the text of an unset time visible.
struct Stamped {
  Time at;
  static constexpr auto kJsonFields = std::make_tuple(Field("at", &Stamped::at));
};

// The two Value fields differ only in kSortKeys, so the same tree stored in both shows that the
// flag acts on its own field and not on the whole record.
struct Payload {
  Raw data;
  Value any;
  Value sorted;
  static constexpr auto kJsonFields =
      std::make_tuple(Field("data", &Payload::data), Field("any", &Payload::any),
                      Field("sorted", &Payload::sorted, kSortKeys));
};

// A failed encoding is recorded as a test failure and returns an empty string, so the caller's
// comparison still runs.
template <typename T>
std::string Checked(const T& v) {
  Result<std::string> out = MarshalChecked(v);
  PLUVO_EXPECT_OK(out);
  return out.ok() ? *out : std::string();
}

TEST(JsonWriterTest, EscapesText) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain text", R"("plain text")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"line\xe2\x80\xa8para\xe2\x80\xa9", R"("line\u2028para\u2029")"},
      {"bad\xff", R"("bad\ufffd")"},
      {"cut \xe4\xb8", R"("cut \ufffd\ufffd")"},              // a truncated rune: one per byte
      {"half \xed\xa0\x80", R"("half \ufffd\ufffd\ufffd")"},  // an encoded surrogate
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"back\\slash \"quote\" /", R"("back\\slash \"quote\" /")"},
      {"\x7f", "\"\x7f\""},
      {"中文 😀", "\"中文 😀\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Marshal(c.in), c.want) << c.in;
  }
}

// Map keys go through the same escaping as string values.
TEST(JsonWriterTest, EscapesKeysLikeText) {
  std::map<std::string, int> m{{"<k>", 1}};
  EXPECT_EQ(Marshal(m), R"({"\u003ck\u003e":1})");
}

TEST(JsonWriterTest, WritesIntegersExactly) {
  EXPECT_EQ(Marshal(std::numeric_limits<int64_t>::max()), "9223372036854775807");
  EXPECT_EQ(Marshal(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(Marshal(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  // An int8_t is a character type in C++, so this guards against it being written as a character.
  EXPECT_EQ(Marshal(int8_t{-128}), "-128");
  EXPECT_EQ(Marshal(uint16_t{65535}), "65535");
  EXPECT_EQ(Marshal(true), "true");
}

TEST(JsonWriterTest, WritesShortestFloats) {
  struct Case {
    double in;
    std::string want;
  };
  // The switch between notations is tested from both sides: 1e20 and 1e-6 are still plain, 1e21
  // and 1e-7 are not. Doubles near 1e20 are 16384 apart, so 1e20 + 16384 is the next one up, and
  // its shortest digits end in 2 followed by four padding zeros. Near 1e15 the step is 0.125, so
  // adding 0.3 stores 0.25, for which .2 is enough to read back the same value.
  const Case cases[] = {
      {0.1, "0.1"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {1e-7, "1e-7"},
      {1e-6, "0.000001"},
      {0.000001234, "0.000001234"},
      {1.5e-10, "1.5e-10"},
      {123456789.0, "123456789"},
      {-0.0, "-0"},
      {0.0, "0"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {-2.5, "-2.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {18446744073709551616.0, "18446744073709552000"},
      {1e20 + 16384, "100000000000000020000"},
      {123456789012345678.0, "123456789012345680"},
      {9.999999999999999e20, "999999999999999900000"},
      {1e15 + 0.3, "1000000000000000.2"},
      {-0.000123, "-0.000123"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Checked(c.in), c.want) << c.want;
  }
  // Floats get the shortest digits for their own precision, without the extra digits a conversion
  // to double would show.
  EXPECT_EQ(Checked(0.1f), "0.1");
  EXPECT_EQ(Checked(1e21f), "1e+21");
  EXPECT_EQ(Checked(3.4028235e38f), "3.4028235e+38");
  // 16777217 is 2^24 + 1, which a float can't hold; it has already been rounded to 16777216 before
  // the writer sees it.
  EXPECT_EQ(Checked(16777217.0f), "16777216");
  EXPECT_EQ(Checked(1e20f), "100000000000000000000");
  EXPECT_EQ(Checked(1e-7f), "1e-7");
}

TEST(JsonWriterTest, RefusesNonFiniteFloats) {
  struct Case {
    double in;
    std::string message;
  };
  const Case cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const Case& c : cases) {
    // The bad number follows a good one, so the call must return the error even though part of the
    // list is already written.
    Result<std::string> out = MarshalChecked(std::vector<double>{1, c.in});
    ASSERT_FALSE(out.ok()) << c.message;
    EXPECT_EQ(out.error().Message(), c.message);
    EXPECT_TRUE(Is(out.error(), kErrUnsupportedValue));
  }
  Omit record;
  // NaN must not count as an empty ratio; if it did, the field would be left out and the record
  // would encode without an error.
  record.ratio = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(MarshalChecked(record).ok());
  EXPECT_FALSE(MarshalChecked(std::numeric_limits<float>::infinity()).ok());
}

TEST(JsonWriterTest, WritesRecordsInDeclaredOrderAndMapsSorted) {
  Outer v;
  v.zeta = "z";
  v.inner = {"n", 7};
  v.alpha = true;
  // Byte order: upper case before lower case, shorter prefix first, UTF-8 last.
  v.maps["b"] = {{"é", 1}, {"ab", 2}, {"a", 3}, {"B", 4}};
  // Added after "b" but written before it, because the map is ordered by key. The record's own
  // fields stay in declared order, with zeta first.
  v.maps["a"] = {};
  EXPECT_EQ(Marshal(v), R"({"zeta":"z","inner":{"name":"n","size":7},"alpha":true,)"
                        R"("maps":{"a":{},"b":{"B":4,"a":3,"ab":2,"é":1}}})");
}

TEST(JsonWriterTest, KeepsEmptyAndAbsentListsApart) {
  Lists v;
  EXPECT_EQ(Marshal(v), R"({"plain":[],"nullable":null})");
  // Makes both optional lists present but empty. They now appear as [], while the plain list with
  // kOmitEmpty stays out until it has an element.
  v.nullable.emplace();
  v.nullable_omit.emplace();
  EXPECT_EQ(Marshal(v), R"({"plain":[],"nullable":[],"nullableOmit":[]})");
  v.plain_omit = {"x"};
  v.nullable = std::vector<std::string>{"y"};
  EXPECT_EQ(Marshal(v), R"({"plain":[],"nullable":["y"],"plainOmit":["x"],"nullableOmit":[]})");
}

TEST(JsonWriterTest, OmitsEmptyValues) {
  Omit v;
  // Only inner is left, because a record is written even when all its members are at their
  // defaults.
  EXPECT_EQ(Checked(v), R"({"inner":{"name":"","size":0}})");

  v.flag = true;
  v.count = -1;
  v.total = 2;
  v.ratio = 0.5;
  v.text = "t";
  // The Unix epoch is a real time and differs from an unset Time, so it is written.
  v.at = Time::FromUnix(0);
  v.list = {1};
  v.map = {{"k", "v"}};
  v.maybe = 0;  // present, so written although zero
  // An empty array is not null, and only null counts as empty for a Value.
  v.any = Value(nlohmann::ordered_json::array());
  // Raw is judged by its stored bytes, not by their meaning: the four bytes of null are content,
  // so the field is written.
  v.raw = Raw("null");
  EXPECT_EQ(Checked(v), R"({"flag":true,"count":-1,"total":2,"ratio":0.5,"text":"t",)"
                        R"("at":"1970-01-01T00:00:00Z","list":[1],"map":{"k":"v"},"maybe":0,)"
                        R"("any":[],"raw":null,"inner":{"name":"","size":0}})");
}

TEST(JsonWriterTest, WritesTimesAsText) {
  Stamped v;
  EXPECT_EQ(Marshal(v), R"({"at":""})");
  // The 500000000 nanoseconds beyond the full second appear as .5, without trailing zeros.
  v.at = Time::FromUnixNano(1797847200500000000);
  EXPECT_EQ(Marshal(v), R"({"at":"2026-12-21T10:00:00.5Z"})");
}

TEST(JsonWriterTest, WritesRawBytesUnchangedAfterChecking) {
  Payload v;
  EXPECT_EQ(Checked(v), R"({"data":null,"any":null,"sorted":null})");

  // The space after "b": and the unescaped < must survive, since the bytes are copied and not
  // encoded again. Only the whitespace around the value goes.
  v.data = Raw(" {\"b\": [1, 2],\"a\":\"<\"} \n");
  EXPECT_EQ(Checked(v), R"({"data":{"b": [1, 2],"a":"<"},"any":null,"sorted":null})");

  // "1 2" starts with a valid value and fails on what follows it; the other three are not valid
  // from the start. All of them carry the same message prefix.
  const char* bad[] = {"{", "[1,]", "1 2", "nope"};
  for (const char* text : bad) {
    v.data = Raw(text);
    Result<std::string> out = MarshalChecked(v);
    ASSERT_FALSE(out.ok()) << text;
    EXPECT_TRUE(out.error().Message().starts_with("json: invalid raw value: ")) << text;
  }
}

// Spliced runs stay apart in the pieces and land in Take's text exactly where encoding
// them in place would have put them, separators included.
TEST(JsonWriterTest, SplicesSharedRunsWhereTheyWereWritten) {
  auto run = [](std::string text) { return std::make_shared<const std::string>(std::move(text)); };
  Writer w;
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  // One run may hold several elements with their commas, because the writer adds separators only
  // around a run.
  w.SplicedJSON(run(R"({"x":1},{"x":2})"));
  w.SplicedJSON(run("3"));
  w.Int(4);
  w.EndArray();
  w.Key("b");
  w.SplicedJSON(run(R"("t")"));
  w.EndObject();
  const std::string want = R"({"a":[{"x":1},{"x":2},3,4],"b":"t"})";

  // Take consumes the writer, so the first check works on a copy and leaves w for TakeSpliced.
  Writer copy = w;
  Result<std::string> joined = std::move(copy).Take();
  PLUVO_ASSERT_OK(joined);
  EXPECT_EQ(*joined, want);

  Result<SplicedText> spliced = std::move(w).TakeSpliced();
  PLUVO_ASSERT_OK(spliced);
  EXPECT_EQ(spliced->size(), want.size());
  // The pieces are views into spliced, so they must be compared before Join consumes it below.
  const std::vector<std::string_view> pieces = spliced->Pieces();
  // The writer's own text is {"a":[,,4],"b":} with runs at offsets 6, 7 and 15. Cutting it there
  // gives the pieces between the runs, including the single comma between the first two.
  const std::vector<std::string_view> want_pieces = {
      R"({"a":[)", R"({"x":1},{"x":2})", ",", "3", R"(,4],"b":)", R"("t")", "}"};
  EXPECT_EQ(pieces, want_pieces);
  EXPECT_EQ(std::move(spliced).value().Join(), want);

  Writer failed;
  failed.SplicedJSON(run("1"));
  // A failure after a splice must still win over the text collected so far.
  failed.Double(std::nan(""));
  EXPECT_FALSE(std::move(failed).TakeSpliced().ok());
}

TEST(JsonWriterTest, WritesGenericValuesInOrderOrSorted) {
  // Keys are added as z, a, m and, one level down, y, b, so both levels are out of alphabetical
  // order and a missed sort would show at either one.
  nlohmann::ordered_json tree = nlohmann::ordered_json::object();
  tree["z"] = 1;
  tree["a"] = nlohmann::ordered_json::object();
  tree["a"]["y"] = "<";
  tree["a"]["b"] = 2.5;
  tree["m"] = std::numeric_limits<uint64_t>::max();

  Payload v;
  v.any = Value(tree);
  v.sorted = Value(tree);
  EXPECT_EQ(Checked(v), R"({"data":null,"any":{"z":1,"a":{"y":"\u003c","b":2.5},)"
                        R"("m":18446744073709551615},"sorted":{"a":{"b":2.5,"y":"\u003c"},)"
                        R"("m":18446744073709551615,"z":1}})");

  // Here the flag comes with the call instead of a field declaration.
  Result<std::string> sorted = MarshalChecked(Value(tree), kSortKeys);
  PLUVO_ASSERT_OK(sorted);
  EXPECT_EQ(*sorted, R"({"a":{"b":2.5,"y":"\u003c"},"m":18446744073709551615,"z":1})");

  // The tree accepts a NaN; it is refused only when the writer reaches it.
  tree["bad"] = std::nan("");
  EXPECT_FALSE(MarshalChecked(Value(tree)).ok());
}

// A size hint changes where the text is written, never the text or its failures: too small,
// about right and far too large, with the flags passed on.
TEST(JsonWriterTest, SizedEncodingWritesTheSameText) {
  nlohmann::ordered_json tree = nlohmann::ordered_json::object();
  tree["z"] = std::string(3000, 'x');
  // Each of these characters becomes a six-byte escape, so the text is longer than the value it
  // comes from. Adding "a" after "z" also makes a lost sort flag visible.
  tree["a"] = "<&>";
  // The hints run from none at all to about a megabyte for a text of roughly three thousand bytes.
  for (size_t hint : {size_t{0}, size_t{16}, size_t{3100}, size_t{1} << 20}) {
    Result<std::string> sized = MarshalCheckedSized(Value(tree), hint, kSortKeys);
    PLUVO_ASSERT_OK(sized);
    EXPECT_EQ(*sized, *MarshalChecked(Value(tree), kSortKeys)) << "hint " << hint;
    EXPECT_FALSE(MarshalCheckedSized(std::vector<double>{std::nan("")}, hint).ok());
  }
}

TEST(JsonWriterTest, IndentsForPeople) {
  Outer v;
  // The comma, colon and braces lie inside a string, so they must not cause line breaks or extra
  // spaces.
  v.zeta = "a,b:{c}";
  v.maps["k"] = {};
  Result<std::string> out = MarshalIndent(v);
  PLUVO_ASSERT_OK(out);
  EXPECT_EQ(*out,
            "{\n"
            "  \"zeta\": \"a,b:{c}\",\n"
            "  \"inner\": {\n"
            "    \"name\": \"\",\n"
            "    \"size\": 0\n"
            "  },\n"
            "  \"alpha\": false,\n"
            "  \"maps\": {\n"
            "    \"k\": {}\n"
            "  }\n"
            "}");

  // The prefix starts every line but the first, followed by one indent per level. The empty inner
  // list stays on one line as [].
  Result<std::string> tabs = MarshalIndent(std::vector<std::vector<int>>{{1, 2}, {}}, ">", "\t");
  PLUVO_ASSERT_OK(tabs);
  EXPECT_EQ(*tabs, "[\n>\t[\n>\t\t1,\n>\t\t2\n>\t],\n>\t[]\n>]");

  Payload raw;
  // The spaces in the raw bytes are dropped by the new layout, and [ ] counts as empty despite the
  // space inside.
  raw.data = Raw("{ \"x\" : [ ] }");
  Result<std::string> reindented = MarshalIndent(raw);
  PLUVO_ASSERT_OK(reindented);
  EXPECT_EQ(*reindented,
            "{\n  \"data\": {\n    \"x\": []\n  },\n  \"any\": null,\n  \"sorted\": null\n}");
}

enum class Level { kLow, kHigh };

}  // namespace

// The unnamed namespace is closed above because a specialization must be declared in a namespace
// that encloses the template, and an unnamed one nested inside it does not.
template <>
struct Codec<Level> {
  static void Write(Writer& w, const Level& v) { w.String(v == Level::kLow ? "low" : "high"); }
  static void Read(Reader& r, Level* v) {
    // The kind is checked before anything is read, so a value of another kind is reported as a
    // mismatch and *v keeps what it had.
    if (r.Peek() != Kind::kString) return r.Mismatch("string");
    *v = r.ReadString() == "low" ? Level::kLow : Level::kHigh;
  }
  // Decides what kOmitEmpty does with this type: a field at kLow is left out.
  static bool IsEmpty(const Level& v) { return v == Level::kLow; }
};

namespace {

// Uses the enum both as an omitted field and as a list element, because emptiness matters only for
// the field.
struct Leveled {
  Level level = Level::kLow;
  std::vector<Level> history;
  static constexpr auto kJsonFields = std::make_tuple(Field("level", &Leveled::level, kOmitEmpty),
                                                      Field("history", &Leveled::history));
};

TEST(JsonWriterTest, UsesCodecsForOwnTypes) {
  Leveled v;
  v.history = {Level::kLow, Level::kHigh};
  // The level field is missing since it is kLow, yet the same value inside the list is written as
  // "low".
  EXPECT_EQ(Checked(v), R"({"history":["low","high"]})");
  v.level = Level::kHigh;
  EXPECT_EQ(Checked(v), R"({"level":"high","history":["low","high"]})");

  Leveled back;
  ASSERT_TRUE(Unmarshal(R"({"level":"high","history":["high"]})", &back).ok());
  EXPECT_EQ(back.level, Level::kHigh);
  ASSERT_EQ(back.history.size(), 1u);
  EXPECT_EQ(back.history[0], Level::kHigh);
}

// A record that keeps bytes written for it, as long as it encodes like their source.
struct Kept {
  std::string name;
  std::optional<double> weight;
  std::vector<Inner> parts;
  // A copy of the record as it was when encoded, together with that text. It is not listed in
  // kJsonFields, so it never appears in the output. The pointer also lets the record refer to its
  // own type, which is still incomplete at this point.
  std::shared_ptr<const std::pair<Kept, std::string>> kept;
  // Returns the kept text only while the record still encodes like the stored copy, and null
  // otherwise. The result points into kept, so it is valid only as long as that pair lives.
  const std::string* KeptEncoding() const {
    return kept && SameEncoding(kept->first, *this) ? &kept->second : nullptr;
  }
  static constexpr auto kJsonFields =
      std::make_tuple(Field("name", &Kept::name), Field("weight", &Kept::weight, kOmitEmpty),
                      Field("parts", &Kept::parts));
};

TEST(JsonWriterTest, WritesKeptBytesOnlyForTheValueTheyWereWrittenFrom) {
  Kept source{.name = "<a>", .weight = 1.5, .parts = {{.name = "p", .size = 2}}};
  const std::string plain = Checked(source);
  // Marked bytes, to see which way the value went.
  Kept v = source;
  // The text is deliberately not the real encoding, so the output tells whether the kept bytes or
  // the fields were used.
  v.kept = std::make_shared<const std::pair<Kept, std::string>>(source, "\"kept\"");
  EXPECT_EQ(Checked(std::vector<Kept>{v, v}), R"(["kept","kept"])");
  // With sorted keys the kept bytes must be passed over and the record encoded from its fields.
  Result<std::string> sorted = MarshalChecked(v, kSortKeys);
  PLUVO_ASSERT_OK(sorted);
  EXPECT_EQ(*sorted, plain) << "kept bytes were written unsorted";

  // Each change alters the encoded text by another route: a string, a number, an unset optional, a
  // member of a nested record and the length of a list.
  const std::vector<std::pair<std::string, std::function<void(Kept&)>>> changes = {
      {"text", [](Kept& k) { k.name = "<b>"; }},
      {"negative zero", [](Kept& k) { k.weight = 0.0; }},
      {"absent optional", [](Kept& k) { k.weight.reset(); }},
      {"nested field", [](Kept& k) { k.parts[0].size = 3; }},
      {"one element more", [](Kept& k) { k.parts.push_back({}); }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    // The copy still carries the kept bytes of the unchanged record, so only the comparison in
    // KeptEncoding can stop outdated text from being written.
    Kept changed = v;
    change(changed);
    Kept want = changed;
    // Without kept bytes the record is encoded from its fields, which gives the text to expect.
    want.kept = nullptr;
    EXPECT_EQ(Checked(changed), Checked(want));
    // In a list the kept bytes of one element stand for that element only.
    EXPECT_EQ(Checked(std::vector<Kept>{changed, v, want}),
              "[" + Checked(want) + ",\"kept\"," + Checked(want) + "]");
  }
  // The sort flag must rule out kept bytes for list elements too, so both entries come out as the
  // plain text.
  Result<std::string> sorted_list = MarshalChecked(std::vector<Kept>{v, source}, kSortKeys);
  PLUVO_ASSERT_OK(sorted_list);
  EXPECT_EQ(*sorted_list, "[" + plain + "," + plain + "]");
  // 0.0 and -0.0 compare equal in C++ but are written as 0 and -0, so a comparison with == alone
  // would reuse the wrong text.
  Kept zero = source;
  zero.weight = 0.0;
  Kept negative = source;
  negative.weight = -0.0;
  EXPECT_FALSE(SameEncoding(zero, negative)) << Checked(zero) << " " << Checked(negative);
}

}  // namespace
}  // namespace pluvo::json
