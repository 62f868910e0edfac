// What a route lets through of a message's references, and the account-mode rule of plug-in
// inputs, over the fake studio plug-in's declared routes.
#include <gtest/gtest.h>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/service/generation/core/service_test_support.h"

namespace pluvo::service::generation::core {
namespace {

namespace dg = domain::generationrecords;
namespace fake = generationplugins::testing;
using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;

// Takes its routes from the running fake plug-in, so the tests depend on what that plug-in
// declares about reference inputs.
class ReferenceInputsTest : public testing::FakeStudioServiceTest {
 protected:
  // An unknown id marks the test as failed but does not stop it; the caller then goes on with an
  // empty route, and the printed id tells which one was missing.
  generationengine::ModelRoute Declared(const std::string& id) {
    std::optional<generationengine::ModelRoute> route = runtime_->FindRoute(id);
    EXPECT_TRUE(route.has_value()) << id;
    return route.value_or(generationengine::ModelRoute{});
  }
};

// Covers each refusal of ResolveGenerationInputReferences with a message that carries one sort of
// reference, then a message with none, which must pass.
TEST_P(ReferenceInputsTest, ARouteWithoutReferenceInputsRefusesWhatItCannotRead) {
  // Used alone in its case, without URLs or asset ids, to show that a binding by itself is enough
  // for a text route to refuse.
  const dg::GenerationReferenceBinding binding{
      .kind = "asset", .document_id = "doc-1", .asset_id = "asset-1", .label = "Hero"};
  struct Case {
    const char* name;
    const char* route;
    dg::GenerationMessageRequest message;
    std::string want;  // "" when nothing is refused
  } cases[] = {
      {"ordered items",
       fake::kFakeImageAsync,
       {.reference_items = {{.url = "https://a/b.png"}}},
       "此模型不支持参考素材"},
      {"URLs on a text route",
       fake::kFakeTextStream,
       {.reference_urls = {"https://a/b.png"}},
       "此模型未声明图片理解能力"},
      {"a binding alone on a text route",
       fake::kFakeTextStream,
       {.reference_bindings = {binding}},
       "此模型未声明图片理解能力"},
      {"asset ids on an image route",
       fake::kFakeImageAsync,
       {.reference_asset_ids = {"asset-1"}},
       "此模型未声明参考素材输入 / This model does not declare reference inputs"},
      {"no references", fake::kFakeImageAsync, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The premise of the table: under an undeclared policy the URL, binding and asset id cases
    // would get past the checks that refuse them here.
    EXPECT_TRUE(service_->ReferencePolicy(Declared(c.route)).declared);
    Result<std::vector<std::string>> values =
        service_->ResolveGenerationInputReferences(Declared(c.route), c.message);
    if (c.want.empty()) {
      // With nothing to resolve the result is OK and empty, so a route without reference inputs
      // still accepts plain prompts.
      EXPECT_THAT(values, testsupport::IsOkAndHolds(::testing::IsEmpty()));
    } else {
      // Stops the test when a case is accepted, since there is no error whose message could be
      // read.
      ASSERT_FALSE(values.ok());
      EXPECT_EQ(values.error().Message(), c.want);
    }
  }
}

// Sends the same route and request under an account and without one, so the account in the context
// is the only difference between refusal and success.
TEST_P(ReferenceInputsTest, AccountPluginInputsTakeOnlyLocalAssetsAndInlineData) {
  const Context account = domain::WithAccount(ctx_, "acct-1");
  const generationengine::ModelRoute route = Declared(fake::kFakeImageAsync);
  generationengine::Request request{.kind = "image", .route_id = route.id, .prompt = "a boat"};

  // Inline data alone passes in account mode and comes back unchanged.
  request.reference_urls = {"data:image/png;base64,iVBORw0KGgo="};
  Result<generationengine::Request> inline_only =
      service_->ResolvePluginInputs(account, route, request);
  PLUVO_ASSERT_OK(inline_only);
  EXPECT_EQ(inline_only->reference_urls, request.reference_urls);

  // Added behind the accepted data URL, so the request now mixes both sorts: one outside URL is
  // enough to refuse it all.
  request.reference_urls.push_back("https://elsewhere.example/b.png");
  Result<generationengine::Request> outside =
      service_->ResolvePluginInputs(account, route, request);
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error().Message(), "Web 生成仅支持本人项目中的参考素材");

  // The desktop passes other hosts' URLs on unchanged.
  Result<generationengine::Request> desktop = service_->ResolvePluginInputs(ctx_, route, request);
  PLUVO_ASSERT_OK(desktop);
  // Compares the whole list, so both the order and the inline entry must survive.
  EXPECT_EQ(desktop->reference_urls, request.reference_urls);
}

INSTANTIATE_TEST_SUITE_P(Engines, ReferenceInputsTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::service::generation::core
