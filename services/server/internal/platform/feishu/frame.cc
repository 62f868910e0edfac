#include "services/server/internal/platform/feishu/frame.h"

namespace pluvo::platform::feishu::internal {
namespace {

void PutVarint(std::string* out, uint64_t v) {
  while (v >= 0x80) {
    out->push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}

void PutTag(std::string* out, int field, int wire) {
  PutVarint(out, (static_cast<uint64_t>(field) << 3) | static_cast<uint64_t>(wire));
}

void PutBytes(std::string* out, int field, std::string_view bytes) {
  PutTag(out, field, 2);
  PutVarint(out, bytes.size());
  out->append(bytes);
}

bool GetVarint(std::string_view* in, uint64_t* v) {
  *v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (in->empty()) return false;
    const auto byte = static_cast<unsigned char>(in->front());
    in->remove_prefix(1);
    *v |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

bool GetBytes(std::string_view* in, std::string_view* out) {
  uint64_t n = 0;
  if (!GetVarint(in, &n) || n > in->size()) return false;
  *out = in->substr(0, n);
  in->remove_prefix(n);
  return true;
}

// Skips a field of a wire type this frame does not use.
bool Skip(std::string_view* in, int wire) {
  uint64_t v = 0;
  std::string_view bytes;
  switch (wire) {
    case 0:
      return GetVarint(in, &v);
    case 1:
      if (in->size() < 8) return false;
      in->remove_prefix(8);
      return true;
    case 2:
      return GetBytes(in, &bytes);
    case 5:
      if (in->size() < 4) return false;
      in->remove_prefix(4);
      return true;
    default:
      return false;
  }
}

bool DecodeHeader(std::string_view in, std::pair<std::string, std::string>* out) {
  while (!in.empty()) {
    uint64_t tag = 0;
    if (!GetVarint(&in, &tag)) return false;
    const int field = static_cast<int>(tag >> 3);
    const int wire = static_cast<int>(tag & 7);
    std::string_view bytes;
    if ((field == 1 || field == 2) && wire == 2) {
      if (!GetBytes(&in, &bytes)) return false;
      (field == 1 ? out->first : out->second) = std::string(bytes);
    } else if (!Skip(&in, wire)) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string Frame::Header(std::string_view key) const {
  for (const auto& [k, v] : headers)
    if (k == key) return v;
  return "";
}

std::string EncodeFrame(const Frame& f) {
  std::string out;
  PutTag(&out, 1, 0);
  PutVarint(&out, f.seq_id);
  PutTag(&out, 2, 0);
  PutVarint(&out, f.log_id);
  PutTag(&out, 3, 0);
  PutVarint(&out, static_cast<uint64_t>(static_cast<int64_t>(f.service)));
  PutTag(&out, 4, 0);
  PutVarint(&out, static_cast<uint64_t>(static_cast<int64_t>(f.method)));
  for (const auto& [key, value] : f.headers) {
    std::string header;
    PutBytes(&header, 1, key);
    PutBytes(&header, 2, value);
    PutBytes(&out, 5, header);
  }
  if (!f.payload_encoding.empty()) PutBytes(&out, 6, f.payload_encoding);
  if (!f.payload_type.empty()) PutBytes(&out, 7, f.payload_type);
  if (!f.payload.empty()) PutBytes(&out, 8, f.payload);
  if (!f.log_id_new.empty()) PutBytes(&out, 9, f.log_id_new);
  return out;
}

bool DecodeFrame(std::string_view in, Frame* out) {
  Frame f;
  while (!in.empty()) {
    uint64_t tag = 0;
    if (!GetVarint(&in, &tag)) return false;
    const int field = static_cast<int>(tag >> 3);
    const int wire = static_cast<int>(tag & 7);
    uint64_t v = 0;
    std::string_view bytes;
    if (field >= 1 && field <= 4 && wire == 0) {
      if (!GetVarint(&in, &v)) return false;
      if (field == 1) f.seq_id = v;
      if (field == 2) f.log_id = v;
      if (field == 3) f.service = static_cast<int32_t>(v);
      if (field == 4) f.method = static_cast<int32_t>(v);
    } else if (field >= 5 && field <= 9 && wire == 2) {
      if (!GetBytes(&in, &bytes)) return false;
      if (field == 5) {
        std::pair<std::string, std::string> header;
        if (!DecodeHeader(bytes, &header)) return false;
        f.headers.push_back(std::move(header));
      }
      if (field == 6) f.payload_encoding = std::string(bytes);
      if (field == 7) f.payload_type = std::string(bytes);
      if (field == 8) f.payload = std::string(bytes);
      if (field == 9) f.log_id_new = std::string(bytes);
    } else if (!Skip(&in, wire)) {
      return false;
    }
  }
  *out = std::move(f);
  return true;
}

}  // namespace pluvo::platform::feishu::internal
