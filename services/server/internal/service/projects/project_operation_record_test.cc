// The operation records on a real directory: a record is written only when its own
// reader takes it back.
#include "services/server/internal/service/projects/project_operation_record.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "packages/base/testing/status_matchers.h"
#include "packages/sqldb/testing/temp_dir.h"

namespace pluvo::service::projects {
namespace {

ProjectMetadataOperation OperationRecord(std::string description) {
  ProjectMetadataOperation record;
  record.digest = std::string(64, 'a');
  record.project_id = "project-0123";
  record.name = "夜市";
  record.description = std::move(description);
  record.updated_at = "2024-05-01T00:00:00Z";
  return record;
}

TEST(ProjectOperationRecordTest, WritesOnlyWhatItsReaderTakesBack) {
  sqldb::testing::TempDir dir;
  const std::string path = ProjectOperationPath(dir.path(), std::string(64, 'b'));

  // A description at the metadata rule's limit, every character escaped, still fits.
  const ProjectMetadataOperation fits = OperationRecord(std::string(4000, '\x01'));
  PLUVO_ASSERT_OK(WriteProjectOperation(path, fits));
  auto back = ReadProjectOperation(path, fits.digest);
  PLUVO_ASSERT_OK(back);
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ(**back, fits);

  Error err = WriteProjectOperation(path, OperationRecord(std::string(64 * 1024, 'x')));
  EXPECT_TRUE(Is(err, ErrProjectOperationRecordTooLarge)) << err.Message();
  EXPECT_EQ(err.Kind(), ErrorKind::kInvalidInput);
  back = ReadProjectOperation(path, fits.digest);
  PLUVO_ASSERT_OK(back);
  EXPECT_EQ(**back, fits);  // the earlier record stays
  EXPECT_EQ(
      std::distance(std::filesystem::directory_iterator(std::filesystem::path(path).parent_path()),
                    std::filesystem::directory_iterator()),
      1);
}

}  // namespace
}  // namespace pluvo::service::projects
