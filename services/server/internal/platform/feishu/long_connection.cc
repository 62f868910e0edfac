#include "services/server/internal/platform/feishu/long_connection.h"

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "packages/base/base64.h"
#include "packages/base/log.h"
#include "packages/base/url.h"
#include "services/server/internal/platform/feishu/errors.h"
#include "services/server/internal/platform/feishu/frame.h"

namespace pluvo::platform::feishu::internal {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;

constexpr int64_t kMaxEndpointAnswer = int64_t{1} << 20;
constexpr size_t kMaxFrameBytes = size_t{4} << 20;
constexpr size_t kMaxParts = 64;
constexpr auto kWatchInterval = std::chrono::milliseconds(100);
constexpr int64_t kMaxIntervalSeconds = 600;

// What the endpoint call gives: where to connect and how the connection behaves.
struct Endpoint {
  std::string url;
  int32_t service_id = 0;
  int64_t reconnect_count = -1;  // -1: without end
  int64_t reconnect_interval = 120;
  int64_t ping_interval = 120;
};

int64_t Seconds(const json& config, const char* key, int64_t fallback) {
  if (!config.is_object() || !config.contains(key) || !config[key].is_number_integer()) {
    return fallback;
  }
  return config[key].get<int64_t>();
}

void ApplyClientConfig(const json& config, Endpoint* e) {
  e->reconnect_count = Seconds(config, "ReconnectCount", e->reconnect_count);
  e->reconnect_interval = std::clamp<int64_t>(
      Seconds(config, "ReconnectInterval", e->reconnect_interval), 1, kMaxIntervalSeconds);
  e->ping_interval = std::clamp<int64_t>(Seconds(config, "PingInterval", e->ping_interval), 1,
                                         kMaxIntervalSeconds);
}

// The first value of key in a raw query (the values here are plain digits).
std::string QueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    const size_t eq = pair.find('=');
    if (pair.substr(0, eq) == key) {
      return eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return "";
}

// Host and port of an authority ("host", "host:port", "[v6]:port").
void SplitHost(const std::string& authority, std::string* host, std::string* port) {
  const size_t colon = authority.rfind(':');
  const size_t bracket = authority.rfind(']');
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    *host = authority.substr(0, colon);
    *port = authority.substr(colon + 1);
  } else {
    *host = authority;
    port->clear();
  }
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') {
    *host = host->substr(1, host->size() - 2);
  }
}

// Asks the platform where to open the connection. A refusal (code not 0) is final; a
// failed exchange may be retried.
Result<Endpoint> AskEndpoint(const Context& ctx, const EventEndpoint& source, bool* refused) {
  *refused = false;
  httpclient::Request req{
      .method = "POST",
      .url = source.base_url + "/callback/ws/endpoint",
      .body = json{{"AppID", source.app_id}, {"AppSecret", source.app_secret}}.dump()};
  req.headers.Set("Content-Type", "application/json; charset=utf-8");
  req.headers.Set("locale", "zh");
  req.max_response_bytes = kMaxEndpointAnswer;
  Result<httpclient::Response> resp = source.http->Do(ctx, req);
  if (!resp.ok()) return FeishuRequestFailed();
  json answer = json::parse(resp->body, nullptr, false);
  if (!answer.is_object() || !answer.contains("code") || !answer["code"].is_number_integer()) {
    return ErrFeishuUnavailable;
  }
  const int64_t code = answer["code"].get<int64_t>();
  if (code != 0 || resp->status < 200 || resp->status > 299) {
    *refused = true;
    return MakeAPIError({.code = code, .status = resp->status});
  }
  const json& data = answer.contains("data") ? answer["data"] : json();
  Endpoint e;
  if (data.is_object() && data.contains("URL") && data["URL"].is_string()) {
    e.url = data["URL"].get<std::string>();
  }
  Result<URL> url = ParseURL(e.url);
  if (e.url.empty() || !url.ok() || (url->scheme != "ws" && url->scheme != "wss")) {
    return ErrFeishuUnavailable;
  }
  e.service_id = std::atoi(QueryValue(url->raw_query, "service_id").c_str());
  if (data.is_object() && data.contains("ClientConfig"))
    ApplyClientConfig(data["ClientConfig"], &e);
  return e;
}

// One open connection: reads frames, answers data frames, pings, and ends when the
// socket fails or ctx ends.
template <typename Stream>
class Session {
 public:
  Session(asio::io_context& io, Stream& ws, const Context& ctx, Endpoint& endpoint,
          const EventHandlers& handlers)
      : io_(io),
        ws_(ws),
        ctx_(ctx),
        endpoint_(endpoint),
        handlers_(handlers),
        ping_(io),
        watch_(io) {}

  // Ends with the failure that closed the connection (none when ctx ended).
  Error Serve() {
    Read();
    Ping(beast::error_code());
    Watch(beast::error_code());
    io_.run();
    return failure_;
  }

 private:
  void Stop(Error err) {
    if (stopped_) return;
    stopped_ = true;
    failure_ = std::move(err);
    ping_.cancel();
    watch_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  void Watch(beast::error_code ec) {
    if (ec || stopped_) return;
    if (ctx_.Done()) return Stop(Error());
    watch_.expires_after(kWatchInterval);
    watch_.async_wait([this](beast::error_code e) { Watch(e); });
  }

  void Ping(beast::error_code ec) {
    if (ec || stopped_) return;
    Frame ping{
        .service = endpoint_.service_id, .method = kControlFrame, .headers = {{"type", "ping"}}};
    Write(EncodeFrame(ping));
    ping_.expires_after(std::chrono::seconds(endpoint_.ping_interval));
    ping_.async_wait([this](beast::error_code e) { Ping(e); });
  }

  void Write(const std::string& bytes) {
    if (stopped_) return;
    beast::error_code ec;
    ws_.binary(true);
    ws_.write(asio::buffer(bytes), ec);
    if (ec) Stop(Errorf("feishu long connection: %s", ec.message()));
  }

  void Read() {
    ws_.async_read(buffer_, [this](beast::error_code ec, size_t) {
      if (stopped_) return;
      if (ec)
        return Stop(ctx_.Done() ? Error() : Errorf("feishu long connection: %s", ec.message()));
      const std::string bytes = beast::buffers_to_string(buffer_.data());
      buffer_.consume(buffer_.size());
      Frame frame;
      if (DecodeFrame(bytes, &frame)) Handle(std::move(frame));
      Read();
    });
  }

  void Handle(Frame frame) {
    if (frame.method == kControlFrame) {
      if (frame.Header("type") == "pong" && !frame.payload.empty()) {
        json config = json::parse(frame.payload, nullptr, false);
        if (config.is_object()) ApplyClientConfig(config, &endpoint_);
      }
      return;
    }
    if (frame.method != kDataFrame) return;
    const std::string type = frame.Header("type");
    if (type != "event" && type != "card") return;
    std::optional<std::string> body = Assemble(frame);
    if (!body) return;
    const auto started = std::chrono::steady_clock::now();
    int code = 200;
    std::string answer;
    json parsed = json::parse(*body, nullptr, false);
    std::string event_type;
    if (parsed.is_object() && parsed.contains("header") && parsed["header"].is_object() &&
        parsed["header"].contains("event_type") && parsed["header"]["event_type"].is_string()) {
      event_type = parsed["header"]["event_type"].get<std::string>();
    }
    // Card presses come as events of their own type; older platforms frame them as "card".
    if (type == "card" || event_type == "card.action.trigger") {
      answer = handlers_.card ? handlers_.card(ctx_, *body) : "";
    } else if (handlers_.event && handlers_.event(ctx_, event_type, *body)) {
      code = 500;
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    frame.headers.emplace_back("biz_rt", std::to_string(took.count()));
    frame.payload = json{{"code", code}, {"data", EncodeBase64(answer)}}.dump();
    Write(EncodeFrame(frame));
  }

  // The whole body of a message sent in parts; nothing until every part has come.
  std::optional<std::string> Assemble(const Frame& frame) {
    const int sum = std::atoi(frame.Header("sum").c_str());
    if (sum <= 1) return frame.payload;
    const int seq = std::atoi(frame.Header("seq").c_str());
    if (sum > static_cast<int>(kMaxParts) || seq < 0 || seq >= sum) return std::nullopt;
    const std::string id = frame.Header("message_id");
    if (parts_.size() > kMaxParts && !parts_.count(id)) parts_.clear();
    std::vector<std::string>& parts = parts_[id];
    parts.resize(static_cast<size_t>(sum));
    parts[static_cast<size_t>(seq)] = frame.payload;
    for (const std::string& part : parts)
      if (part.empty()) return std::nullopt;
    std::string whole;
    for (const std::string& part : parts) whole += part;
    parts_.erase(id);
    return whole;
  }

  asio::io_context& io_;
  Stream& ws_;
  const Context& ctx_;
  Endpoint& endpoint_;
  const EventHandlers& handlers_;
  asio::steady_timer ping_;
  asio::steady_timer watch_;
  beast::flat_buffer buffer_;
  std::map<std::string, std::vector<std::string>> parts_;
  bool stopped_ = false;
  Error failure_;
};

std::string Target(const URL& url) {
  std::string target = url.EscapedPath();
  if (target.empty()) target = "/";
  if (!url.raw_query.empty()) target += "?" + url.raw_query;
  return target;
}

// Opens the WebSocket and serves it; false in *opened when it never opened.
Error Connect(const Context& ctx, Endpoint& endpoint, const EventHandlers& handlers, bool* opened) {
  *opened = false;
  Result<URL> url = ParseURL(endpoint.url);
  if (!url.ok()) return ErrFeishuUnavailable;
  const bool secure = url->scheme == "wss";
  std::string host;
  std::string port;
  SplitHost(url->host, &host, &port);
  if (port.empty()) port = secure ? "443" : "80";
  asio::io_context io;
  beast::error_code ec;
  tcp::resolver resolver(io);
  auto addresses = resolver.resolve(host, port, ec);
  if (ec) return Errorf("feishu long connection: %s", ec.message());
  const std::string host_header = host + ":" + port;
  if (!secure) {
    websocket::stream<beast::tcp_stream> ws(io);
    beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(15));
    beast::get_lowest_layer(ws).connect(addresses, ec);
    if (!ec) ws.handshake(host_header, Target(*url), ec);
    if (ec) return Errorf("feishu long connection: %s", ec.message());
    beast::get_lowest_layer(ws).expires_never();
    ws.read_message_max(kMaxFrameBytes);
    *opened = true;
    if (handlers.state) handlers.state("connected");
    Session<decltype(ws)> session(io, ws, ctx, endpoint, handlers);
    return session.Serve();
  }
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.set_default_verify_paths();
  tls.set_verify_mode(asio::ssl::verify_peer);
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(io, tls);
  ws.next_layer().set_verify_callback(asio::ssl::host_name_verification(host));
  SSL_set_tlsext_host_name(ws.next_layer().native_handle(), host.c_str());
  beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(15));
  beast::get_lowest_layer(ws).connect(addresses, ec);
  if (!ec) ws.next_layer().handshake(asio::ssl::stream_base::client, ec);
  if (!ec) ws.handshake(host, Target(*url), ec);
  if (ec) return Errorf("feishu long connection: %s", ec.message());
  beast::get_lowest_layer(ws).expires_never();
  ws.read_message_max(kMaxFrameBytes);
  *opened = true;
  if (handlers.state) handlers.state("connected");
  Session<decltype(ws)> session(io, ws, ctx, endpoint, handlers);
  return session.Serve();
}

}  // namespace

Error RunEvents(const Context& ctx, const EventEndpoint& source, const EventHandlers& handlers) {
  bool ever_opened = false;
  int64_t attempts = 0;
  int64_t limit = -1;
  int64_t interval = 120;
  while (!ctx.Done()) {
    bool refused = false;
    Result<Endpoint> endpoint = AskEndpoint(ctx, source, &refused);
    Error err;
    if (endpoint.ok()) {
      limit = endpoint->reconnect_count;
      interval = endpoint->reconnect_interval;
      bool opened = false;
      err = Connect(ctx, *endpoint, handlers, &opened);
      if (opened) {
        ever_opened = true;
        attempts = 0;
      }
      if (ctx.Done()) return Error();
      if (opened && handlers.state) handlers.state("disconnected");
    } else {
      err = endpoint.error();
      if (ctx.Done()) return Error();
    }
    // Refusals and a connection that never opened end here; the bridge decides when to
    // try again.
    if (refused || !ever_opened) return err ? err : ErrFeishuUnavailable;
    if (limit >= 0 && ++attempts > limit) return err ? err : ErrFeishuUnavailable;
    if (err) Log().Info("feishu: reconnecting", {{"error", err.Message()}});
    if (handlers.state) handlers.state("reconnecting");
    if (ctx.WaitFor(std::chrono::seconds(interval))) return Error();
  }
  return Error();
}

}  // namespace pluvo::platform::feishu::internal
