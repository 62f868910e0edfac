/*
 * Checks the writer mainly by reading its text back: RoundTrip writes a value, parses the result
 * and converts it to JSON, which the tests compare with the input. One test also pins the exact
 * text, since a round trip alone would accept any equivalent layout. Refusals are tested on Write
 * directly, because RoundTrip reports a failed write as a test failure.
 */
#include "packages/base/yaml_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/base/yaml.h"

namespace pluvo::yaml {
namespace {

using nlohmann::ordered_json;

// What the reader makes of the writer's text.
ordered_json RoundTrip(const ordered_json& value, std::string* text = nullptr) {
  Result<std::string> written = Write(value);
  PLUVO_EXPECT_OK(written);
  // The null returned here and for a failed read lets the caller's comparison run and fail too, as
  // no test passes in a null top level.
  if (!written.ok()) return nullptr;
  if (text != nullptr) *text = *written;
  Result<Node> read = Parse(*written);
  PLUVO_EXPECT_OK(read) << *written;
  return read.ok() ? ToJSON(*read) : ordered_json();
}

TEST(YAMLWriteTest, BlockStyleWithLiteralBlocksAndSortedInputOrder) {
  ordered_json value = ordered_json::parse(R"({
    "document": {
      "body": [{"format": "markdown", "id": "section_1", "text": "# 开场\n\n正文", "type": "section"}],
      "tags": [],
      "title": "第一集",
      "version": 1,
      "meta": {}
    },
    "schemaVersion": 2
  })");
  std::string text;
  EXPECT_EQ(RoundTrip(value, &text), value);
  // The text value has no final newline, hence "|-", and its blank line carries no indentation.
  EXPECT_EQ(text,
            "document:\n"
            "  body:\n"
            "    - format: markdown\n"
            "      id: section_1\n"
            "      text: |-\n"
            "        # 开场\n"
            "\n"
            "        正文\n"
            "      type: section\n"
            "  tags: []\n"
            "  title: 第一集\n"
            "  version: 1\n"
            "  meta: {}\n"
            "schemaVersion: 2\n");
}

TEST(YAMLWriteTest, StringsReadBackAsTheSameStrings) {
  // Groups of hazards: words and numbers that would change type, indicator characters, and line
  // breaks. Zero, one or two final newlines need different block endings, a first line starting
  // with spaces would mislead indentation detection, and a carriage return in a literal block
  // would be read as a plain newline.
  const char* cases[] = {
      "",
      " ",
      "plain",
      "true",
      "False",
      "yes",
      "No",
      "null",
      "~",
      "12",
      "-3",
      "1.5",
      "0x1F",
      ".inf",
      "2001-12-14",
      "2001-12-14 21:59:43.10",
      "a: b",
      "a #b",
      "#x",
      "- item",
      "? q",
      ":",
      "x:",
      "[list]",
      "{map}",
      "*alias",
      "&anchor",
      "!tag",
      "|",
      ">",
      "'single'",
      "\"double\"",
      "%directive",
      "@at",
      "`tick`",
      "<<",
      "---",
      "...",
      "trailing ",
      " leading",
      "tab\there",
      "line\nbreak",
      "ends with newline\n",
      "two newlines\n\n",
      "\n\nleading newlines",
      "\n  indented after newline",
      "  indented\nsecond",
      "\n",
      "\n\n",
      "a\n \nb",
      "a\n  ",
      "a\r\nb",
      "bell\x07",
      "del\x7f",
      "nel\xc2\x85",
      "line sep\xe2\x80\xa8x",
      "\xef\xbb\xbf bom",
      "中文：冒号",
      "引号\"和\\反斜杠",
      "<!-- section-id: section_abc -->\n## 标题",
      "a\tb\nc\td",
      "# heading\n\n```\ncode\n```\n",
      "\ttab first\nline",
  };
  for (const char* text : cases) {
    // Each text is tried both as a value and as a key; none equals "v", so the keys never collide.
    ordered_json value = {{"v", text}, {text, 1}};
    std::string written;
    EXPECT_EQ(RoundTrip(value, &written), value) << written;
  }
}

TEST(YAMLWriteTest, RandomStringsOfTrickyCharactersReadBack) {
  // Short strings over the characters that steer YAML's scalar styles; a fixed seed keeps
  // the run repeatable.
  const std::vector<std::string> alphabet = {" ", "\n", "\t", "a",  "#", ":", "-", "\"", "'",
                                             "|", "\\", "中", "\r", "0", ".", "!", "&",  "*",
                                             "[", "{",  ",",  "?",  "%", "@", "~", "e"};
  uint32_t state = 12345;
  auto next = [&state] {
    // Unsigned arithmetic wraps modulo 2^32. The low bits of such a generator repeat quickly (the
    // lowest just alternates), so the shift drops them.
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    const uint32_t length = next() % 10;
    // Appends whole characters, so the three bytes of "中" stay together and the text is valid
    // UTF-8.
    for (uint32_t j = 0; j < length; ++j) text += alphabet[next() % alphabet.size()];
    // The same text sits as a mapping value and as a sequence item, below the top level, where
    // block indentation differs.
    ordered_json value = {{"k", {{"v", text}, {"list", {text}}}}};
    std::string written;
    ASSERT_EQ(RoundTrip(value, &written), value) << ordered_json(text).dump() << "\n" << written;
  }
}

TEST(YAMLWriteTest, OtherValuesAndNesting) {
  // The value of "u" is 2^64 - 1, which a signed 64-bit integer cannot hold.
  ordered_json value = ordered_json::parse(R"({
    "n": null, "t": true, "f": false, "i": -42, "u": 18446744073709551615, "x": 1.5,
    "nested": [[1, [2]], [], {}, [{"a": {"b": ["c"]}}], "s"],
    "1": "numeric key", "": "empty key"
  })");
  EXPECT_EQ(RoundTrip(value), value);

  for (const char* top : {R"([1, "a"])", R"("text")", R"("multi\nline")", "{}", "[]", "7"}) {
    ordered_json v = ordered_json::parse(top);
    EXPECT_EQ(RoundTrip(v), v) << top;
  }
}

TEST(YAMLWriteTest, RefusesWhatCannotBeWritten) {
  // The byte e9 opens a three-byte sequence that never continues; ff below occurs nowhere in UTF-8
  // and tests the key path.
  EXPECT_FALSE(Write(ordered_json{{"v", std::string("caf\xe9")}}).ok());
  EXPECT_FALSE(Write(ordered_json{{std::string("k\xff"), 1}}).ok());
  EXPECT_FALSE(Write(ordered_json{{"v", std::nan("")}}).ok());
}

}  // namespace
}  // namespace pluvo::yaml
