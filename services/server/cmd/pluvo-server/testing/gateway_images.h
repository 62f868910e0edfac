// The online gateway's image answer as its stand-ins give it: one one-pixel PNG, completed,
// under the operation id the gateway derives from the subject and the idempotency key.
//
//   res.set_content(CompletedImageAnswer("user-1", req.get_header_value("Idempotency-Key"))
//                       .dump(), "application/json");
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "packages/base/crypto.h"

namespace pluvo::cmd::testing {

// A one-pixel PNG, base64.
inline constexpr char kPixelPNG[] =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5E"
    "rkJggg==";

// What the gateway names the image operation of an idempotency key for a subject.
inline std::string ImageOperationID(const std::string& subject, const std::string& key) {
  std::string joined = subject;
  joined.push_back('\0');
  joined += key;
  return "imggen_" + pluvo::crypto::HexEncode(pluvo::crypto::Sha256(joined).substr(0, 16));
}

// The completed answer of one image of model "image-1" for the subject's request.
inline nlohmann::json CompletedImageAnswer(const std::string& subject, const std::string& key) {
  return {{"id", ImageOperationID(subject, key)},
          {"model", "image-1"},
          {"status", "completed"},
          {"created", 1700000000},
          {"data", {{{"b64_json", kPixelPNG}, {"media_type", "image/png"}}}},
          {"usage",
           {{"prompt_tokens", 3},
            {"completion_tokens", 5},
            {"total_tokens", 8},
            {"cost", 0.5},
            {"credits", 2}}}};
}

}  // namespace pluvo::cmd::testing
