// Video generation through the gateway as durable asynchronous tasks: a submission creates
// one remote task under an idempotency key derived from the runtime's attempt, and every
// later poll proves from the stored task state that it still concerns the same endpoint,
// route and account. Completed videos are streamed from the gateway into the artifact sink,
// never held whole in memory. References are checked against the route's policy and the
// gateway's declared support; inline videos go to the gateway's object storage through a
// signed upload first.
//
//   VideoProvider provider(gated_config, route, catalog.Definition(route));
//   PLUVO_ASSIGN_OR_RETURN(generationengine::TaskHandle task,
//                          provider.Submit(ctx, request, attempt));
//   PLUVO_ASSIGN_OR_RETURN(generationengine::TaskUpdate update, provider.Poll(ctx, task));
//
// After a restart ResumeVideoProvider rebuilds a poll-only provider from the stored task.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/json_value.h"
#include "packages/base/result.h"
#include "packages/generationengine/catalog.h"
#include "packages/generationengine/failures.h"
#include "packages/generationengine/providers.h"
#include "packages/generationengine/records.h"
#include "packages/providers/quorvel/compile.h"
#include "packages/providers/quorvel/gateway.h"
#include "packages/providers/quorvel/validation.h"

namespace pluvo::providers::quorvel {

inline constexpr int64_t kMaxVideoStateBytes = 2048;
inline constexpr int64_t kMaxVideoRecordBytes = int64_t{1} << 20;
inline constexpr int64_t kMaxVideoBodyBytes = int64_t{8} << 20;
inline constexpr int64_t kMaxVideoContentBytes = int64_t{200} << 20;
inline constexpr int kMaxVideoResults = 8;

// The task state stored with the runtime's durable task; every field is text.
struct VideoState {
  std::string task_id;
  std::string endpoint_id;
  std::string subject_hash;
  std::string route_id;
  std::string model;
  std::string upstream_model;
  std::string kind;
  std::string request_key;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("taskId", &VideoState::task_id),
      json::Field("endpointId", &VideoState::endpoint_id),
      json::Field("subjectHash", &VideoState::subject_hash),
      json::Field("routeId", &VideoState::route_id), json::Field("model", &VideoState::model),
      json::Field("upstreamModel", &VideoState::upstream_model),
      json::Field("kind", &VideoState::kind), json::Field("requestKey", &VideoState::request_key));
};

// A gateway task record; absent texts are empty.
struct VideoRecord {
  std::string id;
  std::string generation_id;
  std::string polling_url;
  std::string status;
  std::string generation_status;
  std::string billing_status;
  std::string model;
  size_t result_count = 0;
  std::optional<json::Value> error;  // absent when the record has none
  std::optional<json::Value> cost;   // the usage block's cost, when present
};

// One parsed reference.
struct VideoReference {
  std::string value;  // the address, or the normalised data URI
  std::string content_type;
  std::string kind;
  bool inline_data = false;
  int64_t bytes = 0;
};

// The provider of one video route (or, rebuilt after a restart, of one stored task).
class VideoProvider final : public generationengine::AsyncProvider,
                            public generationengine::AsyncObserver {
 public:
  // config is the gated configuration, its base URL already normalised.
  VideoProvider(Config config, generationengine::ModelRoute route,
                std::optional<RemoteModel> definition, bool recovery_only = false);

  [[nodiscard]] Result<generationengine::TaskHandle> Submit(
      const Context& ctx, const generationengine::Request& request,
      const std::string& attempt_id) override;
  [[nodiscard]] Result<generationengine::TaskUpdate> Poll(
      const Context& ctx, const generationengine::TaskHandle& handle) override;
  // The remote state only: no videos staged, no usage read.
  [[nodiscard]] Result<generationengine::TaskUpdate> Observe(
      const Context& ctx, const generationengine::TaskHandle& handle) override;

  // The stored state of a task, when it is this provider's.
  [[nodiscard]] Result<VideoState> State(std::string_view task_id, const json::Raw& state) const;
  // The current account's subject, when it is the task's.
  [[nodiscard]] Result<std::string> Subject(const Context& ctx, const VideoState& state) const;

  // One call of the task routes; expected_task is empty on submission.
  [[nodiscard]] Result<VideoRecord> Call(const Context& ctx, std::string_view expected_subject,
                                         std::string_view method, std::string_view path,
                                         std::string_view body, std::string_view idempotency_key,
                                         std::string_view upstream_model,
                                         std::string_view expected_task) const;
  // Result video number index as a stream; the caller closes it.
  [[nodiscard]] Result<std::unique_ptr<generationengine::ByteStream>> OpenContent(
      const Context& ctx, std::string_view task_id, int index, const VideoState& state) const;

  // Checks the request's references and rewrites it: kinds set, inline videos uploaded and
  // replaced by their signed addresses.
  [[nodiscard]] Error PrepareReferences(const Context& ctx, std::string_view subject,
                                        generationengine::Request& request) const;
  [[nodiscard]] Error CheckReferenceCapabilities(
      const Context& ctx, std::string_view subject, std::string_view upstream_model,
      const std::vector<VideoReference>& references) const;
  // The signed address of the uploaded bytes.
  [[nodiscard]] Result<std::string> UploadReference(const Context& ctx, std::string_view subject,
                                                    std::string_view upstream_model,
                                                    std::string_view mime_type,
                                                    const std::string& bytes) const;

  const std::string& endpoint_id() const { return endpoint_id_; }

 private:
  [[nodiscard]] Result<generationengine::TaskUpdate> Read(
      const Context& ctx, const generationengine::TaskHandle& handle, bool observe);
  [[nodiscard]] Result<generationengine::TaskHandle> SubmitChecked(
      const Context& ctx, const generationengine::Request& request, const std::string& attempt_id);

  Config config_;
  generationengine::ModelRoute route_;
  std::optional<RemoteModel> definition_;
  std::string endpoint_id_;
  bool recovery_only_ = false;
};

// The poll-only provider of a task stored before a restart; config is the plug-in's.
[[nodiscard]] Result<std::shared_ptr<generationengine::AsyncProvider>> ResumeVideoProvider(
    const Context& ctx, const Config& config, const generationengine::TaskRef& ref);

// Whether a video route may have sent the upstream model.
[[nodiscard]] bool ValidVideoUpstreamModel(std::string_view upstream,
                                           const generationengine::ModelRoute& route);
[[nodiscard]] bool ValidVideoTaskID(std::string_view id);
[[nodiscard]] bool ValidVideoRequestKey(std::string_view key);
[[nodiscard]] bool ValidVideoReceipt(std::string_view id, std::string_view upstream_model,
                                     const VideoRecord& record);

// The error of a failing status of a video route, reworded for video.
[[nodiscard]] Error VideoError(int status, std::string_view body);
// The public failure of a failed task from its error JSON (absent: none).
[[nodiscard]] generationengine::PublicError VideoTaskFailure(
    const std::optional<json::Value>& error);

// The parameters plus the prompt's weighted length.
[[nodiscard]] Error ValidateVideoRequest(const generationengine::Params& params, int64_t count,
                                         std::string_view prompt, const VideoSpec& spec);

struct VideoPayload {
  std::string body;
  std::string upstream_model;
};
// The submission body of a prepared request.
[[nodiscard]] Result<VideoPayload> VideoRequestPayload(const generationengine::Request& request,
                                                       const VideoSpec& spec);

[[nodiscard]] Result<VideoReference> ParseVideoReference(std::string_view text,
                                                         std::string_view declared_kind);
[[nodiscard]] Result<std::vector<VideoReference>> ParseVideoReferences(
    const VideoSpec& spec, const generationengine::Request& request);
[[nodiscard]] Error ValidateVideoReferenceCounts(int64_t images, int64_t videos, int64_t audios,
                                                 const VideoSpec& spec);

[[nodiscard]] bool ValidSignedReferenceURL(std::string_view text);
[[nodiscard]] bool ValidReferenceExpiry(std::string_view text);

}  // namespace pluvo::providers::quorvel
