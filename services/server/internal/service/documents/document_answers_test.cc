// The bytes of the document answers, on a real SQLite file and on the PostgreSQL test
// server, compared with the answers kept in testdata/answers: the cached encodings, the
// spliced runs and the listings carried from write to write must answer exactly what
// encoding every document afresh answered. Times and the temporary directory are the only
// parts masked. PLUVO_RECORD_DOCUMENT_ANSWERS=1 writes the files instead.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "packages/base/json.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/service/documents/document_write_test_support.h"

namespace pluvo::service::documents {
namespace {

using documentrecords::CreateWorkspaceDocumentRequest;
using documentrecords::UpdateWorkspaceDocumentRequest;
using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;

std::string AnswerPath(std::string_view name) {
  return std::string(PLUVO_DOCUMENTS_TESTDATA) + "/answers/" + std::string(name) + ".json";
}

// The answer with the value of every "...At" key after a quote ("updatedAt", "createdAt")
// and every mention of dir replaced, so that only what a run cannot fix is left out.
std::string Masked(std::string answer, const std::string& dir) {
  for (size_t at = answer.find(dir); at != std::string::npos; at = answer.find(dir, at)) {
    answer.replace(at, dir.size(), "<dir>");
  }
  static constexpr std::string_view kTimeKey = "At\":\"";
  for (size_t at = answer.find(kTimeKey); at != std::string::npos; at = answer.find(kTimeKey, at)) {
    const size_t begin = at + kTimeKey.size();
    const size_t end = answer.find('"', begin);
    if (end == std::string::npos) break;
    answer.replace(begin, end - begin, "<time>");
    at = begin;
  }
  return answer;
}

// Headings carry their section markers, so no random id reaches the answers.
std::string Marked(std::string_view section, std::string_view heading, std::string_view body) {
  return "<!-- section-id: section_" + std::string(section) + " -->\n" + std::string(heading) +
         "\n\n" + std::string(body) + "\n\n";
}

class DocumentAnswersTest : public testing::DocumentWriteTest {
 protected:
  template <typename T>
  void ExpectAnswer(std::string_view name, const Result<T>& answer) {
    SCOPED_TRACE(std::string(name));
    ASSERT_TRUE(answer.ok()) << answer.error().Message();
    Result<std::string> encoded = json::MarshalChecked(*answer);
    ASSERT_TRUE(encoded.ok()) << encoded.error().Message();
    const std::string got = Masked(*encoded, dir_.path());
    const std::string path = AnswerPath(name);
    if (std::getenv("PLUVO_RECORD_DOCUMENT_ANSWERS") != nullptr) {
      std::ofstream(path, std::ios::binary) << got;
      return;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << "no kept answer " << path;
    std::stringstream want;
    want << in.rdbuf();
    EXPECT_EQ(got, want.str());
  }
  // A read answers alike as the document and as the answer of the read route.
  void ExpectRead(std::string_view name, const std::string& id) {
    ExpectAnswer(name, service_->GetWorkspaceDocument(ctx_, "p1", id));
    ExpectAnswer(name, service_->GetWorkspaceDocumentAnswer(ctx_, "p1", id));
  }
};

TEST_P(DocumentAnswersTest, WritesReadsRenamesAndDeletesAnswerTheKeptBytes) {
  const std::string a1 = Marked("00000000000000a1", "# 第一幕", "夜市的灯亮起。") +
                         Marked("00000000000000a2", "## 场景一", "人群涌来。\n\n- 摊位\n- 灯笼") +
                         Marked("00000000000000a3", "## 场景二", "> 远处有歌声。");
  ExpectAnswer("01_create_folder",
               service_->CreateDocumentFolder(ctx_, "p1", {.id = "f1", .name = "草稿"}));
  ExpectAnswer("02_create_a", Create("p1", {.id = "a",
                                            .title = "第一集",
                                            .content = a1,
                                            .category = "screenplay",
                                            .tags = {"夜", "市"}}));
  ExpectAnswer("03_create_b", Create("p1", {.id = "b",
                                            .title = "人物",
                                            .content = Marked("00000000000000b1", "# 人物", "小林"),
                                            .category = "character"}));
  ExpectAnswer("04_create_c_in_folder",
               Create("p1", {.id = "c",
                             .title = "备忘",
                             .content = "没有标题的段落。\n\n第二段 <b>&</b>\u2028。",
                             .category = "reference",
                             .folder_id = "f1"}));
  ExpectRead("05_read_a", "a");

  const std::string a2 = a1 + Marked("00000000000000a4", "## 场景三", "雨停了。");
  ExpectAnswer("06_write_a", Update("p1", "a", {.content = a2, .expected_version = 1}));
  ExpectRead("07_read_a_written", "a");
  ExpectAnswer("08_rename_b", Update("p1", "b", {.title = "人物表", .expected_version = 1}));
  ExpectAnswer("09_move_a", Update("p1", "a", {.sort_order = 9, .expected_version = 2}));
  ExpectAnswer("10_rename_folder",
               service_->UpdateDocumentFolder(ctx_, "p1", "f1", {.name = std::string("旧稿")}));

  // Another instance over the same database writes c: the answers of this one follow.
  std::shared_ptr<Service> other = NewWriteService(/*shared_lock=*/false);
  PLUVO_ASSERT_OK(other->UpdateWorkspaceDocument(
      ctx_, "p1", "c", {.content = std::string("另一个实例写的。"), .expected_version = 1}));
  ExpectRead("11_read_c_written_elsewhere", "c");
  ExpectAnswer("12_delete_b",
               service_->DeleteWorkspaceDocumentWithExpectedVersion(ctx_, "p1", "b", 2));
  ExpectRead("13_read_b_deleted", "b");
  ExpectAnswer("14_list", service_->ListWorkspaceDocuments(ctx_, "p1"));
  PLUVO_ASSERT_OK(other->DeleteWorkspaceDocumentWithExpectedVersion(ctx_, "p1", "c", 2));
  ExpectAnswer(
      "15_create_after_delete_elsewhere",
      Create("p1", {.id = "d", .title = "尾声", .content = "完。", .category = "reference"}));
  ExpectRead("16_read_d", "d");
  // Deleted and made again elsewhere at the same version: this instance's decode of the
  // first one no longer answers.
  PLUVO_ASSERT_OK(other->DeleteWorkspaceDocumentWithExpectedVersion(ctx_, "p1", "d", 1));
  PLUVO_ASSERT_OK(other->CreateWorkspaceDocument(
      ctx_, "p1", {.id = "d", .title = "尾声", .content = "重写。", .category = "reference"}));
  ExpectRead("17_read_d_made_again_elsewhere", "d");
  ExpectAnswer("18_delete_a",
               service_->DeleteWorkspaceDocumentWithExpectedVersion(ctx_, "p1", "a", 3));
}

// The listing a delete answers from goes on to the next write: the section ids of the
// documents after the deleted one are still found where they now stand.
TEST_P(DocumentAnswersTest, AWriteAfterADeleteStillFindsTheIdsOfTheDocumentsAfterIt) {
  for (const char* id : {"a", "b", "c"}) {
    PLUVO_ASSERT_OK(
        Create("p1", {.id = id,
                      .title = id,
                      .content = Marked(std::string("00000000000000") + id + "1", "# 标题", "正文"),
                      .category = "reference"}));
  }
  PLUVO_ASSERT_OK(service_->DeleteWorkspaceDocumentWithExpectedVersion(ctx_, "p1", "b", 1));
  auto created = Create("p1", {.id = "d",
                               .title = "d",
                               .content = Marked("00000000000000c1", "# 标题", "正文"),
                               .category = "reference"});
  PLUVO_ASSERT_OK(created);
  EXPECT_EQ(created->document.content.find("section_00000000000000c1"), std::string::npos)
      << "c holds that id: " << created->document.content;
  ASSERT_EQ(created->state.documents.size(), 3u);
  EXPECT_EQ(created->state.documents[1].id, "c");
}

INSTANTIATE_TEST_SUITE_P(Engines, DocumentAnswersTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::service::documents
