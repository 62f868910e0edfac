/*
 * Speaks the streaming Responses API for the engine, which works on JSON messages made of typed
 * blocks. ModelClient::Stream builds the body from the messages and tools, posts it through the
 * transport, and returns either an API error with its status and headers or a ReplyStream. Each
 * Recv reads server-sent events until one of them yields a chunk message; the terminal event
 * yields a last chunk with the response metadata, and after that Recv returns no value. JoinChunks
 * folds the collected chunks into one message by output index, and that message can be sent back
 * as input in a later request.
 */
#include "services/server/internal/service/agentapp/engine/weave/model_client.h"

#include <map>
#include <set>

#include "packages/base/format.h"
#include "packages/providers/protocols/chatstream/chatstream.h"
#include "packages/providers/protocols/chatstream/event_reader.h"
#include "packages/providers/protocols/httpstream/httpstream.h"

namespace pluvo::service::agentapp::engine::weave {

namespace {

namespace chatstream = ::pluvo::providers::protocols::chatstream;
namespace httpstream = ::pluvo::providers::protocols::httpstream;

constexpr size_t kMaxErrorBodyBytes = 1 << 20;

// Gives an empty string for a non-object, a missing key and a value that is not a string, so
// callers cannot tell these from a text that is empty.
std::string TextOf(const Json& object, const char* key) {
  if (!object.is_object()) return std::string();
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The pointer refers into object and is good only while that lives unchanged. A member holding
// JSON null still gives a non-null pointer.
const Json* MemberOf(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Keeps the rule that a block's body sits under a key equal to its type, as in
// {"type":"reasoning","reasoning":{...},"streaming_meta":{"index":2}}. AppendInputItems and
// JoinChunks find the body that way, and the index is what JoinChunks merges by.
Json Block(std::string_view type, Json member, int64_t index) {
  Json block = Json::object();
  block["type"] = type;
  block[std::string(type)] = std::move(member);
  block["streaming_meta"] = Json{{"index", index}};
  return block;
}

// With no blocks the content_blocks key is left out, as in the closing chunk that carries only
// response_meta.
Json Chunk(std::vector<Json> blocks) {
  Json chunk = Json::object();
  chunk["role"] = "assistant";
  if (!blocks.empty()) chunk["content_blocks"] = std::move(blocks);
  return chunk;
}

// Also used for output_text and summary_text parts, which have the same shape.
Json InputText(std::string_view type, std::string_view text) {
  Json part = Json::object();
  part["type"] = type;
  part["text"] = text;
  return part;
}

// The Responses input items of one model message.
void AppendInputItems(const Json& message, Json& input) {
  const std::string role = TextOf(message, "role");
  const Json* blocks = MemberOf(message, "content_blocks");
  Json parts = Json::array();
  // Text and image blocks gather in parts and leave as one item under the message's role. The
  // other kinds are items of their own, so each calls flush first; otherwise text that came before
  // a tool result would be sent after it.
  auto flush = [&] {
    if (parts.empty()) return;
    Json item = Json::object();
    item["role"] = role;
    item["content"] = std::move(parts);
    input.push_back(std::move(item));
    parts = Json::array();
  };
  if (blocks == nullptr || !blocks->is_array()) return;
  for (const Json& block : *blocks) {
    const std::string type = TextOf(block, "type");
    const Json* body = MemberOf(block, type.c_str());
    // A block without a body under its type is skipped. A type that none of the branches below
    // handles, such as refusal, adds nothing either.
    if (body == nullptr) continue;
    if (type == "user_input_text") {
      parts.push_back(InputText("input_text", TextOf(*body, "text")));
    } else if (type == "user_input_image") {
      Json part = Json::object();
      part["type"] = "input_image";
      part["image_url"] =
          "data:" + TextOf(*body, "mime_type") + ";base64," + TextOf(*body, "base64_data");
      parts.push_back(std::move(part));
    } else if (type == "function_tool_result") {
      flush();
      std::string output;
      if (const Json* content = MemberOf(*body, "content"); content && content->is_array()) {
        // The text sits two levels deep, at content[i].text.text. Pieces are joined without a
        // separator, and those without text are passed over.
        for (const Json& piece : *content) {
          if (const Json* text = MemberOf(piece, "text")) output += TextOf(*text, "text");
        }
      }
      Json item = Json::object();
      item["type"] = "function_call_output";
      item["call_id"] = TextOf(*body, "call_id");
      item["output"] = std::move(output);
      input.push_back(std::move(item));
    } else if (type == "assistant_gen_text") {
      flush();
      Json item = Json::object();
      item["type"] = "message";
      item["role"] = "assistant";
      item["content"] = Json::array({InputText("output_text", TextOf(*body, "text"))});
      input.push_back(std::move(item));
    } else if (type == "reasoning") {
      // Without stored responses a reasoning item only travels with its encrypted content.
      const Json* extension = MemberOf(*body, "openai_extension");
      std::string encrypted = extension ? TextOf(*extension, "encrypted_content") : "";
      // Skipping comes before flush, so a dropped reasoning block does not split the parts around
      // it. Past this line extension cannot be null, since a null one leaves encrypted empty.
      if (encrypted.empty()) continue;
      flush();
      Json item = Json::object();
      item["type"] = "reasoning";
      if (std::string id = TextOf(*extension, "id"); !id.empty()) item["id"] = id;
      // The summary is sent even when there is no text, then as an empty array.
      Json summary = Json::array();
      if (std::string text = TextOf(*body, "text"); !text.empty()) {
        summary.push_back(InputText("summary_text", text));
      }
      item["summary"] = std::move(summary);
      item["encrypted_content"] = std::move(encrypted);
      input.push_back(std::move(item));
    } else if (type == "function_tool_call") {
      flush();
      Json item = Json::object();
      item["type"] = "function_call";
      item["call_id"] = TextOf(*body, "call_id");
      item["name"] = TextOf(*body, "name");
      // Arguments stay the JSON text the model wrote; they are not parsed into an object.
      item["arguments"] = TextOf(*body, "arguments");
      input.push_back(std::move(item));
    }
  }
  // Sends what is still gathered. For a message made only of text and images this is the call that
  // emits its single item.
  flush();
}

// Keeps status, headers and code in the payload, where retry decisions can read them, and builds a
// readable text: status 429 with type "rate_limit" and message "slow" gives "Responses API error
// 429 (rate_limit): slow".
Error APIErrorOf(int status, const httpclient::Headers& headers, std::string_view body) {
  ModelAPIError api{.status = status, .headers = headers};
  // Parsing without exceptions turns an HTML or truncated body into a discarded value. MemberOf
  // then finds nothing, and the error carries just the status and headers.
  Json parsed = Json::parse(body, nullptr, false);
  const Json* error = MemberOf(parsed, "error");
  if (error != nullptr && error->is_object()) {
    api.code = TextOf(*error, "code");
    // A code that is missing, null or not a string is replaced by the error type.
    if (api.code.empty()) api.code = TextOf(*error, "type");
    api.message = TextOf(*error, "message");
  }
  std::string text = Sprintf("Responses API error %d", status);
  if (!api.code.empty()) text += " (" + api.code + ")";
  if (!api.message.empty()) text += ": " + api.message;
  return WithPayload(std::move(text), std::move(api));
}

// Turns the event stream of one response into chunks, pulled one at a time. It owns the opened
// body and closes it on destruction, so a caller may drop the stream before its end.
class ResponsesReplyStream final : public ReplyStream {
 public:
  explicit ResponsesReplyStream(httpstream::OpenedStream opened)
      : opened_(std::move(opened)),
        events_(opened_.body.get(), chatstream::kMaxLineBytes, chatstream::kMaxEventBytes,
                int64_t{1} << 30) {}
  ~ResponsesReplyStream() override { Close(); }

  // The destructor calls this too, so after an explicit Close the body's Close runs again. Its
  // result is ignored.
  void Close() override {
    if (opened_.body) (void)opened_.body->Close();
  }

  Result<std::optional<Json>> Recv() override {
    while (true) {
      // Checked before reading, so nothing after the terminal event is looked at, not even a
      // trailing [DONE].
      if (finished_) return std::optional<Json>();
      chatstream::SseEvent event;
      chatstream::EventStatus status = events_.Next(&event);
      // An end before the terminal event means the reply was cut off. It must be an error and not
      // an empty value, which would pass as a normal finish.
      if (status == chatstream::EventStatus::kEnd) return ErrModelStreamEnded();
      if (status != chatstream::EventStatus::kEvent) {
        return WithKind(Error("Responses stream read failed"), ErrorKind::kUnavailable);
      }
      // This marker alone does not prove completion: reaching it here means no terminal event has
      // come.
      if (event.data == "[DONE]") return ErrModelStreamEnded();
      Json data = Json::parse(event.data, nullptr, false);
      if (!data.is_object()) return Error("Responses stream event is not JSON");
      PLUVO_ASSIGN_OR_RETURN(std::optional<Json> chunk, Translate(data));
      if (chunk) return chunk;
    }
  }

 private:
  // One event as a chunk message, none for events that carry nothing of the reply.
  Result<std::optional<Json>> Translate(const Json& data) {
    const std::string type = TextOf(data, "type");
    // An event without an integer output_index counts as index 0.
    int64_t index = 0;
    if (const Json* at = MemberOf(data, "output_index"); at && at->is_number_integer()) {
      index = at->get<int64_t>();
    }
    const std::string delta = TextOf(data, "delta");
    if (type == "response.output_text.delta") {
      return std::optional<Json>(
          Chunk({Block("assistant_gen_text", Json{{"text", delta}}, index)}));
    }
    // Summary and full reasoning deltas feed the same text, so both kinds under one index are
    // joined in order of arrival.
    if (type == "response.reasoning_summary_text.delta" ||
        type == "response.reasoning_text.delta") {
      return std::optional<Json>(Chunk({Block("reasoning", Json{{"text", delta}}, index)}));
    }
    if (type == "response.function_call_arguments.delta") {
      // Remembers that this call's arguments came in pieces, because the closing item event
      // repeats them in full.
      argument_deltas_.insert(index);
      return std::optional<Json>(
          Chunk({Block("function_tool_call", Json{{"arguments", delta}}, index)}));
    }
    if (type == "response.output_item.added" || type == "response.output_item.done") {
      const bool done = type == "response.output_item.done";
      const Json* item = MemberOf(data, "item");
      if (item == nullptr || !item->is_object()) return std::optional<Json>();
      const std::string item_type = TextOf(*item, "type");
      if (item_type == "function_call") {
        Json call = Json::object();
        call["call_id"] = TextOf(*item, "call_id");
        call["name"] = TextOf(*item, "name");
        // If deltas brought {"a" and :1}, adding the full text again would join to {"a":1}{"a":1}.
        // Without deltas the closing event is the only source, so its arguments are taken once.
        if (done && !argument_deltas_.contains(index)) {
          call["arguments"] = TextOf(*item, "arguments");
          argument_deltas_.insert(index);
        }
        return std::optional<Json>(Chunk({Block("function_tool_call", std::move(call), index)}));
      }
      if (item_type == "reasoning") {
        Json extension = Json::object();
        extension["id"] = TextOf(*item, "id");
        // Left out when empty because JoinChunks overwrites nested keys without looking at the
        // value; an empty string in a later event would erase the content received before.
        if (std::string encrypted = TextOf(*item, "encrypted_content"); !encrypted.empty()) {
          extension["encrypted_content"] = std::move(encrypted);
        }
        Json reasoning = Json::object();
        reasoning["openai_extension"] = std::move(extension);
        return std::optional<Json>(Chunk({Block("reasoning", std::move(reasoning), index)}));
      }
      if (item_type == "message") {
        // The text of a finished message has already arrived as deltas, so it is not sent again.
        // Only a refusal part is reported, as a block without its wording.
        if (done) {
          if (const Json* content = MemberOf(*item, "content"); content && content->is_array()) {
            for (const Json& part : *content) {
              if (TextOf(part, "type") == "refusal") {
                return std::optional<Json>(Chunk({Block("refusal", Json::object(), index)}));
              }
            }
          }
          return std::optional<Json>();
        }
        // Opens the text block with just its id; the deltas under the same index add the text.
        Json text = Json::object();
        text["openai_extension"] = Json{{"id", TextOf(*item, "id")}};
        return std::optional<Json>(Chunk({Block("assistant_gen_text", std::move(text), index)}));
      }
      // Hosted tools and other item kinds this run does not offer.
      return std::optional<Json>(
          Chunk({Block(item_type.empty() ? "unknown" : item_type, Json::object(), index)}));
    }
    if (type == "response.completed" || type == "response.incomplete" ||
        type == "response.failed") {
      // An incomplete or failed response also ends the stream without an error from Recv. The
      // caller has to read response_meta.status to tell the three endings apart.
      finished_ = true;
      const Json* response = MemberOf(data, "response");
      Json meta = Json::object();
      if (response != nullptr && response->is_object()) {
        for (const char* key :
             {"id", "status", "error", "incomplete_details", "previous_response_id", "reasoning",
              "service_tier", "created_at", "prompt_cache_retention", "usage"}) {
          // Null fields are dropped, so a key present in meta has a real value.
          if (const Json* value = MemberOf(*response, key); value && !value->is_null()) {
            meta[key] = *value;
          }
        }
      }
      if (!meta.contains("status")) {
        // "response." has nine characters, so "response.incomplete" gives "incomplete".
        meta["status"] = type == "response.completed" ? "completed" : type.substr(9);
      }
      Json chunk = Chunk({});
      chunk["response_meta"] = std::move(meta);
      return std::optional<Json>(std::move(chunk));
    }
    // This failure comes inside a stream that opened with a 2xx status, so the payload holds a
    // code and message but no HTTP status from the reply.
    if (type == "error") {
      ModelAPIError api{.code = TextOf(data, "code"), .message = TextOf(data, "message")};
      return WithPayload("Responses stream error: " + api.message, std::move(api));
    }
    // Other events give no chunk, and Recv goes on to the next one.
    return std::optional<Json>();
  }

  // Must stay declared before events_, whose constructor takes the raw body pointer from it.
  // Members are destroyed in reverse order, so the body also outlives the reader.
  httpstream::OpenedStream opened_;
  chatstream::EventReader events_;
  // Output indexes whose call arguments have already been passed on, by deltas or by a closing
  // event.
  std::set<int64_t> argument_deltas_;
  bool finished_ = false;
};

}  // namespace

// One shared instance, created on first use. Its kind is kUnavailable, like that of a failed read,
// which sets a cut connection apart from malformed event data.
const Error& ErrModelStreamEnded() {
  static const Error err =
      Sentinel("Responses stream ended before the response completed", ErrorKind::kUnavailable);
  return err;
}

ModelClient::ModelClient(ModelSettings settings, std::shared_ptr<httpclient::Transport> transport)
    : settings_(std::move(settings)), transport_(std::move(transport)) {}

std::string ModelClient::RequestBody(const std::vector<Json>& messages,
                                     const std::vector<ToolDefinition>& tools) const {
  Json body = Json::object();
  body["model"] = settings_.model;
  Json input = Json::array();
  for (const Json& message : messages) AppendInputItems(message, input);
  body["input"] = std::move(input);
  body["stream"] = true;
  // Nothing is stored on the server, so reasoning has to come back encrypted in the reply for a
  // later request to include it. Dropping the include entry below would make AppendInputItems skip
  // all reasoning.
  body["store"] = false;
  body["parallel_tool_calls"] = false;
  body["include"] = Json::array({"reasoning.encrypted_content"});
  if (settings_.max_output_tokens > 0) body["max_output_tokens"] = settings_.max_output_tokens;
  // Without an effort the whole reasoning member is left out, so no summary is requested either.
  if (!settings_.reasoning_effort.empty()) {
    body["reasoning"] = Json{{"effort", settings_.reasoning_effort}, {"summary", "auto"}};
  }
  if (!tools.empty()) {
    Json list = Json::array();
    for (const ToolDefinition& tool : tools) {
      Json entry = Json::object();
      entry["type"] = "function";
      entry["name"] = tool.name;
      entry["description"] = tool.description;
      // The schema is held as JSON text and must be valid, since it goes in as a parsed value and
      // not as a string.
      entry["parameters"] = Json::parse(tool.parameters, nullptr, false);
      entry["strict"] = false;
      list.push_back(std::move(entry));
    }
    body["tools"] = std::move(list);
  }
  // Invalid UTF-8, for example in tool output, is written as the replacement character; the
  // default handler would throw.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<std::unique_ptr<ReplyStream>> ModelClient::Stream(
    const Context& ctx, const std::vector<Json>& messages,
    const std::vector<ToolDefinition>& tools) const {
  httpclient::Request request{.method = "POST",
                              .url = std::string(kModelBaseURL) + "/responses",
                              .body = RequestBody(messages, tools),
                              .max_response_bytes = 0,
                              .follow_redirects = false};
  request.headers.Set("Content-Type", "application/json");
  request.headers.Set("Accept", "text/event-stream");
  request.headers.Set("Authorization", "Bearer " + std::string(kModelAPIKey));
  httpclient::Client client({.transport = transport_});
  PLUVO_ASSIGN_OR_RETURN(httpstream::OpenedStream opened,
                         httpstream::OpenStream(ctx, client, std::move(request)));
  // Redirects are not followed, so a 3xx answer also ends up here as an API error.
  if (opened.head.status < 200 || opened.head.status > 299) {
    std::string body;
    char buffer[16384];
    // The size is checked before each read, so the text can pass the limit by at most 16383 bytes.
    // A failed read keeps what has arrived, which is often enough to find the error code.
    while (body.size() < kMaxErrorBodyBytes) {
      Result<size_t> n = opened.body->Read(buffer, sizeof buffer);
      if (!n.ok() || *n == 0) break;
      body.append(buffer, *n);
    }
    (void)opened.body->Close();
    return APIErrorOf(opened.head.status, opened.head.headers, body);
  }
  return std::unique_ptr<ReplyStream>(std::make_unique<ResponsesReplyStream>(std::move(opened)));
}

// Works on chunks in order of arrival. No chunks give a message with an empty role and neither
// blocks nor metadata.
Result<Json> JoinChunks(const std::vector<Json>& chunks) {
  Json joined = Json::object();
  joined["role"] = "";
  // Sorted by output index, so the blocks come out in index order even when their chunks were
  // interleaved. Gaps are allowed: indexes 0 and 2 give two blocks.
  std::map<int64_t, Json> blocks;
  Json meta = Json::object();
  for (const Json& chunk : chunks) {
    if (std::string role = TextOf(chunk, "role"); !role.empty()) {
      if (TextOf(joined, "role").empty()) {
        joined["role"] = role;
      } else if (TextOf(joined, "role") != role) {
        return Error("chunks of different roles");
      }
    }
    if (const Json* m = MemberOf(chunk, "response_meta"); m && m->is_object()) {
      for (const auto& [key, value] : m->items()) meta[key] = value;
    }
    const Json* list = MemberOf(chunk, "content_blocks");
    if (list == nullptr || !list->is_array()) continue;
    for (const Json& block : *list) {
      int64_t index = 0;
      if (const Json* sm = MemberOf(block, "streaming_meta")) {
        if (const Json* i = MemberOf(*sm, "index"); i && i->is_number_integer()) {
          index = i->get<int64_t>();
        }
      }
      const std::string type = TextOf(block, "type");
      // The first block of an index is copied whole, streaming_meta included; later ones add only
      // their body.
      auto [it, added] = blocks.try_emplace(index, block);
      if (added) continue;
      Json& into = it->second;
      if (TextOf(into, "type") != type) return Error("blocks of different types share an index");
      const Json* piece = MemberOf(block, type.c_str());
      if (piece == nullptr || !piece->is_object()) continue;
      Json& target = into[type];
      for (const auto& [key, value] : piece->items()) {
        if ((key == "text" || key == "arguments") && value.is_string()) {
          // Text and arguments grow: a block opened with just an id, then "hel" and "lo", ends
          // with "hello".
          target[key] = TextOf(target, key.c_str()) + value.get<std::string>();
        } else if (value.is_object() && target.contains(key) && target[key].is_object()) {
          // Nested objects merge one level deep, so an id from one event and encrypted_content
          // from another both remain.
          for (const auto& [k, v] : value.items()) target[key][k] = v;
        } else if (!(value.is_string() && value.get<std::string>().empty())) {
          // Other values replace the earlier one, except that an empty string is ignored and
          // cannot wipe a call_id or name already known.
          target[key] = value;
        }
      }
    }
  }
  if (!blocks.empty()) {
    Json list = Json::array();
    for (auto& [index, block] : blocks) list.push_back(std::move(block));
    joined["content_blocks"] = std::move(list);
  }
  if (!meta.empty()) joined["response_meta"] = std::move(meta);
  return joined;
}

}  // namespace pluvo::service::agentapp::engine::weave
