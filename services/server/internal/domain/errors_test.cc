/*
 * Holds the domain errors to what callers depend on: identity, kind and message text. The sentinel
 * tests wrap errors and look for them again, while the model catalog tests go from a reason to its
 * text and kind. Changing a sentinel's text or a reason's wording can fail here.
 */
#include "services/server/internal/domain/errors.h"

#include <gtest/gtest.h>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/agent_model_catalog_error.h"

namespace pluvo::domain {
namespace {

// Compares the listed sentinels pair by pair, so that two of them sharing one identity would show
// up.
TEST(DomainErrorsTest, SentinelsKeepIdentityThroughWraps) {
  const Error* all[] = {
      &ErrAssetInUse,
      &ErrAssetLibraryReadOnly,
      &ErrUnsupportedCatalogVersion,
      &ErrInvalidCatalogData,
      &ErrCatalogConflict,
      &ErrCatalogRecordNotFound,
      &ErrCatalogMetadataBusy,
      &ErrDocumentAssociationPreventsChange,
      &ErrProjectDirectoryInUse,
      &ErrProjectDirectoryMoveDenied,
      &ErrLegacyProjectReadOnly,
      &ErrProjectWritesPending,
  };
  for (const Error* e : all) {
    ASSERT_TRUE(*e);
    // Two wraps deep, with the sentinel once at the front of the text and once behind a prefix.
    Error wrapped = Errorf("loading: %w", Errorf("%w: scope", *e));
    EXPECT_TRUE(Is(wrapped, *e)) << e->Message();
    for (const Error* other : all) {
      // The busy error wraps the conflict error, so that one pair may match; the reverse pair is
      // still tested.
      if (other == e || (e == &ErrCatalogMetadataBusy && other == &ErrCatalogConflict)) continue;
      EXPECT_FALSE(Is(*e, *other)) << e->Message() << " is " << other->Message();
    }
  }
  EXPECT_EQ(Errorf("%w: scope", ErrInvalidCatalogData).Message(), "invalid catalog data: scope");
}

TEST(DomainErrorsTest, MetadataBusyIsACatalogConflict) {
  EXPECT_EQ(ErrCatalogMetadataBusy.Message(), "catalog conflict: metadata is busy");
  EXPECT_TRUE(Is(ErrCatalogMetadataBusy, ErrCatalogConflict));
  // Matching runs one way: a check for busy must not catch an ordinary conflict.
  EXPECT_FALSE(Is(ErrCatalogConflict, ErrCatalogMetadataBusy));
  // The kind comes through the wrap, since the busy error is made with Errorf and names none
  // itself.
  EXPECT_EQ(ErrCatalogMetadataBusy.Kind(), ErrorKind::kConflict);
}

TEST(DomainErrorsTest, KindsMatchTheAnswersTheHttpLayerGives) {
  EXPECT_EQ(ErrLegacyProjectReadOnly.Kind(), ErrorKind::kDenied);   // 403
  EXPECT_EQ(ErrProjectWritesPending.Kind(), ErrorKind::kConflict);  // 409
  EXPECT_EQ(ErrCatalogRecordNotFound.Kind(), ErrorKind::kNotFound);
}

// The last two rows pin the fallback: an empty or unknown reason reads like "connection", and
// "Timeout" counts as unknown because letter case matters.
TEST(AgentModelCatalogErrorTest, TextPerReason) {
  struct Case {
    const char* reason;
    const char* text;
  } cases[] = {
      {"empty", "当前账号没有可用的官方文本模型，请检查模型权限和服务目录"},
      {"invalid", "模型服务返回的目录格式无效"},
      {"timeout", "模型列表加载超时，请稍后重试"},
      {"endpoint", "模型列表接口不存在，请检查模型服务地址"},
      {"upstream", "模型服务暂时不可用，请稍后重试"},
      {"forbidden", "当前账号无权访问模型列表"},
      {"unauthorized", "模型服务拒绝 Web 授权，请检查模型服务地址与授权配置"},
      {"authorization", "模型授权失败，请检查登录状态、Web 授权入口和可信来源配置"},
      {"benefit_source_required", "请先在账户页选择有效的权益来源，再加载模型"},
      {"connection", "无法连接模型服务，请检查模型服务地址和网络连接"},
      {"", "无法连接模型服务，请检查模型服务地址和网络连接"},
      {"Timeout", "无法连接模型服务，请检查模型服务地址和网络连接"},
  };
  for (const auto& c : cases) {
    AgentModelCatalogError e{c.reason, 0};
    EXPECT_EQ(e.Error(), c.text) << c.reason;
  }
}

TEST(AgentModelCatalogErrorTest, CarriedThroughWraps) {
  Error err = Errorf("loading models: %w", NewAgentModelCatalogError("upstream", 502));
  // As finds the typed error beneath the wrap, which keeps the reason and status readable.
  const AgentModelCatalogError* found = As<AgentModelCatalogError>(err);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->reason, "upstream");
  EXPECT_EQ(found->upstream_status, 502);
  // The message carries the reason's text but not the status 502.
  EXPECT_EQ(err.Message(), "loading models: 模型服务暂时不可用，请稍后重试");
  EXPECT_EQ(err.Kind(), ErrorKind::kUnavailable);
  // The kind depends on the reason: "upstream" is unavailable, while a missing benefit source is a
  // conflict.
  EXPECT_EQ(NewAgentModelCatalogError("benefit_source_required", 0).Kind(), ErrorKind::kConflict);
}

}  // namespace
}  // namespace pluvo::domain
