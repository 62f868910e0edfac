// The workspace routes as serve assembles them: the documents and state answers carry the
// project's reference assets with their content addresses.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/app/app_test_support.h"
#include "services/server/internal/repository/sqlite_open.h"
#include "services/server/internal/service/workspacepaths/resolve.h"

namespace pluvo::app {
namespace {

// Adds nothing to AppTest; the name only groups the tests of this area.
class DocumentServeTest : public testing::AppTest {};

// Starts the server first, then writes the asset rows straight into its database, so that the
// answers are checked without going through an upload.
TEST_F(DocumentServeTest, DocumentAnswersCarryTheProjectsReferenceAssets) {
  const Context ctx = Context::Background();
  Config config = BaseConfig();
  PLUVO_ASSERT_OK(Serve(config).Start(ctx));
  httplib::Client client = Client();
  const std::string id = NewProject("素材");
  ASSERT_FALSE(id.empty());

  Result<service::workspacepaths::WorkspacePaths> paths =
      service::workspacepaths::ResolveWorkspacePaths(config.workspace_dir);
  PLUVO_ASSERT_OK(paths);
  // A second connection to the server's own database, found from the same workspace_dir the config
  // gave to Serve.
  auto db = repository::OpenSQLite(ctx, paths->DatabasePath());
  PLUVO_ASSERT_OK(db);
  // The library asset goes in first because the reference row below names it as asset-1.
  PLUVO_ASSERT_OK((*db)
                      ->Exec(ctx,
                             "INSERT INTO library_assets (id, project_id, kind, filename, "
                             "mime_type, size_bytes, rel_path, created_at, updated_at) VALUES "
                             "('asset-1', ?, 'image', 'hero.png', 'image/png', 3, 'hero.png', "
                             "'2026-01-02 03:04:05', '2026-01-02 03:04:05')",
                             id)
                      .error());
  PLUVO_ASSERT_OK((*db)
                      ->Exec(ctx,
                             "INSERT INTO project_reference_assets (id, project_id, asset_id, "
                             "sort_order, created_at, updated_at) VALUES ('ref-1', ?, 'asset-1', "
                             "1, '2026-01-02 03:04:05', '2026-01-02 03:04:05')",
                             id)
                      .error());
  // The rows are complete and this connection is gone before the first request reads them.
  PLUVO_EXPECT_OK((*db)->Close());

  for (const std::string path : {"/workspace/state", "/workspace/documents"}) {
    SCOPED_TRACE(path);
    auto [status, body] = Get("/api/v1/projects/" + id + path);
    // Stops here on a failed status, since the lookups below expect an answer with data in it.
    ASSERT_EQ(status, 200) << body.dump();
    const nlohmann::json& assets = body["data"]["assets"];
    ASSERT_EQ(assets.size(), 1u) << body.dump();
    // The answer is identified by the reference row, ref-1, and not by the library row, asset-1;
    // the filename comes from the library row. The content address below is built from ref-1 too.
    EXPECT_EQ(assets[0]["id"], "ref-1");
    EXPECT_EQ(assets[0]["filename"], "hero.png");
    EXPECT_EQ(assets[0]["url"], "/api/v1/projects/" + id + "/assets/ref-1/content") << body.dump();
  }
  PLUVO_ASSERT_OK(app_->Close(ctx));
}

}  // namespace
}  // namespace pluvo::app
