// Standard base64 (RFC 4648) for inline media: a reader that decodes a payload while the
// library reads it.
//
//   media::Base64DecodingReader body(payload);    // line breaks are skipped
//   PLUVO_ASSIGN_OR_RETURN(auto record, library.Upload(ctx, "", body, request));
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "packages/base/result.h"
#include "services/server/internal/service/assetstorage/stream.h"

namespace pluvo::service::media {

// A malformed payload: a character outside the alphabet or padding out of place.
inline const Error ErrInvalidBase64 = Sentinel("illegal base64 data", ErrorKind::kInvalidInput);

class Base64DecodingReader final : public assetstorage::Reader {
 public:
  // The payload must outlive the reader.
  explicit Base64DecodingReader(std::string_view payload) : in_(payload) {}
  Result<size_t> Read(char* buffer, size_t size) override;

 private:
  std::string_view in_;
  size_t pos_ = 0;
  bool ended_ = false;   // padding seen: only line breaks may follow
  std::string pending_;  // decoded bytes not yet handed out
};

}  // namespace pluvo::service::media
