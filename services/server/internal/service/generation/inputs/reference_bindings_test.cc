// Reference bindings: normalising, keys, and the round trip through task params.
#include "services/server/internal/service/generation/inputs/reference_bindings.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "packages/base/json.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/generationrecords/record_rules.h"

namespace pluvo::service::generation::inputs {
namespace {

using domain::generationrecords::GenerationMessageRequest;
using domain::generationrecords::GenerationParams;
using domain::generationrecords::GenerationReferenceBinding;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string kBindingsKey(domain::generationrecords::kParamReferenceBindings);

json::Value JSONValue(const char* text) {
  auto value = json::Parse(text);
  PLUVO_EXPECT_OK(value);
  return value.ok() ? *value : json::Value();
}

TEST(ReferenceBindingsTest, NormalisesKindsDropsUnusableAndRepeats) {
  const std::vector<GenerationReferenceBinding> in = {
      {.kind = " Section ", .document_id = " d1 ", .block_id = " b1 ", .asset_id = " a1 "},
      {.kind = "section", .document_id = "d1", .block_id = "b1", .asset_id = "a1", .label = "x"},
      {.document_id = "d1", .block_id = "b2", .url = "https://x/1.png"},
      {.document_id = "d2", .asset_id = "a2"},
      {.kind = "asset", .asset_id = "a3"},                        // no document
      {.kind = "section", .document_id = "d3", .block_id = "b"},  // no material
  };
  EXPECT_THAT(
      NormalizeGenerationReferenceBindings(in),
      ElementsAre(
          GenerationReferenceBinding{
              .kind = "section", .document_id = "d1", .block_id = "b1", .asset_id = "a1"},
          GenerationReferenceBinding{
              .kind = "section", .document_id = "d1", .block_id = "b2", .url = "https://x/1.png"},
          GenerationReferenceBinding{.kind = "document", .document_id = "d2", .asset_id = "a2"}));
  EXPECT_THAT(NormalizeGenerationReferenceBindings({}), IsEmpty());
}

TEST(ReferenceBindingsTest, KeysByKindAndMaterial) {
  struct Case {
    GenerationReferenceBinding binding;
    const char* mention;
    const char* source;
  };
  const Case cases[] = {
      {{.kind = "Asset", .document_id = "d1", .asset_id = " a1 "}, "asset:a1", "asset:a1"},
      {{.kind = "asset", .document_id = " d1 ", .url = "u"}, "asset:d1", "url:u"},
      {{.kind = "section", .document_id = "d1", .block_id = " b "}, "section:d1:b", ""},
      {{.kind = "other", .document_id = "d1", .asset_id = "a", .url = " u "},
       "document:d1",
       "url:u"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mention);
    EXPECT_EQ(GenerationReferenceBindingMentionKey(c.binding), c.mention);
    EXPECT_EQ(GenerationReferenceBindingSourceKey(c.binding), c.source);
  }
}

TEST(ReferenceBindingsTest, ParamsCarryBindingsWithoutChangingTheCallersMap) {
  const GenerationParams params = {{"ratio", JSONValue(R"("16:9")")}};
  const GenerationParams before = params;
  EXPECT_EQ(GenerationParamsWithReferenceBindings(params, {{.document_id = "d1"}}), params);
  EXPECT_THAT(GenerationParamsWithReferenceBindings({}, {}), IsEmpty());

  const std::vector<GenerationReferenceBinding> bindings = {
      {.kind = "Section", .document_id = "d1", .block_id = "b1", .asset_id = "a1"},
      {.document_id = "d2", .url = "https://x/2.png"},
  };
  GenerationParams with = GenerationParamsWithReferenceBindings(params, bindings);
  EXPECT_EQ(params, before);
  ASSERT_EQ(with.size(), 2u);
  EXPECT_EQ(with.at("ratio"), params.at("ratio"));
  EXPECT_EQ(GenerationReferenceBindingsFromParams(with),
            NormalizeGenerationReferenceBindings(bindings));

  // Through the stored text, as a task read back from its row carries it.
  auto stored = json::MarshalChecked(with, json::kSortKeys);
  PLUVO_ASSERT_OK(stored);
  GenerationParams back;
  PLUVO_ASSERT_OK(json::UnmarshalComplete(*stored, &back));
  EXPECT_EQ(GenerationReferenceBindingsFromParams(back),
            NormalizeGenerationReferenceBindings(bindings));
}

TEST(ReferenceBindingsTest, MalformedStoredBindingsReadAsNone) {
  const char* values[] = {
      "null",
      R"("d1")",
      "42",
      R"({"documentId":"d1","assetId":"a1"})",
      "[1,2]",
      R"([{"documentId":7}])",
      R"([{"documentId":"d1"}])",
  };
  for (const char* value : values) {
    SCOPED_TRACE(value);
    EXPECT_THAT(GenerationReferenceBindingsFromParams({{kBindingsKey, JSONValue(value)}}),
                IsEmpty());
  }
  EXPECT_THAT(GenerationReferenceBindingsFromParams({}), IsEmpty());
  // Keys a newer writer added do not spoil the rest.
  EXPECT_THAT(
      GenerationReferenceBindingsFromParams(
          {{kBindingsKey, JSONValue(R"([{"documentId":"d1","assetId":"a1","weight":0.5}])")}}),
      ElementsAre(
          GenerationReferenceBinding{.kind = "document", .document_id = "d1", .asset_id = "a1"}));
}

TEST(ReferenceBindingsTest, PayloadJoinsStoredAndRequestBindings) {
  GenerationMessageRequest request;
  request.params = GenerationParamsWithReferenceBindings(
      {}, {{.document_id = "d1", .asset_id = "a1"}, {.document_id = "d2", .asset_id = "a2"}});
  request.reference_bindings = {{.kind = "document", .document_id = "d2", .asset_id = "a2"},
                                {.document_id = "d3", .url = "u3"}};
  EXPECT_THAT(
      GenerationReferenceBindingsForPayload(request),
      ElementsAre(
          GenerationReferenceBinding{.kind = "document", .document_id = "d1", .asset_id = "a1"},
          GenerationReferenceBinding{.kind = "document", .document_id = "d2", .asset_id = "a2"},
          GenerationReferenceBinding{.kind = "document", .document_id = "d3", .url = "u3"}));
}

}  // namespace
}  // namespace pluvo::service::generation::inputs
