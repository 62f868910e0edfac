// Export, import preview and import of exchange files through the document service, on a
// real SQLite file and on the PostgreSQL test server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/service/documentrecords/version_conflict.h"
#include "services/server/internal/service/documents/document_write_test_support.h"
#include "services/server/internal/service/documents/exchange_codec.h"

namespace pluvo::service::documents {
namespace {

using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

constexpr char kCopyWarning[] =
    "将在项目根目录新建副本，保留现有文档；文档与章节使用新身份，文件中的旧版本号不用于覆盖。";

class DocumentExchangeServiceTest : public testing::DocumentWriteTest {
 protected:
  static DocumentImportRequest Request(std::string filename, std::string content,
                                       std::string operation = "op1") {
    return {.filename = std::move(filename),
            .content = std::move(content),
            .operation_id = std::move(operation)};
  }

  DocumentImportPreview PreviewOK(const DocumentImportRequest& request) {
    Result<DocumentImportPreview> preview = service_->PreviewDocumentImport(ctx_, "p1", request);
    EXPECT_TRUE(preview.ok()) << preview.error().Message();
    return preview.ok() ? *preview : DocumentImportPreview{};
  }

  std::string ExportOK(const std::string& id, const std::string& format, int64_t version) {
    Result<DocumentExport> exported = service_->ExportDocument(ctx_, "p1", id, format, version);
    EXPECT_TRUE(exported.ok()) << exported.error().Message();
    return exported.ok() ? exported->content : "";
  }
};

TEST_P(DocumentExchangeServiceTest, PreviewGivesIdentitiesTheOperationDerives) {
  DocumentImportRequest request = Request("第一集.md", "# 开场\n\n正文\n\n## 第二场");
  DocumentImportPreview first = PreviewOK(request);
  EXPECT_THAT(first.document.id, MatchesRegex("doc-import-[0-9a-f]{32}"));
  EXPECT_EQ(first.document.title, "第一集");
  EXPECT_EQ(first.document.category, "reference");
  EXPECT_EQ(first.document.version, 1);
  EXPECT_THAT(first.document.content,
              MatchesRegex("<!-- section-id: section_[0-9a-f]{24} -->\n# 开场\n\n正文\n\n"
                           "<!-- section-id: section_[0-9a-f]{24} -->\n## 第二场"));
  EXPECT_EQ(first.sections, 2);
  EXPECT_TRUE(first.can_import);
  EXPECT_THAT(first.preview_hash, MatchesRegex("[0-9a-f]{64}"));
  EXPECT_THAT(first.warnings, ElementsAre(kCopyWarning));
  EXPECT_TRUE(first.blockers.empty());

  DocumentImportPreview again = PreviewOK(request);
  EXPECT_EQ(again.document.id, first.document.id);
  EXPECT_EQ(again.document.content, first.document.content);
  EXPECT_EQ(again.preview_hash, first.preview_hash);

  DocumentImportPreview other = PreviewOK(Request("第一集.md", request.content, "op2"));
  EXPECT_NE(other.document.id, first.document.id);
  EXPECT_NE(other.document.content, first.document.content);
  EXPECT_NE(other.preview_hash, first.preview_hash);

  request.title = "  新标题 ";
  DocumentImportPreview renamed = PreviewOK(request);
  EXPECT_EQ(renamed.document.title, "新标题");
  EXPECT_EQ(renamed.warnings.size(), 2u);
  EXPECT_NE(renamed.preview_hash, first.preview_hash);
  request.title = "";
  Result<DocumentImportPreview> untitled = service_->PreviewDocumentImport(ctx_, "p1", request);
  ASSERT_FALSE(untitled.ok());
  EXPECT_EQ(untitled.error().Message(), "invalid document input: 文档标题不能为空");

  // A text too long for any document is refused as the stored document would be, the
  // missing title first.
  DocumentImportRequest oversized = Request("长.md", "# A\n" + std::string(4 * 1024 * 1024, 'a'));
  Result<DocumentImportPreview> too_long = service_->PreviewDocumentImport(ctx_, "p1", oversized);
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().Message(), "invalid document input: 文档标题或正文超出范围");
  oversized.title = " ";
  too_long = service_->PreviewDocumentImport(ctx_, "p1", oversized);
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().Message(), "invalid document input: 文档标题不能为空");
}

TEST_P(DocumentExchangeServiceTest, ImportCreatesTheCopyOnlyUnderTheFreshHash) {
  DocumentImportRequest request = Request("第一集.md", "# 开场\n\n正文");
  const DocumentImportPreview preview = PreviewOK(request);
  for (const std::string& hash : {std::string(), std::string(64, 'a')}) {
    request.preview_hash = hash;
    Result<documentrecords::WorkspaceDocumentMutationResponse> refused =
        service_->ImportDocument(ctx_, "p1", request);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().Message(),
              "invalid document input: 文件、选项或引用已变化，请重新预览并确认");
  }
  EXPECT_TRUE(
      repository::IsRecordNotFound(contents_->Get(ctx_, "p1", preview.document.id).error()));

  request.preview_hash = preview.preview_hash;
  Result<documentrecords::WorkspaceDocumentMutationResponse> imported =
      service_->ImportDocument(ctx_, "p1", request);
  PLUVO_ASSERT_OK(imported);
  EXPECT_EQ(imported->document.id, preview.document.id);
  EXPECT_EQ(imported->document.content, preview.document.content);
  EXPECT_EQ(Stored("p1", preview.document.id).content, preview.document.content);
  ASSERT_EQ(imported->state.documents.size(), 1u);

  // The same import again is answered by the stored copy; another file under the same
  // operation meets it and is refused.
  Result<documentrecords::WorkspaceDocumentMutationResponse> replayed =
      service_->ImportDocument(ctx_, "p1", request);
  PLUVO_ASSERT_OK(replayed);
  EXPECT_EQ(replayed->document.version, 1);
  DocumentImportRequest changed = Request("第一集.md", "# 别的");
  changed.preview_hash = PreviewOK(changed).preview_hash;
  Result<documentrecords::WorkspaceDocumentMutationResponse> conflict =
      service_->ImportDocument(ctx_, "p1", changed);
  ASSERT_FALSE(conflict.ok());
  EXPECT_TRUE(documentrecords::IsWorkspaceVersionConflict(conflict.error()));
}

// The preview prepares what the import creates, block identities included: a file that
// the creation can store is offered, and one it cannot store fails both with one error.
TEST_P(DocumentExchangeServiceTest, PreviewAndImportAgreeOnWhatCanBeStored) {
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"table", "| a | b |\n|---|---|\n| 1 | 2 |"},
      {"list opening with a list", "- - a"},
      {"ordered item opening with a list", "1. - x"},
      // A backtick line with a backtick after its run is a paragraph to the parser, and
      // the heading below it must get its marker.
      {"heading below a backtick line", "``` a`b\n# A"},
  };
  int operation = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DocumentImportRequest request =
        Request(std::string(c.name) + ".md", c.content, "agree" + std::to_string(++operation));
    Result<DocumentImportPreview> preview = service_->PreviewDocumentImport(ctx_, "p1", request);
    // Every row is a document the creation can store.
    EXPECT_TRUE(preview.ok()) << preview.error().Message();
    if (preview.ok()) {
      EXPECT_TRUE(preview->can_import);
      request.preview_hash = preview->preview_hash;
    }
    Result<documentrecords::WorkspaceDocumentMutationResponse> imported =
        service_->ImportDocument(ctx_, "p1", request);
    ASSERT_EQ(imported.ok(), preview.ok())
        << (preview.ok() ? imported.error().Message() : preview.error().Message());
    if (!preview.ok()) {
      EXPECT_EQ(imported.error().Message(), preview.error().Message());
    }
  }
}

TEST_P(DocumentExchangeServiceTest, MentionsPointAtTheCopyOrAtDocumentsOfTheProject) {
  auto target = Create("p1", {.id = "d2",
                              .title = "人物",
                              .content = "<!-- section-id: section_b2 -->\n## 甲",
                              .category = "character"});
  PLUVO_ASSERT_OK(target);
  const std::string file = R"j({"format":"quorvel-document","schemaVersion":2,"document":{)j"
                           R"j("id":"orig","version":4,"title":"T","category":"reference",)j"
                           R"j("tags":[" a ","a",""],"folderId":"f1","body":[)j"
                           R"j({"id":"section_s1","type":"section","format":"markdown",)j"
                           R"j("text":"# A\n见 @[自己](mention://orig/section_s1#frag) )j"
                           R"j(@[甲](mention://d2/section_b2) @[甲再](mention://d2/section_b2) )j"
                           R"j(@[无](mention://missing) @[坏](mention://a/b/c) )j"
                           R"j(@[缺](mention://orig/section_nope)\n)j"
                           R"j(    @[代码](mention://missing2)"}]}})j";
  DocumentImportRequest request = Request("x.json", file);
  DocumentImportPreview preview = PreviewOK(request);
  const std::string& content = preview.document.content;
  EXPECT_THAT(content, HasSubstr("@[自己](mention://" + preview.document.id + "/section_"));
  EXPECT_THAT(content, HasSubstr("#frag)"));
  EXPECT_THAT(content, HasSubstr("@[甲](mention://d2/section_b2)"));
  EXPECT_THAT(content, HasSubstr("    @[代码](mention://missing2)"));
  EXPECT_EQ(preview.references, 4);  // orig/s1, d2/b2, missing, orig/nope; not the bad one
  EXPECT_THAT(preview.blockers, ElementsAre("目标项目中缺少引用文档或章节：missing/",
                                            "无法识别的文档引用：mention://a/b/c",
                                            "文件内的自引用章节不存在：section_nope"));
  EXPECT_THAT(
      preview.warnings,
      ElementsAre(kCopyWarning, "标题和标签将按现有保存规则去除多余空白、空标签及重复标签。",
                  "源文件夹和父文档关系不导入；副本放在项目根目录。",
                  "引用将连接目标项目中的「人物」（版本 1）。"));
  EXPECT_FALSE(preview.can_import);
  EXPECT_THAT(preview.document.tags, ElementsAre("a"));
  EXPECT_TRUE(preview.document.folder_id.empty());
}

TEST_P(DocumentExchangeServiceTest, AReferencedDocumentChangedSinceThePreviewStopsTheImport) {
  auto target =
      Create("p1", {.id = "d2", .title = "人物", .content = "# 甲", .category = "character"});
  PLUVO_ASSERT_OK(target);
  DocumentImportRequest request = Request("x.md", "# A\n@[人物](mention://d2)");
  request.preview_hash = PreviewOK(request).preview_hash;
  auto updated = Update("p1", "d2", {.content = "# 乙", .expected_version = 1});
  PLUVO_ASSERT_OK(updated);
  Result<documentrecords::WorkspaceDocumentMutationResponse> stale =
      service_->ImportDocument(ctx_, "p1", request);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().Message(),
            "invalid document input: 文件、选项或引用已变化，请重新预览并确认");
}

TEST_P(DocumentExchangeServiceTest, ImagesAndMediaOfTheFileAreChecked) {
  AddLinkedAsset("p1", "a1");
  const std::string body =
      "# A\n"
      "![远](https://example.com/x.png) ![远2](<https://example.com/y.png> \"t\")\n"
      "![本地](images/x.png) ![内嵌](data:image/png;base64,AAAA)\n"
      "![素材](/api/v1/media-assets/a1/content) ![缺](/api/v1/media-assets/gone/content)\n"
      "```\n![代码](local.png)\n```\n"
      "    ![缩进](local2.png)";
  DocumentImportPreview preview = PreviewOK(Request("x.md", body));
  EXPECT_EQ(preview.assets, 2);
  EXPECT_THAT(
      preview.blockers,
      ElementsAre("文档素材不存在、已删除或未关联当前项目：gone",
                  "本地或内嵌图片须先上传素材库并使用素材地址：images/x.png",
                  "本地或内嵌图片须先上传素材库并使用素材地址：data:image/png;base64,AAAA"));
  EXPECT_THAT(
      preview.warnings,
      ElementsAre(kCopyWarning,
                  "素材源文件不随文档导入，仅使用已关联当前项目的同一素材；不会复制或自动关联。",
                  "正文含外部图片地址，保留原地址但不会下载图片，离线时可能不可用。",
                  "正文含外部图片地址，保留原地址但不会下载图片，离线时可能不可用。"));

  const std::string listed =
      "---\nformat: quorvel-document\nschemaVersion: 2\ndocument:\n  id: d\n  version: 1\n"
      "  title: T\n  category: reference\n  assetIds: []\n---\n"
      "# A\n![素材](/api/v1/media-assets/a1/content)";
  EXPECT_THAT(PreviewOK(Request("x.md", listed)).blockers,
              ElementsAre("assetIds 与正文中的素材引用不一致"));
}

TEST_P(DocumentExchangeServiceTest, ExportWritesTheStoredDocumentAtItsVersion) {
  auto created = Create("p1", {.id = "d1",
                               .title = "第一集",
                               .content = "# 开场\n\n正文 <b>",
                               .category = "screenplay",
                               .tags = {"悬疑"}});
  PLUVO_ASSERT_OK(created);
  for (int64_t version : {0, 2, -1}) {
    Result<DocumentExport> stale = service_->ExportDocument(ctx_, "p1", "d1", "yaml", version);
    ASSERT_FALSE(stale.ok());
    EXPECT_TRUE(documentrecords::IsWorkspaceVersionConflict(stale.error()))
        << stale.error().Message();
  }
  Result<DocumentExport> word = service_->ExportDocument(ctx_, "p1", "d1", "JSON", 1);
  ASSERT_FALSE(word.ok());
  EXPECT_EQ(word.error().Message(), "invalid document input: 不支持的导出格式");
  EXPECT_TRUE(repository::IsRecordNotFound(
      service_->ExportDocument(ctx_, "p1", "none", "yaml", 1).error()));

  Result<DocumentExport> exported = service_->ExportDocument(ctx_, "p1", "d1", "yaml", 1);
  PLUVO_ASSERT_OK(exported);
  EXPECT_EQ(exported->title, "第一集");
  EXPECT_EQ(exported->format, "yaml");
  EXPECT_EQ(exported->version, 1);
  EXPECT_EQ(exported->warnings.size(), 2u);
  Result<DocumentContentSnapshot> read = DecodeDocumentExchange("第一集.yaml", exported->content);
  PLUVO_ASSERT_OK(read);
  EXPECT_EQ(read->schema_version, 2);
  EXPECT_TRUE(read->document.block_identities.empty());
  EXPECT_EQ(read->document.body, DatabaseDocumentBlocks(created->document.content));

  // Every encoding imports as the same copy.
  std::string content;
  for (const char* format : {"json", "yaml", "markdown"}) {
    const std::string name =
        std::string("f.") + (format == std::string("markdown") ? "md" : format);
    DocumentImportPreview preview = PreviewOK(Request(name, ExportOK("d1", format, 1)));
    EXPECT_TRUE(preview.can_import) << format;
    EXPECT_EQ(preview.document.category, "screenplay");
    if (content.empty()) content = preview.document.content;
    EXPECT_EQ(preview.document.content, content) << format;
  }

  Exec("UPDATE document_sections SET subtype = 'x' WHERE document_id = 'd1'");
  Result<DocumentExport> refused = service_->ExportDocument(ctx_, "p1", "d1", "json", 1);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(),
            "invalid document input: 此文档包含当前交换格式无法保留的章节登记信息，暂不能导出");
}

TEST_P(DocumentExchangeServiceTest, OnlyActiveDatabaseProjectsExchangeDocuments) {
  for (const char* project : {"legacy", "archived"}) {
    SCOPED_TRACE(project);
    EXPECT_FALSE(service_->ExportDocument(ctx_, project, "d1", "json", 1).ok());
    Result<DocumentImportPreview> preview =
        service_->PreviewDocumentImport(ctx_, project, Request("a.md", "# x"));
    ASSERT_FALSE(preview.ok());
    EXPECT_TRUE(Is(preview.error(), domain::ErrLegacyProjectReadOnly)) << preview.error().Message();
  }
  for (const char* operation : {"", "bad id", "."}) {
    Result<DocumentImportPreview> refused =
        service_->PreviewDocumentImport(ctx_, "p1", Request("a.md", "# x", operation));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().Message(), "invalid document input: operationId 无效");
  }
  Result<DocumentImportPreview> text =
      service_->PreviewDocumentImport(ctx_, "p1", Request("a.txt", "# x"));
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().Message(), "invalid document input: 仅支持 JSON、YAML 和 Markdown 文档");
}

INSTANTIATE_TEST_SUITE_P(Engines, DocumentExchangeServiceTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::service::documents
