// The weave engine's OpenAI Responses client: turns the conversation's model messages and
// the run's tool definitions into one streamed Responses request, and the server-sent
// events of the answer into chunk messages (the message records of the history, each
// carrying the pieces of its blocks with their stream index), which JoinChunks concatenates
// into the reply. The request goes through the given HTTP transport only; the base URL is
// a placeholder that never resolves.
//
//   ModelClient client(settings, transport);
//   PLUVO_ASSIGN_OR_RETURN(std::unique_ptr<ReplyStream> stream, client.Stream(ctx, msgs, tools));
//   while (true) { PLUVO_ASSIGN_OR_RETURN(std::optional<Json> chunk, stream->Recv()); ... }
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/http_client.h"
#include "packages/base/result.h"
#include "services/server/internal/service/agentapp/engine/weave/history.h"

namespace pluvo::service::agentapp::engine::weave {

// The placeholder the client sends to; only the run's model transport ever sees it.
inline constexpr std::string_view kModelHost = "weave-model.invalid";
inline constexpr std::string_view kModelBaseURL = "https://weave-model.invalid/v1";
inline constexpr std::string_view kModelAPIKey = "weave-placeholder";

// The Responses endpoint answered with an error status (or an error event before output).
struct ModelAPIError {
  int status = 0;
  std::string code;
  std::string message;
  httpclient::Headers headers;
};

// The stream ended before the response did.
[[nodiscard]] const Error& ErrModelStreamEnded();

struct ToolDefinition {
  std::string name;
  std::string description;
  std::string parameters;  // JSON Schema text
};

struct ModelSettings {
  std::string model;
  int64_t max_output_tokens = 0;  // 0: unset
  std::string reasoning_effort;   // empty: no reasoning settings
};

class ReplyStream {
 public:
  virtual ~ReplyStream() = default;
  // The next chunk message, none at the end of the response.
  [[nodiscard]] virtual Result<std::optional<Json>> Recv() = 0;
  virtual void Close() = 0;
};

class ModelClient {
 public:
  ModelClient(ModelSettings settings, std::shared_ptr<httpclient::Transport> transport);

  const ModelSettings& settings() const { return settings_; }

  // The Responses request body for these messages (the first may be the system message).
  [[nodiscard]] std::string RequestBody(const std::vector<Json>& messages,
                                        const std::vector<ToolDefinition>& tools) const;
  // Sends the request; an error status fails with a ModelAPIError payload.
  [[nodiscard]] Result<std::unique_ptr<ReplyStream>> Stream(
      const Context& ctx, const std::vector<Json>& messages,
      const std::vector<ToolDefinition>& tools) const;

 private:
  ModelSettings settings_;
  std::shared_ptr<httpclient::Transport> transport_;
};

// Concatenates chunk messages: blocks meet by stream index, texts and arguments are joined,
// other members take the latest value; response metadata is merged. Fails when one index
// carries two block types.
[[nodiscard]] Result<Json> JoinChunks(const std::vector<Json>& chunks);

}  // namespace pluvo::service::agentapp::engine::weave
