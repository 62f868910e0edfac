/*
 * Checks the input validator through its factory, with fakes for the media library and the project
 * assets. The fixture holds a contract with one text and one image input and a run for project
 * "p1". The tests cover accepted items and their rewrites, the exact message of each kind of
 * refusal, and the entries and store errors that come back to the caller.
 */
#include "services/server/internal/app/generationwiring/workflow/flow_input_validator.h"

#include <gtest/gtest.h>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/app/generationwiring/workflow/workflow_test_fakes.h"

namespace pluvo::app::generationwiring::workflow {
namespace {

using testing::FakeMediaAssets;
using testing::FakeProjectAssets;

// The library assets cover the ownership cases as seen from "p1": "shared" and "clip" have no
// project, "mine" belongs to the run's project and "theirs" to another. "clip" is the one video,
// used for the kind mismatch.
struct ValidatorFixture {
  ValidatorFixture() {
    media->assets["shared"] = {
        .id = "shared", .kind = "image", .url = "/api/v1/media-assets/shared/content"};
    media->assets["mine"] = {
        .id = "mine", .kind = "image", .url = "/lib/mine.png", .project_id = "p1"};
    media->assets["theirs"] = {
        .id = "theirs", .kind = "image", .url = "/lib/t.png", .project_id = "p2"};
    media->assets["clip"] = {.id = "clip", .kind = "video", .url = "/lib/clip.mp4"};
    projects->assets["p1/ref-1"] = {.id = "ref-1", .project_id = "p1", .kind = "image"};
    // Stored under "p1" but recorded for "p9", so the lookup finds it and the check of the
    // record's own project has to refuse it.
    projects->assets["p1/ref-stray"] = {.id = "ref-stray", .project_id = "p9", .kind = "image"};
  }
  // Takes the inputs by reference because the validator rewrites them. It builds a new validator
  // from the current members on each call, so a test may change the contract or set a read error
  // between calls.
  Error Validate(FlowRunInputs& inputs) const {
    return NewWorkflowInputValidator(media, projects)
        ->ValidateFlowInputs(Context::Background(), "p1", contract, inputs);
  }

  FlowPublicContract contract{.inputs = {{.key = "brief", .label = "故事梗概", .type = "text"},
                                         {.key = "refs", .label = "参考图", .type = "image"}}};
  std::shared_ptr<FakeMediaAssets> media = std::make_shared<FakeMediaAssets>();
  std::shared_ptr<FakeProjectAssets> projects = std::make_shared<FakeProjectAssets>();
};

// Wraps the items as the value of "refs", the image input of the fixture's contract.
FlowRunInputs Refs(std::vector<FlowValueItem> items) {
  return {{"refs", FlowRunInputValue{.items = std::move(items)}}};
}

TEST(FlowInputValidatorTest, AcceptedItemsAndTheirRewrites) {
  ValidatorFixture f;
  // One item for each accepted form: a shared id with a stale URL, an id with blanks, a local
  // library URL with a host, a project asset URL and an outside URL with blanks.
  FlowRunInputs inputs = Refs({
      {.asset_id = "shared", .url = "https://stale.example.com/x.png"},  // no project: any run
      {.asset_id = " mine "},
      {.url = "http://127.0.0.1:8080/api/v1/media-assets/shared/thumbnail"},
      {.url = "/api/v1/projects/p1/assets/ref-1/content"},
      {.url = " https://cdn.example.com/a.png "},
  });
  // This URL would be refused in an image input; it passes because text inputs are skipped before
  // their items are read.
  inputs["brief"] = {.items = std::vector<FlowValueItem>{{.url = "not checked"}}, .text = "雨夜"};
  PLUVO_ASSERT_OK(f.Validate(inputs));

  const std::vector<FlowValueItem>& items = *inputs["refs"].items;
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0].url, "/api/v1/media-assets/shared/content") << "the library's URL wins";
  EXPECT_EQ(items[1].asset_id, "mine");
  EXPECT_EQ(items[1].url, "/lib/mine.png");
  EXPECT_EQ(items[2].asset_id, "shared") << "a local media URL names its asset";
  // The thumbnail URL is replaced by the library's content URL, so the form of the given link does
  // not survive.
  EXPECT_EQ(items[2].url, "/api/v1/media-assets/shared/content");
  // Project assets are checked but not rewritten, unlike library assets.
  EXPECT_EQ(items[3].url, "/api/v1/projects/p1/assets/ref-1/content");
  // Trimming serves the check alone; the stored value keeps its blanks.
  EXPECT_EQ(items[4].url, " https://cdn.example.com/a.png ") << "outside URLs pass unchanged";
  EXPECT_EQ((*inputs["brief"].items)[0].url, "not checked");
}

// The two cases with two items put an acceptable one first, so the expected "第 2 项" shows both
// that numbering starts at 1 and that checking goes on past a good item. An unknown library asset
// and one of another project share a message.
TEST(FlowInputValidatorTest, RefusedItemsNameTheInputAndTheItem) {
  struct Case {
    std::string name;
    std::vector<FlowValueItem> items;
    std::string message;
  } cases[] = {
      {"relative URL",
       {{.asset_id = "shared"}, {.url = "images/a.png"}},
       "输入 \"参考图\" 第 2 项需要素材库内容或有效媒体 URL"},
      {"other scheme",
       {{.url = "ftp://files.example.com/a.png"}},
       "输入 \"参考图\" 第 1 项需要素材库内容或有效媒体 URL"},
      {"no host",
       {{.url = "https:///a.png"}},
       "输入 \"参考图\" 第 1 项需要素材库内容或有效媒体 URL"},
      {"empty item", {{}}, "输入 \"参考图\" 第 1 项需要素材库内容或有效媒体 URL"},
      {"project URL of another project",
       {{.url = "/api/v1/projects/p2/assets/ref-1/content"}},
       "输入 \"参考图\" 的素材不属于当前项目"},
      {"unknown project asset",
       {{.url = "/api/v1/projects/p1/assets/ref-x/content"}},
       "输入 \"参考图\" 的素材不可用"},
      {"project asset recorded for another project",
       {{.url = "/api/v1/projects/p1/assets/ref-stray/content"}},
       "输入 \"参考图\" 的素材不可用"},
      {"media asset of another project",
       {{.asset_id = "theirs"}},
       "输入 \"参考图\" 的素材不可用或不属于当前项目"},
      {"unknown media asset",
       {{.url = "/api/v1/media-assets/gone/content"}},
       "输入 \"参考图\" 的素材不可用或不属于当前项目"},
      {"wrong kind",
       {{.asset_id = "shared"}, {.asset_id = "clip"}},
       "输入 \"参考图\" 需要 image，第 2 项是 video"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ValidatorFixture f;
    FlowRunInputs inputs = Refs(c.items);
    Error err = f.Validate(inputs);
    // An Error converts to true when it holds a failure, so this demands a refusal before its
    // message is read.
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_EQ(err.Kind(), ErrorKind::kInvalidInput);
  }
}

TEST(FlowInputValidatorTest, EveryMediaInputGetsAnEntryAndStoreErrorsPassThrough) {
  ValidatorFixture f;
  // Marked required yet given no value, and validation still passes: the validator does not look
  // at the required flag.
  f.contract.inputs.push_back({.key = "music", .label = "配乐", .required = true, .type = "audio"});
  FlowRunInputs inputs;
  // The map starts empty, so the entries counted below were added by the validator.
  PLUVO_ASSERT_OK(f.Validate(inputs));
  EXPECT_EQ(inputs.count("refs"), 1u);
  EXPECT_EQ(inputs.count("music"), 1u);
  EXPECT_EQ(inputs.count("brief"), 0u) << "text inputs are not touched";

  f.media->read_error = Error("library offline");
  FlowRunInputs media_read = Refs({{.asset_id = "shared"}});
  // The caller gets the library's own error, not an invalid-input message about the item.
  EXPECT_TRUE(f.Validate(media_read).SameAs(f.media->read_error));

  // The library error is still set, but a project asset URL is settled without reading the
  // library, so the registry's error is the one returned.
  f.projects->read_error = Error("registry offline");
  FlowRunInputs project_read = Refs({{.url = "/api/v1/projects/p1/assets/ref-1/content"}});
  EXPECT_TRUE(f.Validate(project_read).SameAs(f.projects->read_error));
}

}  // namespace
}  // namespace pluvo::app::generationwiring::workflow
