/*
 * Checks how registry rows turn into section records: which section becomes the parent of which,
 * and what the JSON of an answer holds. Both tests build their rows with a small helper and pass
 * them through RecordsFromModels; the first compares child and parent pairs, the second the whole
 * encoded text.
 */
#include "services/server/internal/service/documents/sections/section_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pluvo::service::documents::sections {
namespace {

using repository::documents::DocumentSectionModel;

DocumentSectionModel Row(std::string document, std::string id, int level,
                         std::string status = "active") {
  DocumentSectionModel row;
  row.project_id = "p1";
  row.document_id = std::move(document);
  row.section_id = std::move(id);
  row.heading_level = level;
  row.status = std::move(status);
  return row;
}

// Each entry reads child<parent: "b<a" puts b under a, and "e<" means that e has no parent.
std::vector<std::string> Parents(const std::vector<Record>& records) {
  std::vector<std::string> out;
  for (const Record& r : records) out.push_back(r.section_id + "<" + r.parent_section_id);
  return out;
}

TEST(RecordsFromModelsTest, ParentsAreTheNearestActiveHigherSectionOfTheSameDocument) {
  // d skips c (3) and b (2) because a parent needs a lower level, and lands on a. f finds only the
  // missing "gone" above it, and i passes over the duplicated h to reach g.
  std::vector<Record> records = RecordsFromModels({
      Row("d1", "a", 1),
      Row("d1", "b", 2),
      Row("d1", "c", 3),
      Row("d1", "lone", 0, "detached"),
      Row("d1", "d", 2),
      Row("d2", "e", 2),
      Row("d3", "gone", 1, "missing"),
      Row("d3", "f", 2),
      Row("d1", "g", 1),
      Row("d1", "h", 1, "duplicated"),
      Row("d1", "i", 2),
  });
  EXPECT_THAT(Parents(records), ::testing::ElementsAre("a<", "b<a", "c<b", "lone<", "d<a", "e<",
                                                       "gone<", "f<", "g<", "h<", "i<g"));
}

TEST(RecordsFromModelsTest, EncodesColumnsAndLeavesEmptyOnesOut) {
  DocumentSectionModel row = Row("d1", "a", 2);
  row.section_type = "scene";
  row.title = "T";
  row.line_start = 3;
  row.line_end = 5;
  row.created_at = Time::FromUnixNano(1714550400500000000);
  // The bare second row shows which keys are written even when empty: sectionId and status stay,
  // documentId and headingLevel go.
  std::vector<Record> records = RecordsFromModels({row, Row("", "", 0, "")});
  EXPECT_EQ(json::Marshal(records),
            "[{\"projectId\":\"p1\",\"sectionId\":\"a\",\"documentId\":\"d1\",\"type\":\"scene\","
            "\"title\":\"T\",\"metadataJson\":\"{}\",\"status\":\"active\",\"headingLevel\":2,"
            "\"lineStart\":3,\"lineEnd\":5,\"createdAt\":\"2024-05-01T08:00:00.5Z\"},"
            "{\"projectId\":\"p1\",\"sectionId\":\"\",\"type\":\"unknown\",\"metadataJson\":"
            "\"{}\",\"status\":\"\"}]");
}

}  // namespace
}  // namespace pluvo::service::documents::sections
