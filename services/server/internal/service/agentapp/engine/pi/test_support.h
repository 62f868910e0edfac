// Helpers of the pi binding's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "packages/base/result.h"

#define PI_CONCAT_INNER_(a, b) a##b
#define PI_CONCAT_(a, b) PI_CONCAT_INNER_(a, b)
#define PI_ASSERT_OK_AND_ASSIGN_IMPL_(tmp, lhs, expr)              \
  auto tmp = (expr);                                               \
  ASSERT_TRUE(tmp.ok()) << #expr << ": " << tmp.error().Message(); \
  lhs = std::move(*tmp)
// Asserts that expr (a Result) succeeded and moves its value into lhs.
#define PI_ASSERT_OK_AND_ASSIGN(lhs, expr) \
  PI_ASSERT_OK_AND_ASSIGN_IMPL_(PI_CONCAT_(pi_result_, __LINE__), lhs, expr)

namespace pluvo::service::agentapp::engine::pi {

// Lays out the pi bundle below tools_dir with the script setup lays out the build's own with,
// over the build tree's npm pi.
inline void LayOutPiBundle(const std::string& tools_dir) {
  const std::string command = std::string("'") + PLUVO_PI_BUNDLE_SCRIPT + "' '" + tools_dir +
                              "' '" PLUVO_NPM_DIR "/node_modules'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// A 4x4 8-bit grey baseline TIFF, uncompressed, one strip.
inline std::string TinyTIFF() {
  std::string out = {'I', 'I', 42, 0, 8, 0, 0, 0};
  auto u16 = [&](uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
  };
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  const uint16_t entries = 8;
  const uint32_t data_offset = 8 + 2 + entries * 12 + 4;
  u16(entries);
  auto entry = [&](uint16_t tag, uint16_t type, uint32_t value) {
    u16(tag);
    u16(type);
    u32(1);
    if (type == 3) {
      u16(static_cast<uint16_t>(value));
      u16(0);
    } else {
      u32(value);
    }
  };
  entry(256, 3, 4);            // width
  entry(257, 3, 4);            // height
  entry(258, 3, 8);            // bits per sample
  entry(259, 3, 1);            // no compression
  entry(262, 3, 1);            // black is zero
  entry(273, 4, data_offset);  // strip offset
  entry(278, 3, 4);            // rows per strip
  entry(279, 4, 16);           // strip bytes
  u32(0);
  for (int i = 0; i < 16; ++i) out.push_back(static_cast<char>(i * 16));
  return out;
}

}  // namespace pluvo::service::agentapp::engine::pi
