// The binary frame of the event long connection (a protocol-buffers message): control
// frames (method 0) carry pings and pongs, data frames (method 1) carry events and card
// presses and, sent back with the same ids, their answers.
//
//   Frame ping{.service = service_id, .method = kControlFrame, .headers = {{"type", "ping"}}};
//   std::string bytes = EncodeFrame(ping);
//   Frame back; if (!DecodeFrame(bytes, &back)) ...   // malformed
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pluvo::platform::feishu::internal {

inline constexpr int32_t kControlFrame = 0;
inline constexpr int32_t kDataFrame = 1;

struct Frame {
  uint64_t seq_id = 0;
  uint64_t log_id = 0;
  int32_t service = 0;
  int32_t method = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string payload_encoding;
  std::string payload_type;
  std::string payload;
  std::string log_id_new;

  // The first header of that key, or the empty text.
  std::string Header(std::string_view key) const;
};

std::string EncodeFrame(const Frame& frame);
bool DecodeFrame(std::string_view bytes, Frame* out);

}  // namespace pluvo::platform::feishu::internal
