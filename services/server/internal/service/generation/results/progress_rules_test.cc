/*
 * Builds checkpoints from numbered images and takes them through fingerprinting, validation, a
 * round trip through JSON text and the merge with a final answer. Shot gives an equal image for an
 * equal number, so a test can rebuild the original after the checkpoint's copy has changed.
 * Reported pairs each shot with its fingerprint and ImageTask carries the same execution and
 * model, so together they form a valid start that the cases then alter. Expected errors are
 * matched with Is against the sentinels and not by their text.
 */
#include "services/server/internal/service/generation/results/progress_rules.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "packages/base/json.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/generationrecords/record_rules.h"
#include "services/server/internal/service/generation/results/checkpoint.h"
#include "services/server/internal/service/generation/results/metadata_values.h"
#include "services/server/internal/service/generation/tasks/task_execution.h"

namespace pluvo::service::generation::results {
namespace progress_rules_test {

using generationengine::Asset;
using generationengine::Response;

// The number goes into both the URL and the seed, so two different shots differ in content and in
// metadata.
Asset Shot(int n) {
  return Asset{.kind = "image",
               .url = "https://cdn.example.com/" + std::to_string(n) + ".png",
               .mime_type = "image/png",
               .metadata = {{"seed", nlohmann::ordered_json(n)}}};
}

// Uses EXPECT because the ASSERT macros cannot be used in a function that returns a value; after a
// failure the test goes on with an empty source.
std::string Source(const Asset& asset) {
  Result<std::string> fingerprint = AssetFingerprint(asset);
  EXPECT_TRUE(fingerprint.ok());
  return fingerprint.ok() ? *fingerprint : "";
}

tasks::GenerationTaskRecord ImageTask() {
  tasks::GenerationTaskRecord task{.id = "task-1", .kind = "image", .model = "m-1"};
  task.status = "running";
  // Must be the same execution id that Reported writes into the checkpoint, or ReadCheckpoint
  // refuses it.
  task.params[std::string(tasks::kPluginExecutionParam)] =
      nlohmann::ordered_json(tasks::ExecutionPrefix("task-1") + "run-1");
  return task;
}

// A checkpoint of the given reported shots out of total.
Checkpoint Reported(std::vector<int> shots, int64_t total) {
  Checkpoint cp{.version = 1,
                .execution_id = tasks::ExecutionPrefix("task-1") + "run-1",
                .response = {.id = "resp-1", .status = "running", .model = "m-1"},
                .progress = Progress{.total = total}};
  // Asset and source are added in pairs, which keeps the lists equally long and in the same order,
  // as ValidateProgress requires.
  for (int n : shots) {
    cp.response.assets.push_back(Shot(n));
    cp.progress->sources.push_back(Source(Shot(n)));
  }
  return cp;
}

TEST(AssetFingerprintTest, CoversContentAndMetadata) {
  Result<std::string> base = AssetFingerprint(Shot(1));
  PLUVO_ASSERT_OK(base);
  EXPECT_EQ(base->size(), 64u);
  // Letter case matters because fingerprints are compared as plain strings.
  EXPECT_EQ(base->find_first_not_of("0123456789abcdef"), std::string::npos);
  // A second, separately built Shot(1) must give the same digest, so the hash depends on nothing
  // but the asset's fields.
  EXPECT_EQ(Source(Shot(1)), *base);

  Asset nested = Shot(1);
  // ordered_json keeps the order of insertion, so these two objects would be written differently
  // if the keys were not sorted.
  nested.metadata["extra"] = nlohmann::ordered_json::parse(R"({"b":1,"a":2})");
  Asset reordered = Shot(1);
  reordered.metadata["extra"] = nlohmann::ordered_json::parse(R"({"a":2,"b":1})");
  EXPECT_EQ(Source(nested), Source(reordered));  // keys are sorted at every level

  Asset reencoded = Shot(1);
  reencoded.base64 = "QUJD";
  Asset retyped = Shot(1);
  retyped.metadata["seed"] = nlohmann::ordered_json(1.5);
  Asset bare = Shot(1);
  bare.metadata.clear();
  // Base64 text, a metadata value, the absence of metadata and another shot must each change the
  // digest.
  for (const Asset& changed : {reencoded, retyped, bare, Shot(2)}) {
    EXPECT_NE(Source(changed), *base);
  }
}

TEST(ValidateProgressTest, Rules) {
  struct Case {
    const char* name;
    std::function<void(tasks::GenerationTaskRecord&, Checkpoint&)> change;
    const Error* want;  // nullptr: valid
  };
  // Totals of 1024 and 1025 lie on either side of kMaxProgressTotal. Some cases break two rules at
  // once and so fix the order of the checks: an asset turned into a video no longer matches its
  // hash either, but the image check comes first and decides the error.
  const Case cases[] = {
      {"valid", [](auto&, auto&) {}, nullptr},
      {"no progress",
       [](auto& t, auto& cp) {
         // A video task is refused in a case below; with the progress gone, the kind is no longer
         // looked at.
         cp.progress.reset();
         t.kind = "video";
       },
       nullptr},
      {"1024 with one source", [](auto&, auto& cp) { cp.progress->total = 1024; }, nullptr},
      {"model changed on the task", [](auto& t, auto&) { t.model = "m-2"; },
       &ErrInvalidProgressCheckpoint()},
      {"video task", [](auto& t, auto&) { t.kind = "video"; }, &ErrInvalidProgressCheckpoint()},
      {"total 0", [](auto&, auto& cp) { cp.progress->total = 0; }, &ErrInvalidProgressCheckpoint()},
      {"total 1025", [](auto&, auto& cp) { cp.progress->total = 1025; },
       &ErrInvalidProgressCheckpoint()},
      {"no response id", [](auto&, auto& cp) { cp.response.id.clear(); },
       &ErrInvalidProgressCheckpoint()},
      {"fewer sources than assets", [](auto&, auto& cp) { cp.progress->sources.pop_back(); },
       &ErrInvalidProgressCheckpoint()},
      {"more assets than total",
       [](auto&, auto& cp) {
         // The second shot comes with its matching source, so the lengths agree and only the total
         // of 1 against 2 assets is out of rule.
         cp.progress->total = 1;
         cp.response.assets.push_back(Shot(2));
         cp.progress->sources.push_back(Source(Shot(2)));
       },
       &ErrInvalidProgressCheckpoint()},
      {"source is no digest", [](auto&, auto& cp) { cp.progress->sources[0] = "abc"; },
       &ErrInvalidProgressAsset()},
      {"asset is no image", [](auto&, auto& cp) { cp.response.assets[0].kind = "video"; },
       &ErrInvalidProgressAsset()},
      {"asset changed", [](auto&, auto& cp) { cp.response.assets[0].base64 = "QUJD"; },
       &ErrProgressSourceChanged()},
      {"asset saved meanwhile",
       [](auto&, auto& cp) {
         // The stored digest is still that of the original, yet the case is valid: a local media
         // URL makes ValidateProgress skip the comparison. The base64 change above is refused
         // because its URL is still an outside one.
         cp.response.assets[0].url = "/api/v1/media-assets/lib-1/content";
         cp.response.assets[0].metadata["asset_id"] = nlohmann::ordered_json("lib-1");
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new task and a checkpoint with one of four images, so no change
    // carries over to the next.
    tasks::GenerationTaskRecord task = ImageTask();
    Checkpoint cp = Reported({1}, 4);
    c.change(task, cp);
    Error err = ValidateProgress(task, cp);
    if (c.want == nullptr) {
      PLUVO_EXPECT_OK(err);
    } else {
      EXPECT_TRUE(Is(err, *c.want)) << err.Message();
    }
  }
}

TEST(ReadCheckpointTest, ReadsWhatWasStoredAndRefusesForeignOnes) {
  tasks::GenerationTaskRecord task = ImageTask();
  const std::string key(domain::generationrecords::kParamPluginResult);
  Checkpoint cp = Reported({1, 2}, 4);
  Result<json::Value> value = CheckpointValue(cp);
  PLUVO_ASSERT_OK(value);
  // As the store gives it back: through the JSON text of the parameters.
  Result<std::string> text = json::MarshalChecked(*value);
  PLUVO_ASSERT_OK(text);
  Result<json::Value> reread = json::Parse(*text);
  PLUVO_ASSERT_OK(reread);
  // From here on the task holds a readable checkpoint; each case below spoils a copy of it.
  task.params[key] = *reread;
  EXPECT_TRUE(HasCheckpoint(task));
  EXPECT_THAT(ReadCheckpoint(task), testsupport::IsOkAndHolds(cp));

  struct Case {
    const char* name;
    std::function<void(tasks::GenerationTaskRecord&)> change;
    const Error* want;
  };
  // The first three cases fail on the stored checkpoint itself. The last expects the error that
  // ValidateProgress gives for a model that differs from the task's, so a successful read also
  // means that the progress rules hold.
  const Case cases[] = {
      {"absent", [&](auto& t) { t.params.erase(key); }, &ErrInvalidResultCheckpoint()},
      {"version 2", [&](auto& t) { t.params[key].mutable_get()["version"] = 2; },
       &ErrInvalidResultCheckpoint()},
      {"an earlier execution",
       [&](auto& t) {
         // Same task prefix but run-0 instead of run-1: a checkpoint left by another execution of
         // the same task must not be taken over.
         t.params[std::string(tasks::kPluginExecutionParam)] =
             nlohmann::ordered_json(tasks::ExecutionPrefix("task-1") + "run-0");
       },
       &ErrInvalidResultCheckpoint()},
      {"model changed", [&](auto& t) { t.model = "m-2"; }, &ErrInvalidProgressCheckpoint()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tasks::GenerationTaskRecord changed = task;
    c.change(changed);
    Result<Checkpoint> got = ReadCheckpoint(changed);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(Is(got.error(), *c.want)) << got.error().Message();
  }
}

TEST(InterruptedProgressTest, KeepsTheReportedImagesAsAPartialResult) {
  Response partial = InterruptedProgress("生成进程已中断，已保留收到的图片；剩余生成未自动重试。",
                                         Reported({1, 2}, 4));
  EXPECT_EQ(partial.status, "completed");
  ASSERT_EQ(partial.assets.size(), 2u);
  EXPECT_TRUE(BoolFromMetadata(partial.metadata, "partial_success"));
  EXPECT_EQ(IntegerFromMetadata(partial.metadata, "requested_image_count"), 4);
  EXPECT_EQ(IntegerFromMetadata(partial.metadata, "successful_image_count"), 2);
  // Derived as 4 requested less 2 reported.
  EXPECT_EQ(IntegerFromMetadata(partial.metadata, "failed_image_count"), 2);
  EXPECT_EQ(StringSliceFromMetadata(partial.metadata, "failure_messages"),
            (std::vector<std::string>{"生成进程已中断，已保留收到的图片；剩余生成未自动重试。"}));
}

TEST(MergeProgressResultTest, FinalAnswersAgainstReportedImages) {
  Checkpoint reported = Reported({1, 2}, 4);
  // The reported images were saved meanwhile; the final answer still has the originals.
  for (Asset& asset : reported.response.assets) {
    // Picks the shot number out of the URL: the last five characters of ".../1.png" are "1.png",
    // so the image becomes lib-1. This works for single-digit shots only.
    asset.url =
        "/api/v1/media-assets/lib-" + asset.url.substr(asset.url.size() - 5, 1) + "/content";
  }
  // Id, model and status agree with the checkpoint, so an answer from here is consistent unless
  // its shots differ or a case changes a field.
  auto final_with = [](std::vector<int> shots) {
    Response final{.id = "resp-1", .status = "completed", .model = "m-1"};
    for (int n : shots) final.assets.push_back(Shot(n));
    return final;
  };

  struct Case {
    const char* name;
    Error err;
    Response final;
    size_t assets;
    const char* failure_message;  // "" when the merge does not mark the result partial
  };
  Response other_model = final_with({1, 2, 3, 4});
  other_model.model = "m-2";
  Response unconfirmed = final_with({1, 2, 3, 4, 5});
  // These three values together allow five images against a total of 4; too_many has the same five
  // without them and is refused.
  unconfirmed.metadata = {{"partial_success", nlohmann::ordered_json(true)},
                          {"settlement_status", nlohmann::ordered_json("pending")},
                          {"unconfirmed_image_count", nlohmann::ordered_json(1)}};
  Response too_many = final_with({1, 2, 3, 4, 5});
  Response still_running = final_with({1, 2, 3, 4});
  still_running.status = "running";
  // The checkpoint holds shots 1 and 2 of 4. An answer with just those two is consistent but
  // short, so it gets the message for a partial answer. The inconsistent ones drop all that the
  // final answer brought, even shots 3 and 4, and fall back to the two reported images with the
  // other message.
  const Case cases[] = {
      {"two more images", Error(), final_with({1, 2, 3, 4}), 4, ""},
      {"only the reported images", Error(), final_with({1, 2}), 2,
       "生成只返回部分图片，已保留收到的结果。"},
      {"first image differs", Error(), final_with({9, 2, 3, 4}), 2,
       "生成未返回完整且一致的结果，已保留确认收到的图片；请核对后再重新生成。"},
      {"provider error after two images", Error("provider failed"), Response{}, 2,
       "生成未返回完整且一致的结果，已保留确认收到的图片；请核对后再重新生成。"},
      {"other model", Error(), other_model, 2,
       "生成未返回完整且一致的结果，已保留确认收到的图片；请核对后再重新生成。"},
      {"not completed", Error(), still_running, 2,
       "生成未返回完整且一致的结果，已保留确认收到的图片；请核对后再重新生成。"},
      {"more than requested", Error(), too_many, 2,
       "生成未返回完整且一致的结果，已保留确认收到的图片；请核对后再重新生成。"},
      {"more than requested, unconfirmed", Error(), unconfirmed, 5, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response merged = MergeProgressResult(c.err, reported, c.final);
    EXPECT_EQ(merged.status, "completed");
    ASSERT_EQ(merged.assets.size(), c.assets);
    // True in every case: the saved copies stand in front whether the final answer is kept or
    // dropped.
    EXPECT_EQ(merged.assets[0].url, "/api/v1/media-assets/lib-1/content");
    EXPECT_EQ(merged.assets[1].url, "/api/v1/media-assets/lib-2/content");
    std::vector<std::string> messages =
        StringSliceFromMetadata(merged.metadata, "failure_messages");
    // Also covers the unconfirmed case: its partial flag comes from the answer itself, and the
    // merge adds no failure message of its own.
    if (std::string(c.failure_message).empty()) {
      EXPECT_TRUE(messages.empty());
    } else {
      EXPECT_EQ(messages, std::vector<std::string>{c.failure_message});
      // Each marked case ends with 2 of 4 images, so the same counts apply to all of them.
      EXPECT_EQ(IntegerFromMetadata(merged.metadata, "requested_image_count"), 4);
      EXPECT_EQ(IntegerFromMetadata(merged.metadata, "failed_image_count"), 2);
    }
  }
  // Without progress there is nothing to reconcile.
  Checkpoint plain = reported;
  // Shot 7 was never reported and would be inconsistent, but without progress the answer comes
  // back as it is.
  plain.progress.reset();
  EXPECT_EQ(MergeProgressResult(Error(), plain, final_with({7})), final_with({7}));
}

}  // namespace progress_rules_test
}  // namespace pluvo::service::generation::results
