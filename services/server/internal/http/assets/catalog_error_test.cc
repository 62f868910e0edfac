// The asset-catalog error answer: every catalog failure, also wrapped, to its status,
// message and headers, in the order the table tests them.
#include "services/server/internal/http/assets/catalog_error.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "packages/base/context.h"
#include "packages/base/http_client.h"
#include "packages/base/sys_error.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/httpserver/router.h"
#include "packages/httpserver/testing/test_server.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/http/response/envelope.h"
#include "services/server/internal/service/generation/tasks/catalog_services.h"

namespace pluvo::http::assets {
namespace {

TEST(CatalogErrorTest, EachFailureAnswersItsStatusAndText) {
  Error answered;
  httpserver::Router router;
  router.Get("/fail", [&answered](httpserver::Request& req, httpserver::ResponseWriter& w) {
    CatalogError(req, w, answered);
  });
  PLUVO_ASSERT_OK(router.Err());
  httpserver::testing::TestServer server(router.AsHandler());
  httplib::Client client("127.0.0.1", server.port());

  const struct {
    Error err;
    int status;
    std::string message;
  } cases[] = {
      {Errorf("trash: %w", domain::ErrAssetInUse), 409, domain::ErrAssetInUse.Message()},
      // Busy is a conflict too, and answers as busy.
      {Errorf("lock: %w", domain::ErrCatalogMetadataBusy), 503, kCatalogBusyMessage},
      {Errorf("scope: %w", domain::ErrLegacyProjectReadOnly), 403,
       "scope: 旧项目为只读，仅支持查看、预览和导出"},
      {domain::ErrProjectWritesPending, 403, domain::ErrProjectWritesPending.Message()},
      {Errorf("move: %w", domain::ErrAssetLibraryReadOnly), 503, "素材库当前为只读"},
      {Errorf("%w: folder", domain::ErrInvalidCatalogData), 400, "invalid catalog data: folder"},
      {domain::ErrCatalogRecordNotFound, 404, "catalog record not found"},
      {SysError("open", "/x/y", ENOENT), 404, SysError("open", "/x/y", ENOENT).Message()},
      {Errorf("write: %w", domain::ErrCatalogConflict), 409, "write: catalog conflict"},
      {domain::ErrUnsupportedCatalogVersion, 409, "unsupported catalog version"},
      {service::generation::tasks::ErrAssetRequiresLocalMaterialization(), 409,
       "asset requires local materialization"},
      {Errorf("upload: %w", ErrCanceled()), 408, "upload: context canceled"},
      // The bucket away: the client sends the same operation again later.
      {Errorf("put object: %w", httpclient::ErrUnavailable()), 503,
       kCatalogStorageUnavailableMessage},
      {Error("disk on fire"), 500, "internal error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.Message());
    answered = c.err;
    httplib::Result res = client.Get("/fail");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    nlohmann::json body = nlohmann::json::parse(res->body);
    EXPECT_EQ(body["code"], c.status);
    EXPECT_EQ(body["message"], c.message);
    EXPECT_FALSE(body.contains("reason")) << res->body;
    EXPECT_EQ(body["success"], false);
    const bool busy = c.message == kCatalogBusyMessage;
    // Every 503 that passes tells when to ask again, the busy catalog itself; the read-only
    // library's refusal stands, and asking again changes nothing.
    const bool stands = c.message == "素材库当前为只读";
    EXPECT_EQ(
        res->get_header_value("Retry-After"),
        busy ? "1"
             : (c.status == 503 && !stands ? std::string(response::kUnavailableRetryAfter) : ""));
    EXPECT_EQ(res->get_header_value("Cache-Control"), busy ? "no-store" : "");
  }
}

}  // namespace
}  // namespace pluvo::http::assets
