/*
 * Tests two small adapters: the one that picks a kind's default route from project preferences,
 * and the one that reduces a project's pack scope to its effective ids. Both run over fakes that
 * the test changes between calls, which works because the adapter shares the fake and does not
 * copy it.
 */
#include "services/server/internal/app/generationwiring/workflow/flow_route_defaulter_adapter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/app/generationwiring/workflow/flow_project_pack_scope_adapter.h"
#include "services/server/internal/app/generationwiring/workflow/workflow_test_fakes.h"

namespace pluvo::app::generationwiring::workflow {
namespace {

using ::testing::ElementsAre;
using testing::FakeGenerationService;

// Builds chains of different lengths: "image" is complete with parameters, "video" is complete
// without them, and "audio" and "text" break at the version.
domain::generationrecords::GenerationPreferenceRecord ImagePreferences() {
  domain::generationrecords::GenerationPreferenceRecord prefs;
  // The blanks matter: the next map is keyed "fam-img", so the walk fails unless this value is
  // trimmed first.
  prefs.family_ids["image"] = " fam-img ";
  prefs.version_ids["fam-img"] = "ver-2";
  prefs.route_ids["ver-2"] = "route-b";
  prefs.route_params["route-b"] = {{"size", json::Value(nlohmann::ordered_json("2k"))}};
  prefs.family_ids["video"] = "fam-vid";
  prefs.version_ids["fam-vid"] = "ver-v";
  prefs.route_ids["ver-v"] = "route-v";  // no parameters remembered
  prefs.family_ids["audio"] = "fam-aud";
  prefs.version_ids["fam-aud"] = "  ";   // a blank version stops the walk
  prefs.family_ids["text"] = "fam-txt";  // no version at all
  return prefs;
}

TEST(FlowRouteDefaulterAdapterTest, FollowsFamilyVersionAndRouteOfTheKind) {
  auto service = std::make_shared<FakeGenerationService>();
  service->preferences = ImagePreferences();
  service->preferences_found = true;
  FlowRouteDefaulterAdapter defaults(service);

  // The blanks around the kind check that it is trimmed before the family is looked up.
  auto [image, image_found] = defaults.DefaultFlowRoute(Context::Background(), "p1", " image ");
  ASSERT_TRUE(image_found);
  EXPECT_EQ(image.route_id, "route-b");
  // Fatal, because the next line reads through the optional.
  ASSERT_TRUE(image.params.has_value());
  EXPECT_EQ(image.params->at("size"), json::Value(nlohmann::ordered_json("2k")));
  EXPECT_THAT(service->preference_reads, ElementsAre("p1"));

  auto [video, video_found] = defaults.DefaultFlowRoute(Context::Background(), "p1", "video");
  ASSERT_TRUE(video_found);
  EXPECT_EQ(video.route_id, "route-v");
  // Unset, not empty: no parameters are remembered for "route-v".
  EXPECT_FALSE(video.params.has_value());

  // Each kind stops at a different point: "audio" at a blank version, "text" at a missing version,
  // "music" at a missing family, and the blank kind before the preferences are read.
  for (std::string kind : {"audio", "text", "music", "  "}) {
    SCOPED_TRACE(kind);
    EXPECT_FALSE(defaults.DefaultFlowRoute(Context::Background(), "p1", kind).second);
  }

  // The preferences still hold the whole image chain, so the flag alone makes the answer not
  // found.
  service->preferences_found = false;
  EXPECT_FALSE(defaults.DefaultFlowRoute(Context::Background(), "p1", "image").second);
  EXPECT_FALSE(FlowRouteDefaulterAdapter(nullptr)
                   .DefaultFlowRoute(Context::Background(), "p1", "image")
                   .second);
}

// Answers a scope whose enabled and effective lists differ, so an adapter returning the wrong list
// would be caught. The project id is built into one effective id, which shows that it was passed
// on: "p1" gives "p1-pack".
class FixedPackScope : public ProjectPackScopeService {
 public:
  Result<PromptPackScope> Resolve(const Context&, std::string_view project_id) const override {
    // A default Error means no failure, so the scope is answered until a test sets fail.
    if (fail) return fail;
    return PromptPackScope{.mode = "custom",
                           .enabled_pack_ids = {"pack-a", "pack-gone"},
                           .effective_pack_ids = {"pack-a", std::string(project_id) + "-pack"},
                           .missing_pack_ids = {"pack-gone"}};
  }
  Error fail;
};

TEST(FlowProjectPackScopeAdapterTest, AnswersTheEffectivePacksOrTheResolversError) {
  auto scope = std::make_shared<FixedPackScope>();
  FlowProjectPackScopeAdapter packs(scope);
  EXPECT_THAT(packs.EffectivePromptPackIDs(Context::Background(), "p1"),
              testsupport::IsOkAndHolds(ElementsAre("pack-a", "p1-pack")));
  // Set on the object the adapter already holds, so the same adapter now meets the failure.
  scope->fail = Error("project config store is unavailable");
  Result<std::vector<std::string>> failed =
      packs.EffectivePromptPackIDs(Context::Background(), "p1");
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().SameAs(scope->fail));
}

}  // namespace
}  // namespace pluvo::app::generationwiring::workflow
