// RateWindow: the least rate at which a client must keep sending a request head or body,
// measured over a period that starts again each time enough bytes arrived in it. A client
// that trickles a byte now and then never meets it and is closed, while one that stalls
// for a moment but keeps the average does not. Internal to the server.
//
//   RateWindow window;
//   window.Start({1024, std::chrono::seconds(30)}, now);
//   if (!window.Add(n, now)) Close();   // too slow
//   table.SetState(conn, kReading, std::min(window.Deadline(), idle_deadline));
#pragma once

#include <chrono>
#include <cstddef>

namespace pluvo::httpserver::internal {

struct RateFloor {
  size_t bytes_per_second = 0;  // 0: no floor
  std::chrono::milliseconds period{0};
};

class RateWindow {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  void Start(const RateFloor& floor, TimePoint now);
  // Counts n bytes that arrived at now. False when the period ran out before enough came.
  [[nodiscard]] bool Add(size_t n, TimePoint now);
  // Time spent on our side (the client cannot send while nobody reads) does not count.
  void Extend(std::chrono::steady_clock::duration d) { since_ += d; }
  // When the client is too slow unless enough bytes come first (never without a floor).
  TimePoint Deadline() const;

 private:
  size_t need_ = 0;
  std::chrono::milliseconds period_{0};
  TimePoint since_;
  size_t bytes_ = 0;
};

}  // namespace pluvo::httpserver::internal
