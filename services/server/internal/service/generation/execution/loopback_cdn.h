// A provider CDN on loopback for tests: it serves a 1x1 PNG under any path, and a test can
// make a path answer 500, or hold its requests until released, and count what was fetched.
//
//   LoopbackCDN cdn;
//   cdn.Fail("/2.png", true);
//   std::string url = cdn.URL("/1.png");
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "packages/base/testing/loopback_routes.h"

namespace pluvo::service::generation::execution::testing {

inline const std::string& TinyPng() {
  static const std::string png = [] {
    constexpr char kBytes[] =
        "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01"
        "\x00\x00\x00\x01\x08\x06\x00\x00\x00\x1f\x15\xc4\x89\x00\x00\x00\x0d\x49\x44\x41"
        "\x54\x78\x9c\x63\xf8\xcf\xc0\xf0\x1f\x00\x05\x00\x01\xff\x89\x99\x3d\x1d\x00\x00"
        "\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82";
    return std::string(kBytes, sizeof kBytes - 1);
  }();
  return png;
}

// TinyPng grown to size bytes (12 or more beyond its own) by a private ancillary chunk before
// its end, which decoders skip: a valid image of any size.
inline std::string PaddedPng(size_t size) {
  auto crc32 = [](std::string_view bytes) {
    uint32_t crc = 0xffffffffu;
    for (unsigned char b : bytes) {
      crc ^= b;
      for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xffffffffu;
  };
  auto be32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  const std::string& png = TinyPng();
  const size_t end = png.size() - 12;  // the IEND chunk
  std::string body = "prVt" + std::string(size - png.size() - 12, '.');
  return png.substr(0, end) + be32(static_cast<uint32_t>(body.size() - 4)) + body +
         be32(crc32(body)) + png.substr(end);
}

class LoopbackCDN {
 public:
  LoopbackCDN() = default;
  ~LoopbackCDN() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closing_ = true;
      cv_.notify_all();
    }
  }
  LoopbackCDN(const LoopbackCDN&) = delete;
  LoopbackCDN& operator=(const LoopbackCDN&) = delete;

  std::string URL(const std::string& path) const { return server_.URL(path); }
  void Fail(const std::string& path, bool failing) {
    std::lock_guard<std::mutex> lock(mu_);
    if (failing) {
      failing_.insert(path);
    } else {
      failing_.erase(path);
    }
  }
  void Hold(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    held_.insert(path);
  }
  void Release(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    held_.erase(path);
    cv_.notify_all();
  }
  // Whether a request of the held path waits now.
  bool Waiting(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    return waiting_[path] > 0;
  }
  int Hits(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    return hits_[path];
  }

 private:
  void Serve(const std::string& path, pluvo::testsupport::RoutedAnswer& res) {
    std::unique_lock<std::mutex> lock(mu_);
    ++hits_[path];
    if (held_.contains(path)) {
      ++waiting_[path];
      cv_.notify_all();
      // Bounded, so a test that forgets to release cannot hang the server's stop.
      cv_.wait_for(lock, std::chrono::seconds(60),
                   [&] { return !held_.contains(path) || closing_; });
      --waiting_[path];
    }
    if (failing_.contains(path)) {
      res.status = 500;
      return;
    }
    res.Content(TinyPng(), "image/png");
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool closing_ = false;
  std::set<std::string> failing_;
  std::set<std::string> held_;
  std::map<std::string, int> waiting_;
  std::map<std::string, int> hits_;
  // Last: stopped, once the destructor has let held requests go, before what it touches.
  pluvo::testsupport::LoopbackRoutes server_{
      {{"GET", ".*",
        [this](const pluvo::testsupport::RoutedRequest& req,
               pluvo::testsupport::RoutedAnswer& res) { Serve(req.path, res); }}}};
};

}  // namespace pluvo::service::generation::execution::testing
