/*
 * Turns each outgoing message into a POST on its own thread and gathers the answers in one queue
 * that Receive drains. Post reads an answer either piece by piece through EventStreamReader or as
 * one JSON body, and Push queues each message found. Request threads, senders and the receiver
 * share the queue, the session id, the protocol version and the closed flag under mu_. Close sets
 * the flag, cancels the context shared by the requests and joins the threads.
 */
#include "packages/mcp/client/streamable_http.h"

#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/base/thread_start.h"

namespace pluvo::mcp::client {
namespace {

using Json = nlohmann::ordered_json;

constexpr int kTransportFailure = -32000;

// The "message" events of a server-sent event stream, fed in chunks as they arrive.
class EventStreamReader {
 public:
  explicit EventStreamReader(size_t max_bytes) : max_bytes_(max_bytes) {}

  // Calls emit with the data of every complete "message" event; fails once a line or an
  // event outgrows the bound.
  template <typename Emit>
  Error Feed(std::string_view chunk, Emit&& emit) {
    pending_.append(chunk);
    size_t start = 0;
    // Handles the complete lines and keeps the rest for the next chunk. With the chunks 'data:
    // {"a"' and ':1}' plus two line feeds, the first only fills pending_; the second completes the
    // data line, and the blank line after it emits {"a":1}.
    for (size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(pending_.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (Error err = Line(line, emit)) return err;
    }
    // Erased only after the loop, because the line views point into pending_. The bound below then
    // applies to the unfinished line alone; Line checks the collected data.
    pending_.erase(0, start);
    if (pending_.size() > max_bytes_) return Error("event stream line too long");
    return Error();
  }

 private:
  template <typename Emit>
  Error Line(std::string_view line, Emit& emit) {
    if (line.empty()) {
      // A blank line ends an event. One without a type counts as "message"; other types are
      // dropped with their data.
      if (has_data_ && (event_.empty() || event_ == "message")) emit(std::move(data_));
      data_.clear();
      event_.clear();
      has_data_ = false;
      return Error();
    }
    if (line.front() == ':') return Error();  // a comment, sent to keep the stream open
    const size_t colon = line.find(':');
    std::string_view field = line.substr(0, colon);
    // A line without a colon is a field name with an empty value. Only one space after the colon
    // is removed, so "data:  x" gives " x".
    std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (field == "data") {
      // Several data lines form one text joined by line feeds: "data: a" and "data: b" give a and
      // b on two lines.
      if (has_data_) data_.push_back('\n');
      data_.append(value);
      has_data_ = true;
      if (data_.size() > max_bytes_) return Error("event stream message too large");
    } else if (field == "event") {
      event_.assign(value);
    }
    return Error();
  }

  size_t max_bytes_;
  std::string pending_;
  std::string data_;
  std::string event_;
  // Tells an event with an empty data line, which is emitted as empty text, from one with no data
  // line at all.
  bool has_data_ = false;
};

class StreamableHTTPTransport final : public Transport {
 public:
  explicit StreamableHTTPTransport(StreamableHTTPOptions options)
      : options_(std::move(options)),
        client_(httpclient::ClientOptions{.transport = options_.http}) {
    // The requests run under the transport's own context, so they end with Close and not with the
    // context of a single call.
    std::tie(ctx_, cancel_) = WithCancel(Context::Background());
  }
  ~StreamableHTTPTransport() override { Close(); }

  // Success means only that the thread started. An HTTP failure shows up later, through Receive,
  // as an error reply to the request.
  Error Send(std::string_view message) override {
    // Held until the thread is in workers_, so that Close cannot run in between and miss joining
    // it.
    std::lock_guard lock(mu_);
    if (closed_) return Error("MCP HTTP transport closed");
    Result<std::thread> worker =
        StartThread<std::thread>([this, message = std::string(message)] { Post(message); });
    if (!worker.ok()) return Errorf("MCP HTTP transport: %w", worker.error());
    workers_.push_back(std::move(*worker));
    return Error();
  }

  Result<std::optional<std::string>> Receive() override {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    // Closing wins over queued messages: what is still in the queue is not handed out.
    if (closed_) return std::optional<std::string>();
    std::string next = std::move(queue_.front());
    queue_.pop_front();
    return std::optional<std::string>(std::move(next));
  }

  void Close() override {
    std::list<std::thread> workers;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      // Moved out so that the joins run without mu_; a worker needs that lock in Push and could
      // not finish otherwise.
      workers.swap(workers_);
    }
    // Comes before the joins, since a stream the server keeps open would hold its worker there.
    cancel_();
    ready_.notify_all();
    for (std::thread& worker : workers) {
      if (worker.joinable()) worker.join();
    }
  }

 private:
  // One POST and its answer; a request that got no reply is answered with an error.
  void Post(const std::string& message) {
    Json sent = Json::parse(message, nullptr, false);
    std::optional<Json> request_id;
    // Stays empty for notifications and for answers to the server's pings, so a failed POST of one
    // of these queues no error.
    if (sent.is_object() && sent.contains("method") && sent.contains("id")) request_id = sent["id"];

    httpclient::Request req{
        .method = "POST", .url = options_.url, .headers = options_.headers, .body = message};
    req.headers.Set("Content-Type", "application/json");
    req.headers.Set("Accept", "application/json, text/event-stream");
    {
      std::lock_guard lock(mu_);
      if (!session_id_.empty()) req.headers.Set("Mcp-Session-Id", session_id_);
      if (!protocol_version_.empty()) req.headers.Set("MCP-Protocol-Version", protocol_version_);
    }
    req.max_response_bytes = 0;  // bounded here, per message
    req.follow_redirects = false;

    bool answered = false;
    bool stream = false;
    std::string body;
    EventStreamReader events(options_.max_message_bytes);
    auto deliver = [&](std::string text) {
      if (request_id && Answers(text, *request_id)) answered = true;
      Push(std::move(text));
    };
    httpclient::StreamHandler handler{
        .on_head = [&](const httpclient::Response& head) -> Error {
          // Any status outside 200 to 299 ends the exchange; a 404, for example, becomes an error
          // reply to the request.
          if (head.status < 200 || head.status >= 300) {
            return Errorf("MCP server answered HTTP %d", head.status);
          }
          if (std::string id = head.headers.Get("Mcp-Session-Id"); !id.empty()) {
            std::lock_guard lock(mu_);
            session_id_ = std::move(id);
          }
          // Compared in lower case and as a prefix, so "Text/Event-Stream; charset=utf-8" counts
          // as a stream.
          stream = strings::HasPrefix(strings::ToLowerASCII(head.headers.Get("Content-Type")),
                                      "text/event-stream");
          return Error();
        },
        .on_chunk = [&](std::string_view chunk) -> Error {
          if (stream) return events.Feed(chunk, deliver);
          // Checked before appending, so body never grows past the bound.
          if (body.size() + chunk.size() > options_.max_message_bytes) {
            return Error("MCP answer too large");
          }
          body.append(chunk);
          return Error();
        }};
    Result<httpclient::Response> done = client_.Stream(ctx_, req, handler);
    Error failure = done.ok() ? Error() : done.error();
    if (!failure && !stream && !body.empty()) {
      Json answer = Json::parse(body, nullptr, false);
      if (answer.is_array()) {
        // A batch is split up, because the session's Dispatch accepts only single objects.
        for (const Json& item : answer) deliver(item.dump());
      } else if (answer.is_object()) {
        deliver(std::move(body));
      } else {
        failure = Error("MCP answer is not JSON");
      }
    }
    // Without a reply the session's call would wait until its context ended. This also covers a
    // stream that closed before the answer came; a failure after the answer is not reported.
    if (!request_id || answered) return;
    // The cause stays here: the session reports a remote error for the request.
    Json error = {{"jsonrpc", "2.0"},
                  {"id", *request_id},
                  {"error",
                   {{"code", kTransportFailure},
                    {"message", failure ? "MCP HTTP request failed" : "MCP answer missing"}}}};
    Push(error.dump());
  }

  // Messages with a method are left out: the server numbers its own requests, and its ping with id
  // 3 must not pass for the reply to our request 3.
  static bool Answers(const std::string& text, const Json& id) {
    Json message = Json::parse(text, nullptr, false);
    return message.is_object() && !message.contains("method") && message.contains("id") &&
           message["id"] == id;
  }

  void Push(std::string message) {
    Json parsed = Json::parse(message, nullptr, false);
    std::lock_guard lock(mu_);
    if (closed_) return;
    // The handshake's answer names the revision every later request declares.
    if (parsed.is_object() && parsed.contains("result") && parsed["result"].is_object()) {
      auto version = parsed["result"].find("protocolVersion");
      // The first version seen stays. It is stored before the message is queued, so what the
      // session sends after reading the handshake's answer already carries the header.
      if (version != parsed["result"].end() && version->is_string() && protocol_version_.empty()) {
        protocol_version_ = version->get<std::string>();
      }
    }
    queue_.push_back(std::move(message));
    ready_.notify_one();
  }

  // Must stay declared before client_, whose initialiser reads options_.http.
  const StreamableHTTPOptions options_;
  const httpclient::Client client_;
  Context ctx_;
  CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::string> queue_;   // guarded by mu_
  std::list<std::thread> workers_;  // guarded by mu_
  std::string session_id_;          // guarded by mu_
  std::string protocol_version_;    // guarded by mu_
  bool closed_ = false;             // guarded by mu_
};

}  // namespace

std::shared_ptr<Transport> NewStreamableHTTPTransport(StreamableHTTPOptions options) {
  return std::make_shared<StreamableHTTPTransport>(std::move(options));
}

}  // namespace pluvo::mcp::client
