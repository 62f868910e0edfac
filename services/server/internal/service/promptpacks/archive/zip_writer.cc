// WriteZip: a plain ZIP of Deflate members with no dates and Unix mode 0644, so that the same
// members always give the same bytes.
#include <zlib.h>

#include <cstdint>

#include "packages/base/format.h"
#include "services/server/internal/service/promptpacks/archive/archive.h"

namespace pluvo::service::promptpacks::archive {
namespace {

// Builds a ZIP in one string. For each member, in the order given, WriteZip deflates the data and
// appends the local header, name and packed bytes, while the matching directory header grows in a
// second string that is added after the last member and closed by the end record. An error on one
// member ends the call, so no partial archive is returned.
void PutLE(std::string* out, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out->push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

Result<std::string> RawDeflate(std::string_view name, std::string_view data) {
  z_stream z{};
  // Negative window bits give a raw Deflate stream without zlib header and checksum, as ZIP
  // expects; the CRC is stored in the headers instead.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return Errorf("creating %s: deflate unavailable", name);
  }
  // deflateBound gives room for the worst case, so a single Z_FINISH call must end the stream and
  // any other result is a failure.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return Errorf("writing %s: deflate failed", name);
  return out;
}

}  // namespace

Result<std::string> WriteZip(const std::vector<ZipMember>& members) {
  std::string out;
  std::string central;
  for (const ZipMember& m : members) {
    PLUVO_ASSIGN_OR_RETURN(std::string packed, RawDeflate(m.name, m.data));
    const uint32_t crc =
        crc32(0, reinterpret_cast<const Bytef*>(m.data.data()), static_cast<uInt>(m.data.size()));
    // Taken before the local header is appended, because the directory has to point at that
    // header's first byte.
    const uint64_t offset = out.size();
    if (packed.size() > 0xffffffffu || m.data.size() > 0xffffffffu || offset > 0xffffffffu) {
      return Errorf("writing %s: member too large", m.name);
    }
    // Version 2.0, no flags, Deflate, time and date 0.
    auto common = [&](std::string* s) {
      PutLE(s, 0, 2);
      PutLE(s, 8, 2);
      PutLE(s, 0, 2);
      PutLE(s, 0, 2);
      PutLE(s, crc, 4);
      PutLE(s, packed.size(), 4);
      PutLE(s, m.data.size(), 4);
      PutLE(s, m.name.size(), 2);
      PutLE(s, 0, 2);
    };
    PutLE(&out, 0x04034b50, 4);
    PutLE(&out, 20, 2);
    common(&out);
    out += m.name;
    out += packed;

    PutLE(&central, 0x02014b50, 4);
    PutLE(&central, (3 << 8) | 20, 2);  // made by Unix
    PutLE(&central, 20, 2);
    common(&central);
    PutLE(&central, 0, 2);                        // comment
    PutLE(&central, 0, 2);                        // disk
    PutLE(&central, 0, 2);                        // internal attributes
    // The Unix mode sits in the upper 16 bits: 0100644 is 0x81a4, stored as 0x81a40000.
    PutLE(&central, uint64_t{0100644} << 16, 4);  // regular file, 0644
    PutLE(&central, offset, 4);
    central += m.name;
  }
  const uint64_t central_offset = out.size();
  out += central;
  PutLE(&out, 0x06054b50, 4);
  PutLE(&out, 0, 2);
  PutLE(&out, 0, 2);
  PutLE(&out, members.size(), 2);
  PutLE(&out, members.size(), 2);
  PutLE(&out, central.size(), 4);
  PutLE(&out, central_offset, 4);
  PutLE(&out, 0, 2);
  return out;
}

}  // namespace pluvo::service::promptpacks::archive
