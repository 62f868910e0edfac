// A Feishu open platform on loopback for tests: the token, bot, chat and message calls
// over HTTP, the long-connection endpoint call, the event WebSocket speaking the
// platform's binary frames, and the accounts service's app registration endpoint, whose
// answers are scripted per form action. Tests script the answers and read back what
// arrived.
//
//   FakeOpenPlatform fake;
//   fake.Answer("/open-apis/bot/v3/info", R"({"code":0,"bot":{"open_id":"ou_bot"}})");
//   fake.Push(EventFrame(body));                 // sent once a WebSocket opens
//   auto client = feishu::New("cli_app", "secret", {.base_url = fake.url()});
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "services/server/internal/platform/feishu/frame.h"

namespace pluvo::platform::feishu::testing {

struct Seen {
  std::string method;
  std::string target;
  std::string authorization;
  std::string body;
};

class FakeOpenPlatform {
 public:
  FakeOpenPlatform() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    Answer("/open-apis/auth/v3/tenant_access_token/internal",
           R"({"code":0,"tenant_access_token":"t-123","expire":7200})");
    Answer(
        "/callback/ws/endpoint",
        R"({"code":0,"data":{"URL":"ws://127.0.0.1:)" + std::to_string(port_) +
            R"(/ws/v2?device_id=d1&service_id=42","ClientConfig":{"ReconnectCount":-1,"ReconnectInterval":1,"ReconnectNonce":0,"PingInterval":1}}})");
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeOpenPlatform() {
    stopping_ = true;
    boost::system::error_code ec;
    {
      // Wakes the blocking accept.
      boost::asio::io_context io;
      boost::asio::ip::tcp::socket poke(io);
      poke.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    }
    acceptor_.close(ec);
    {
      std::lock_guard lock(mu_);
      for (auto* socket : open_) socket->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    }
    cv_.notify_all();
    thread_.join();
    for (std::thread& t : sessions_) t.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The JSON answer of a path (the query left out), with an HTTP status.
  void Answer(const std::string& path, std::string body, int status = 200) {
    std::lock_guard lock(mu_);
    answers_[path] = {Reply{status, std::move(body)}};
  }
  // Answers of a path in turn; the last one repeats.
  void AnswerSequence(const std::string& path, std::vector<std::string> bodies) {
    std::lock_guard lock(mu_);
    answers_[path].clear();
    for (std::string& b : bodies) answers_[path].push_back({200, std::move(b)});
  }
  // Answers of the registration endpoint to one form action ("init", "begin", "poll") in
  // turn; the last one repeats.
  void AnswerRegistration(const std::string& action, std::vector<std::string> bodies) {
    AnswerSequence(RegistrationKey(action), std::move(bodies));
  }
  // The requests of the registration endpoint with this action.
  int RegistrationCalls(const std::string& action) {
    std::lock_guard lock(mu_);
    return CountAction(action);
  }
  // Requests of the registration endpoint with this action wait for the release before
  // they are answered, so that a test can act while a registration call is in flight.
  void HoldRegistration(const std::string& action) {
    std::lock_guard lock(mu_);
    held_.insert(action);
  }
  void ReleaseRegistration(const std::string& action) {
    {
      std::lock_guard lock(mu_);
      held_.erase(action);
    }
    cv_.notify_all();
  }
  // Blocks until a request with this action has arrived.
  void AwaitRegistration(const std::string& action) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return CountAction(action) > 0 || stopping_; });
  }

  // A frame sent to the next (or the open) WebSocket.
  void Push(const internal::Frame& frame) {
    {
      std::lock_guard lock(mu_);
      pushes_.push_back(internal::EncodeFrame(frame));
    }
    cv_.notify_all();
  }
  // Closes the open WebSocket from the server side.
  void DropConnection() {
    {
      std::lock_guard lock(mu_);
      drop_ = true;
    }
    cv_.notify_all();
  }

  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<internal::Frame> Received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  int Connections() {
    std::lock_guard lock(mu_);
    return connections_;
  }

 private:
  struct Reply {
    int status;
    std::string body;
  };

  int CountAction(const std::string& action) const {
    int n = 0;
    for (const Seen& s : seen_) {
      if (s.target.rfind("/oauth/v1/app/registration", 0) == 0 && FormAction(s.body) == action) {
        ++n;
      }
    }
    return n;
  }
  static std::string RegistrationKey(const std::string& action) {
    return "/oauth/v1/app/registration#" + action;
  }
  // The action field of a URL-encoded form, or "".
  static std::string FormAction(const std::string& body) {
    size_t start = 0;
    while (start <= body.size()) {
      size_t end = body.find('&', start);
      if (end == std::string::npos) end = body.size();
      const std::string field = body.substr(start, end - start);
      if (field.rfind("action=", 0) == 0) return field.substr(7);
      start = end + 1;
    }
    return "";
  }

  void Serve() {
    while (!stopping_) {
      boost::asio::ip::tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stopping_) return;
      std::lock_guard lock(mu_);
      sessions_.emplace_back([this, s = std::make_shared<boost::asio::ip::tcp::socket>(
                                        std::move(socket))] { Handle(*s); });
    }
  }

  void Handle(boost::asio::ip::tcp::socket& socket) {
    namespace http = boost::beast::http;
    {
      std::lock_guard lock(mu_);
      open_.push_back(&socket);
    }
    boost::beast::flat_buffer buffer;
    while (!stopping_) {
      http::request<http::string_body> req;
      boost::system::error_code ec;
      http::read(socket, buffer, req, ec);
      if (ec) break;
      if (boost::beast::websocket::is_upgrade(req)) {
        WebSocket(socket, buffer, req);
        break;
      }
      std::string target(req.target());
      const std::string path = target.substr(0, target.find('?'));
      Reply reply{404, R"({"code":404})"};
      {
        std::unique_lock lock(mu_);
        seen_.push_back({std::string(req.method_string()), target,
                         std::string(req[http::field::authorization]), req.body()});
        auto it = answers_.end();
        if (req[http::field::content_type] == "application/x-www-form-urlencoded") {
          const std::string action = FormAction(req.body());
          if (held_.count(action) != 0) {
            cv_.notify_all();
            cv_.wait(lock, [&] { return held_.count(action) == 0 || stopping_; });
          }
          it = answers_.find(path + "#" + action);
        }
        if (it == answers_.end()) it = answers_.find(path);
        if (it != answers_.end() && !it->second.empty()) {
          reply = it->second.front();
          if (it->second.size() > 1) it->second.pop_front();
        }
      }
      http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
      res.set(http::field::content_type, "application/json");
      res.body() = reply.body;
      res.prepare_payload();
      res.keep_alive(req.keep_alive());
      http::write(socket, res, ec);
      if (ec || !req.keep_alive()) break;
    }
    std::lock_guard lock(mu_);
    open_.erase(std::remove(open_.begin(), open_.end(), &socket), open_.end());
  }

  void WebSocket(boost::asio::ip::tcp::socket& socket, boost::beast::flat_buffer& /*buffer*/,
                 const boost::beast::http::request<boost::beast::http::string_body>& req) {
    namespace websocket = boost::beast::websocket;
    websocket::stream<boost::asio::ip::tcp::socket&> ws(socket);
    boost::system::error_code ec;
    ws.accept(req, ec);
    if (ec) return;
    {
      std::lock_guard lock(mu_);
      ++connections_;
      drop_ = false;
      seen_.push_back({"GET", std::string(req.target()), "", ""});
    }
    std::atomic<bool> done{false};
    std::thread reader([&] {
      while (!done) {
        boost::beast::flat_buffer in;
        boost::system::error_code rec;
        ws.read(in, rec);
        if (rec) break;
        internal::Frame frame;
        if (internal::DecodeFrame(boost::beast::buffers_to_string(in.data()), &frame)) {
          std::lock_guard lock(mu_);
          received_.push_back(std::move(frame));
        }
      }
      done = true;
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    while (!done && !stopping_) {
      cv_.wait_for(lock, std::chrono::milliseconds(50));
      if (drop_) break;
      while (!pushes_.empty()) {
        std::string bytes = std::move(pushes_.front());
        pushes_.pop_front();
        lock.unlock();
        ws.binary(true);
        boost::system::error_code wec;
        ws.write(boost::asio::buffer(bytes), wec);
        lock.lock();
      }
    }
    drop_ = false;
    lock.unlock();
    done = true;
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    reader.join();
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::vector<std::thread> sessions_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::deque<Reply>> answers_;
  std::set<std::string> held_;
  std::deque<std::string> pushes_;
  std::vector<Seen> seen_;
  std::vector<internal::Frame> received_;
  std::vector<boost::asio::ip::tcp::socket*> open_;
  int connections_ = 0;
  bool drop_ = false;
};

// A data frame carrying an event or card body, as the platform sends it.
inline internal::Frame DataFrame(const std::string& type, const std::string& body,
                                 const std::string& message_id = "msg-1") {
  return {.seq_id = 7,
          .log_id = 9,
          .service = 42,
          .method = internal::kDataFrame,
          .headers = {{"type", type},
                      {"message_id", message_id},
                      {"sum", "1"},
                      {"seq", "0"},
                      {"trace_id", "tr"}},
          .payload = body};
}

}  // namespace pluvo::platform::feishu::testing
