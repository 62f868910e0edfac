/*
 * Checks the document exchange codec from the outside: what its encoders write, what its decoder
 * accepts, and the text of each refusal. The round-trip and layout tests build a snapshot in code,
 * encode it and compare text or decode it back. The refusal and node budget tests mostly start
 * from one valid YAML file and change a small piece of it, so that a failure points at one rule.
 * One test measures the peak memory of the process while large files are read, which relies on the
 * Linux /proc files. The tests share constants and helpers but no mutable state, so they can run
 * in any order.
 */
#include "services/server/internal/service/documents/exchange_codec.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "packages/base/testing/status_matchers.h"

namespace pluvo::service::documents {
namespace {

// A small file that decodes as it stands. Its last key is the body list, so a case can append
// another block, or a second YAML document after "---", to its end. The text is quoted because a
// plain YAML value that starts with "#" would be read as a comment.
constexpr char kExchangeYAML[] =
    "format: quorvel-document\n"
    "schemaVersion: 2\n"
    "document:\n"
    "  id: d1\n"
    "  version: 1\n"
    "  title: T\n"
    "  category: reference\n"
    "  tags: []\n"
    "  body:\n"
    "    - type: section\n"
    "      id: section_abc\n"
    "      format: markdown\n"
    "      text: \"# H\"\n";

// The from text has to match the constant byte for byte, indentation included, and should occur
// once. "document:\n" hits only the key, for instance, since the format line ends in
// "quorvel-document" without a colon.
std::string ExchangeYAMLWith(const std::string& from, const std::string& to) {
  return strings::ReplaceAll(kExchangeYAML, from, to);
}

// Snapshots are compared as JSON text, which covers the marshalled fields in one check and prints
// readably on a mismatch. If marshalling fails, the error message takes the place of the text and
// shows up in the comparison.
std::string ExchangeSnapshotJSON(const DocumentContentSnapshot& snapshot) {
  Result<std::string> text = json::MarshalChecked(snapshot);
  return text.ok() ? *text : text.error().Message();
}

// How far the process's peak resident size rises while fn runs, in MiB.
size_t PeakGrowthMiB(const std::function<void()>& fn) {
  // VmHWM is the peak resident size in KiB. substr(6) drops the six characters of "VmHWM:", and
  // stoul skips the blanks before the number and stops at the unit after it.
  auto peak_kib = [] {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6));
    }
    // Reached when the status file has no such line or can't be opened; both readings are then 0
    // and the growth is 0.
    return 0ul;
  };
  // Writing 5 sets the peak back to the current resident size.
  std::ofstream("/proc/self/clear_refs") << "5";
  // Taken after the reset and before fn. The temporary stream above is destroyed at the end of its
  // statement, which flushes the write, so this reading already sees the lowered peak.
  const size_t before = peak_kib();
  fn();
  // The peak can't fall between the two readings, so the unsigned subtraction doesn't wrap. The
  // division drops the fraction: a growth of 23.9 MiB is reported as 23.
  return (peak_kib() - before) / 1024;
}

// Filled with values that are easy to damage on the way through a file: a title holding ": ",
// indented text, escaped brackets in a link, a marker line inside a code fence and blank lines at
// the end.
DocumentContentSnapshot ExportedSnapshot() {
  DocumentContentSnapshot snapshot;
  snapshot.format = std::string(kDocumentSnapshotFormat);
  snapshot.schema_version = 2;
  snapshot.document.id = "doc-1";
  snapshot.document.version = 3;
  snapshot.document.title = "第一集: 开场";
  snapshot.document.category = "screenplay";
  // Unquoted in YAML, the first two tags would read as a boolean and a date, which the decoder
  // doesn't take as strings. The round trip passes only if the encoder keeps them as strings.
  snapshot.document.tags = {"true", "2024-01-01", "悬疑"};
  snapshot.document.folder_id = "folder-1";
  snapshot.document.asset_ids = {"asset-1"};
  // Splits into three blocks: the text before the first marker, then one section for each of the
  // two markers outside the fence. The marker between the backticks stays part of the first
  // section's text.
  snapshot.document.body = DatabaseDocumentBlocks(
      "前言 <b>&</b>\n"
      "<!-- section-id: section_a1 -->\n"
      "# 开场\n"
      "\n"
      "  缩进的正文\n"
      "见 @[人物 \\[甲\\]](mention://doc-2/section_b2) 与 "
      "![图](/api/v1/media-assets/asset-1/content)\n"
      "```\n"
      "<!-- section-id: section_in_code -->\n"
      "```\n"
      "<!-- section-id: section_a2 -->\n"
      "## 第二场\n"
      "\n"
      "\n");
  return snapshot;
}

TEST(DocumentExchangeTest, EveryEncodingDecodesToTheExportedSnapshot) {
  const DocumentContentSnapshot snapshot = ExportedSnapshot();
  // Guards the fixture itself. If the fenced marker started a block there would be four, and the
  // round trip would no longer test what it is meant to.
  ASSERT_EQ(snapshot.document.body.size(), 3u);
  for (const char* format : {"json", "yaml", "markdown"}) {
    SCOPED_TRACE(format);
    Result<std::string> text = EncodeDocumentExchange(format, snapshot);
    PLUVO_ASSERT_OK(text);
    // The decoder picks the encoding from the file name, so the name has to match the format word.
    // "json" and "yaml" serve as extensions unchanged; "markdown" is mapped to ".md".
    const std::string extension = std::string(format) == "markdown" ? ".md" : format;
    Result<DocumentContentSnapshot> back =
        DecodeDocumentExchange(std::string("导出.") + extension, *text);
    PLUVO_ASSERT_OK(back) << *text;
    EXPECT_EQ(back->document.body, snapshot.document.body) << *text;
    EXPECT_EQ(ExchangeSnapshotJSON(*back), ExchangeSnapshotJSON(snapshot)) << *text;
  }
}

TEST(DocumentExchangeTest, EncodingsLayOutKeysAsFilesExpect) {
  DocumentContentSnapshot snapshot;
  snapshot.format = std::string(kDocumentSnapshotFormat);
  snapshot.schema_version = 2;
  snapshot.document.id = "d1";
  snapshot.document.version = 1;
  snapshot.document.title = "T";
  snapshot.document.category = "reference";
  snapshot.document.body = DatabaseDocumentBlocks("<!-- section-id: section_abc -->\n# H");

  Result<std::string> as_json = EncodeDocumentExchange("json", snapshot);
  PLUVO_ASSERT_OK(as_json);
  // JSON keeps a fixed key order with the format first, indents by two spaces and ends with a line
  // feed. The unset folder and asset list leave no key, while the empty tags are still written as
  // [].
  EXPECT_EQ(*as_json,
            "{\n  \"format\": \"quorvel-document\",\n  \"schemaVersion\": 2,\n  \"document\": {\n"
            "    \"id\": \"d1\",\n    \"version\": 1,\n    \"title\": \"T\",\n"
            "    \"category\": \"reference\",\n    \"tags\": [],\n    \"body\": [\n      {\n"
            "        \"id\": \"section_abc\",\n        \"type\": \"section\",\n"
            "        \"format\": \"markdown\",\n        \"text\": \"# H\"\n      }\n    ]\n"
            "  }\n}\n");

  Result<std::string> as_yaml = EncodeDocumentExchange("yaml", snapshot);
  PLUVO_ASSERT_OK(as_yaml);
  // YAML keys come out in alphabetical order at every level, so "document" precedes "format" and
  // "body" precedes "category".
  EXPECT_EQ(*as_yaml,
            "document:\n  body:\n    - format: markdown\n      id: section_abc\n"
            "      text: \"# H\"\n      type: section\n  category: reference\n  id: d1\n"
            "  tags: []\n  title: T\n  version: 1\nformat: quorvel-document\nschemaVersion: 2\n");

  Result<std::string> as_markdown = EncodeDocumentExchange("markdown", snapshot);
  PLUVO_ASSERT_OK(as_markdown);
  // The front matter leaves out the body, which follows the closing line as Markdown with its
  // marker line restored. No line feed is added after "# H", since that would change the text read
  // back.
  EXPECT_EQ(*as_markdown,
            "---\ndocument:\n  category: reference\n  id: d1\n  tags: []\n  title: T\n"
            "  version: 1\nformat: quorvel-document\nschemaVersion: 2\n---\n"
            "<!-- section-id: section_abc -->\n# H");

  // Near misses: the format word is matched exactly, so another case or a file extension is
  // refused.
  for (const char* word : {"JSON", "yml", "", "md"}) {
    Result<std::string> refused = EncodeDocumentExchange(word, snapshot);
    ASSERT_FALSE(refused.ok()) << word;
    EXPECT_EQ(refused.error().Message(), "不支持的导出格式");
  }
}

TEST(DocumentExchangeTest, PlainMarkdownTakesItsTitleFromTheFileName) {
  // The title drops the directory and the extension, and the extension is matched without regard
  // to case.
  for (const char* name : {"第一集.md", "dir/第一集.MD", "第一集.markdown"}) {
    Result<DocumentContentSnapshot> read = DecodeDocumentExchange(name, "# 开场\n\n正文");
    PLUVO_ASSERT_OK(read) << name;
    EXPECT_EQ(read->document.title, "第一集") << name;
    EXPECT_EQ(read->document.category, "reference");
    EXPECT_TRUE(read->document.tags.empty());
    // A plain file carries no identity, so the id stays empty; the category and schema version are
    // defaults.
    EXPECT_EQ(read->schema_version, 2);
    EXPECT_EQ(read->document.id, "");
    ASSERT_EQ(read->document.body.size(), 1u);
    EXPECT_EQ(read->document.body[0].text, "# 开场\n\n正文");
  }
  // Covers a leading byte order mark, schema version 3 and the JSON escape "\/", all of which must
  // be accepted.
  PLUVO_EXPECT_OK(DecodeDocumentExchange(
      "bom.json", std::string("\xEF\xBB\xBF") +
                      R"({"format":"quorvel-document","schemaVersion":3,"document":{"id":"d",)"
                      R"("version":2,"title":"t","category":"reference","tags":["a"],)"
                      R"("body":[{"type":"raw","format":"markdown","text":"x\/y"}]}})"));
  // Front matter with CRLF line ends is accepted, and so is a document that gives only its id and
  // version.
  PLUVO_EXPECT_OK(DecodeDocumentExchange(
      "crlf.md",
      "---\r\nformat: quorvel-document\r\nschemaVersion: 2\r\ndocument:\r\n  id: d\r\n"
      "  version: 1\r\n---\r\nbody"));
}

TEST(DocumentExchangeTest, FrontMatterEndsAtItsClosingLine) {
  const std::string matter =
      "---\nformat: quorvel-document\nschemaVersion: 2\ndocument:\n  id: d\n  version: 1\n";
  struct Case {
    std::string content;
    std::string body;
  };
  // The closing line may end the file or be followed by LF or CRLF. Only that one line end is
  // dropped: the third body keeps its own line feeds. With nothing after it, the body is still one
  // block with empty text.
  const Case cases[] = {
      {matter + "---", ""},
      {matter + "---\n", ""},
      {matter + "---\r\n# A\n\nB\n", "# A\n\nB\n"},
  };
  for (const Case& c : cases) {
    Result<DocumentContentSnapshot> read = DecodeDocumentExchange("a.md", c.content);
    PLUVO_ASSERT_OK(read) << c.content;
    ASSERT_EQ(read->document.body.size(), 1u) << c.content;
    EXPECT_EQ(read->document.body[0].text, c.body) << c.content;
  }
}

// A text of nothing but line feeds is read without a table of its lines, which alone would
// take 16 bytes a line.
TEST(DocumentExchangeTest, ManyLinesAreReadWithoutALineTable) {
  // 2,097,152 lines of one byte each, so any cost per line far outweighs the text itself.
  const std::string newlines(size_t{2} << 20, '\n');
  const std::string front =
      "---\nformat: quorvel-document\nschemaVersion: 2\ndocument:\n  id: d\n  version: 1\n---\n" +
      newlines;
  struct Case {
    const char* name;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"plain Markdown",
       [&] {
         Result<DocumentContentSnapshot> read = DecodeDocumentExchange("a.md", newlines);
         PLUVO_ASSERT_OK(read);
         ASSERT_EQ(read->document.body.size(), 1u);
         // Compared inside EXPECT_TRUE so that a failure doesn't print two texts of 2 MiB.
         EXPECT_TRUE(read->document.body[0].text == newlines);
       }},
      {"front matter",
       [&] {
         Result<DocumentContentSnapshot> read = DecodeDocumentExchange("a.md", front);
         PLUVO_ASSERT_OK(read);
         ASSERT_EQ(read->document.body.size(), 1u);
         EXPECT_TRUE(read->document.body[0].text == newlines);
       }},
      {"anchor check", [&] { PLUVO_EXPECT_OK(ValidateExchangeAnchors(newlines)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A few copies of the 2 MiB text are fine; a table of its lines is 32 MiB.
    EXPECT_LT(PeakGrowthMiB(c.run), 24u);
  }
}

TEST(DocumentExchangeTest, RefusalsNameWhatIsWrong) {
  struct Case {
    const char* name;
    std::string filename;
    std::string content;
    std::string want;  // the whole text, or its start when it ends with "："
  };
  // One byte over the limit and plain ASCII, so only the size can cause the refusal.
  const std::string big(kMaxExchangeFileBytes + 1, 'a');
  // Some cases fix which fault is reported first: a second document or a syntax fault wins over an
  // alias earlier in the file. The quoted date key is a valid string, so it passes the key rule
  // and is refused as undeclared instead. The depth case opens 65 lists, one more than the 64
  // levels allowed.
  const Case cases[] = {
      {"too large", "a.md", big, "文件须为 UTF-8，且不超过 32 MiB"},
      {"not UTF-8", "a.md", "caf\xe9", "文件须为 UTF-8，且不超过 32 MiB"},
      {"text file", "a.txt", "# x", "仅支持 JSON、YAML 和 Markdown 文档"},
      {"no extension", "README", "# x", "仅支持 JSON、YAML 和 Markdown 文档"},
      {"bad JSON", "a.json", "{\"format\":", "JSON 格式错误"},
      {"front matter never closed", "a.md", "---\nformat: x\n", "Markdown frontmatter 未闭合"},
      {"empty front matter", "a.md", "---\n---\nbody", "文档格式错误："},
      {"empty YAML", "a.yaml", "", "文档格式错误：EOF"},
      {"YAML syntax", "a.yaml", "a: b: c\n", "文档格式错误："},
      {"front matter with body", "a.md",
       "---\nformat: quorvel-document\nschemaVersion: 2\ndocument:\n  id: d\n  version: 1\n"
       "  body: []\n---\nx",
       "Markdown frontmatter 不能重复包含 body"},
      {"two documents", "a.yaml", std::string(kExchangeYAML) + "---\nx: 1\n",
       "文件只能包含一个文档"},
      {"garbage after the document", "a.yaml", std::string(kExchangeYAML) + "---\n[\n",
       "文件只能包含一个文档"},
      {"float version", "a.yaml", ExchangeYAMLWith("version: 1", "version: 2.0"),
       "不支持 YAML 别名、标签或此字段值"},
      {"quoted version", "a.yaml", ExchangeYAMLWith("version: 1", "version: \"2\""),
       "不支持的字段或字段类型："},
      {"timestamp title", "a.yaml", ExchangeYAMLWith("title: T", "title: 2024-01-01"),
       "不支持 YAML 别名、标签或此字段值"},
      {"anchor and alias", "a.yaml",
       ExchangeYAMLWith("title: T\n  category: reference", "title: &t T\n  category: *t"),
       "不支持 YAML 别名、标签或此字段值"},
      {"alias and a second document", "a.yaml",
       ExchangeYAMLWith("title: T\n  category: reference", "title: &t T\n  category: *t") +
           "---\nx: 1\n",
       "文件只能包含一个文档"},
      {"alias before a syntax fault", "a.yaml",
       ExchangeYAMLWith("title: T\n  category: reference", "title: &t T\n  category: *t") +
           "a: b: c\n",
       "文档格式错误："},
      {"binary scalar", "a.yaml", ExchangeYAMLWith("title: T", "title: !!binary aGk="),
       "不支持 YAML 别名、标签或此字段值"},
      {"custom tag on a mapping", "a.yaml", ExchangeYAMLWith("document:\n", "document: !doc\n"),
       "不支持自定义 YAML 标签"},
      {"merge key", "a.yaml", ExchangeYAMLWith("  id: d1\n", "  id: d1\n  <<: {title: x}\n"),
       "字段名必须是字符串，不支持 YAML 合并"},
      {"numeric key", "a.yaml", ExchangeYAMLWith("  id: d1\n", "  id: d1\n  12: x\n"),
       "字段名必须是字符串，不支持 YAML 合并"},
      {"date key", "a.yaml", ExchangeYAMLWith("  id: d1\n", "  id: d1\n  2024-01-01: x\n"),
       "字段名必须是字符串，不支持 YAML 合并"},
      {"date key in the front matter", "a.md",
       "---\n2024-01-01: x\nformat: quorvel-document\nschemaVersion: 2\ndocument:\n  id: d\n"
       "  version: 1\n---\nbody",
       "字段名必须是字符串，不支持 YAML 合并"},
      {"quoted date key", "a.yaml",
       ExchangeYAMLWith("  id: d1\n", "  id: d1\n  \"2024-01-01\": x\n"),
       "不支持的字段或字段类型："},
      {"repeated key", "a.yaml", ExchangeYAMLWith("  title: T\n", "  title: T\n  title: U\n"),
       "重复字段：title"},
      {"undeclared key", "a.yaml", ExchangeYAMLWith("  title: T\n", "  title: T\n  author: x\n"),
       "不支持的字段或字段类型："},
      {"too deep", "a.yaml", std::string(65, '[') + std::string(65, ']'), "文档结构过于复杂"},
      {"wrong format word", "a.yaml", ExchangeYAMLWith("format: quorvel-document", "format: other"),
       "不支持的文档格式或版本；需要 quorvel-document / schemaVersion 2 或 3"},
      {"schema 1", "a.yaml", ExchangeYAMLWith("schemaVersion: 2", "schemaVersion: 1"),
       "不支持的文档格式或版本；需要 quorvel-document / schemaVersion 2 或 3"},
      {"blank id", "a.yaml", ExchangeYAMLWith("id: d1", "id: \"  \""),
       "结构化文档缺少有效的 id 或 version"},
      {"version 0", "a.yaml", ExchangeYAMLWith("version: 1", "version: 0"),
       "结构化文档缺少有效的 id 或 version"},
      {"empty body", "a.yaml",
       ExchangeYAMLWith("  body:\n    - type: section\n      id: section_abc\n      format: "
                        "markdown\n      text: \"# H\"\n",
                        "  body: []\n"),
       "unsupported document body version"},
      {"two raw blocks", "a.yaml",
       ExchangeYAMLWith("    - type: section\n      id: section_abc\n",
                        "    - type: raw\n      format: markdown\n      text: a\n"
                        "    - type: raw\n"),
       "正文块与章节结构不一致"},
      {"raw after a section", "a.yaml",
       std::string(kExchangeYAML) + "    - type: raw\n      format: markdown\n      text: a\n",
       "正文块与章节结构不一致"},
      {"marker inside a block", "a.yaml",
       ExchangeYAMLWith("text: \"# H\"", "text: \"# H\\n<!-- section-id: section_x -->\""),
       "正文块与章节结构不一致"},
  };
  for (const Case& c : cases) {
    Result<DocumentContentSnapshot> read = DecodeDocumentExchange(c.filename, c.content);
    // Stops the test at the first file that is accepted, because the checks below read the error.
    ASSERT_FALSE(read.ok()) << c.name;
    if (c.want.ends_with("：")) {
      EXPECT_TRUE(read.error().Message().starts_with(c.want))
          << c.name << ": " << read.error().Message();
      // A text ending in the colon must be followed by some detail, whose wording is left open.
      EXPECT_GT(read.error().Message().size(), c.want.size()) << c.name;
    } else {
      EXPECT_EQ(read.error().Message(), c.want) << c.name;
    }
  }
}

TEST(DocumentExchangeTest, NodeBudgetCountsTheWholeTree) {
  // Every item of the tags list is one node; the rest of the file and the
  // document node take 16 more.
  auto tagged = [](int count) {
    // Keys aren't counted. The 16 are the document node, the root mapping, its 3 values, the 6
    // values under "document", the block's mapping and its 4 values.
    std::string tags = "[";
    for (int i = 0; i < count; ++i) tags += i ? ",t" : "t";
    return ExchangeYAMLWith("tags: []", "tags: " + tags + "]");
  };
  // 99,984 tags and 16 other nodes make exactly 100,000, which is still allowed; one more tag is
  // refused.
  Result<DocumentContentSnapshot> fits = DecodeDocumentExchange("a.yaml", tagged(100000 - 16));
  PLUVO_EXPECT_OK(fits);
  Result<DocumentContentSnapshot> over = DecodeDocumentExchange("a.yaml", tagged(100000 - 15));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Message(), "文档结构过于复杂");
}

TEST(DocumentExchangeTest, AnchorCheckLooksOutsideFencesOnly) {
  struct Case {
    const char* markdown;
    bool ok;
  };
  // The second case repeats an id inside a fence, where it doesn't count. The fifth is refused for
  // the hyphen in "section-legacy1", and the last passes because the words alone, without a
  // comment, are no marker.
  const Case cases[] = {
      {"<!-- section-id: section_a -->\n# A\n<!-- section-id: section_b -->\n# B", true},
      {"<!-- section-id: section_a -->\n```\n<!-- section-id: section_a -->\n```\n# A", true},
      {"<!-- section-id: section_a -->\n# A\n<!-- section-id: section_a -->\n# B", false},
      {"text <!-- section-id: section_a --> in running text", false},
      {"<!-- section-id: section-legacy1 -->\n# A", false},
      {"<!-- section-id: not an id -->", false},
      {"plain text with section-id: but no comment", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidateExchangeAnchors(c.markdown).ok(), c.ok) << c.markdown;
  }
  // A malformed id and a repeated one share this text.
  EXPECT_EQ(ValidateExchangeAnchors("<!-- section-id: x -->").Message(), "章节 ID 无效或重复");
}

}  // namespace
}  // namespace pluvo::service::documents
