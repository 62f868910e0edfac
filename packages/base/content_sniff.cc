// The WHATWG MIME Sniffing rules, shared by uploads, attachments and image checks.
#include "packages/base/content_sniff.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace pluvo {
namespace {

// Vertical tab (0x0b) is left out on purpose of the scan: IsBinaryByte counts it as binary, so it
// neither gets skipped here nor passes as text.
bool IsWhitespace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// This byte is what keeps a short tag from matching a longer name: "<B" accepts "<b>" but not
// "<blockquote>". A tab or newline after the tag does not count.
bool IsTagTerminator(unsigned char c) { return c == ' ' || c == '>'; }

// Tab, newline, form feed, carriage return and escape (0x1b) fall in the gaps between these ranges
// and pass as text. So does every byte from 0x80 up, which lets UTF-8 text through.
bool IsBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

// A pattern with a mask; a mask byte of 0xFF compares exactly, 0x00 accepts any byte and
// 0xDF folds ASCII letters to upper case.
struct Masked {
  // The mask must be at least as long as the pattern, because MatchMasked indexes both with the
  // same counter. The views own nothing, so they must point at storage that outlives the table,
  // such as literals.
  std::string_view pattern;
  std::string_view mask;
  bool skip_whitespace;
  std::string_view type;
};

bool MatchMasked(std::string_view data, const Masked& m) {
  size_t start = 0;
  if (m.skip_whitespace) {
    while (start < data.size() && IsWhitespace(static_cast<unsigned char>(data[start]))) ++start;
  }
  // start never exceeds data.size(), so the subtraction cannot wrap; input that is empty or all
  // white space leaves zero bytes and fails here.
  if (data.size() - start < m.pattern.size()) return false;
  for (size_t i = 0; i < m.pattern.size(); ++i) {
    const auto byte = static_cast<unsigned char>(data[start + i]);
    const auto mask = static_cast<unsigned char>(m.mask[i]);
    // Only the data byte is masked, so a pattern must hold 0x00 wherever its mask does. In the
    // RIFF entries the four bytes after "RIFF" thus match whatever the data holds.
    if ((byte & mask) != static_cast<unsigned char>(m.pattern[i])) return false;
  }
  return true;
}

// An HTML tag opening the document: compared case-insensitively after white space and
// followed by a space or ">".
bool MatchHTML(std::string_view data, std::string_view tag) {
  size_t start = 0;
  while (start < data.size() && IsWhitespace(static_cast<unsigned char>(data[start]))) ++start;
  // The extra byte is the terminator, so data that stops right after "<html" does not match, and
  // the read after the loop stays in range.
  if (data.size() - start < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    auto b = static_cast<unsigned char>(data[start + i]);
    // Only the data is folded, so tags must be given in upper case.
    if (b >= 'a' && b <= 'z') b = static_cast<unsigned char>(b - 'a' + 'A');
    if (b != static_cast<unsigned char>(tag[i])) return false;
  }
  return IsTagTerminator(static_cast<unsigned char>(data[start + tag.size()]));
}

// An ISO base media file: a leading "ftyp" box whose major or compatible brands include
// one of the MP4 brands.
bool MatchMP4(std::string_view data) {
  if (data.size() < 12) return false;
  // The box size is big-endian: 00 00 00 18 gives 24. Going through unsigned char first keeps
  // bytes from 0x80 up from being sign-extended into the higher bits.
  const uint32_t box = (static_cast<uint32_t>(static_cast<unsigned char>(data[0])) << 24) |
                       (static_cast<uint32_t>(static_cast<unsigned char>(data[1])) << 16) |
                       (static_cast<uint32_t>(static_cast<unsigned char>(data[2])) << 8) |
                       static_cast<uint32_t>(static_cast<unsigned char>(data[3]));
  // The whole box must lie within the data, which keeps the brand reads below in bounds.
  if (box % 4 != 0 || data.size() < box || data.substr(4, 4) != "ftyp") return false;
  // With a box of 24 the brands read are at 8 (major), 16 and 20. Three letters are compared, so
  // "mp41" and "mp42" both match.
  for (size_t at = 8; at + 3 < box; at += 4) {
    if (at == 12) continue;  // the minor version
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// A Matroska stream of the "webm" doc type: the EBML header and, within its first bytes,
// the DocType element holding "webm".
bool MatchWebM(std::string_view data) {
  if (!data.starts_with("\x1a\x45\xdf\xa3")) return false;
  const size_t end = std::min<size_t>(data.size(), 38);
  for (size_t i = 4; i + 1 < end; ++i) {
    if (data[i] == '\x42' && data[i + 1] == '\x82') {
      // The first DocType ID found decides the answer. The eight-byte window leaves room for the
      // element's length field ahead of the name, as in 84 "webm".
      return data.substr(i + 2, 8).find("webm") != std::string_view::npos;
    }
  }
  return false;
}

// substr clips silently, so this must stay at least as long as the longest exact pattern in the
// table.
constexpr std::string_view kExact = "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff";

// The array size must equal the number of entries: a spare one would be value-initialized, and its
// empty pattern matches any data. Patterns holding zero bytes need an explicit length, or the view
// would end at the first zero. Literals are split where the next letter is a hex digit, since
// "\x00A" would read as one escape.
const std::array<Masked, 27>& Signatures() {
  static const std::array<Masked, 27> signatures = {{
      {"<?xml", kExact.substr(0, 5), true, "text/xml; charset=utf-8"},
      {"%PDF-", kExact.substr(0, 5), false, "application/pdf"},
      {"%!PS-Adobe-", kExact.substr(0, 11), false, "application/postscript"},
      {"\xfe\xff", kExact.substr(0, 2), false, "text/plain; charset=utf-16be"},
      {"\xff\xfe", kExact.substr(0, 2), false, "text/plain; charset=utf-16le"},
      {"\xef\xbb\xbf", kExact.substr(0, 3), false, "text/plain; charset=utf-8"},
      {std::string_view("\x00\x00\x01\x00", 4), kExact.substr(0, 4), false, "image/x-icon"},
      {std::string_view("\x00\x00\x02\x00", 4), kExact.substr(0, 4), false, "image/x-icon"},
      {"BM", kExact.substr(0, 2), false, "image/bmp"},
      {"GIF87a", kExact.substr(0, 6), false, "image/gif"},
      {"GIF89a", kExact.substr(0, 6), false, "image/gif"},
      {std::string_view("RIFF\x00\x00\x00\x00WEBPVP", 14),
       std::string_view("\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff\xff\xff", 14), false,
       "image/webp"},
      {"\x89PNG\x0d\x0a\x1a\x0a", kExact.substr(0, 8), false, "image/png"},
      {"\xff\xd8\xff", kExact.substr(0, 3), false, "image/jpeg"},
      {std::string_view("FORM\x00\x00\x00\x00"
                        "AIFF",
                        12),
       std::string_view("\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff", 12), false,
       "audio/aiff"},
      {"ID3", kExact.substr(0, 3), false, "audio/mpeg"},
      {std::string_view("OggS\x00", 5), kExact.substr(0, 5), false, "application/ogg"},
      {std::string_view("MThd\x00\x00\x00\x06", 8), kExact.substr(0, 8), false, "audio/midi"},
      {std::string_view("RIFF\x00\x00\x00\x00"
                        "AVI ",
                        12),
       std::string_view("\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff", 12), false,
       "video/avi"},
      {std::string_view("RIFF\x00\x00\x00\x00WAVE", 12),
       std::string_view("\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff", 12), false,
       "audio/wave"},
      {std::string_view("\x00\x01\x00\x00", 4), kExact.substr(0, 4), false, "font/ttf"},
      {"OTTO", kExact.substr(0, 4), false, "font/otf"},
      {"wOFF", kExact.substr(0, 4), false, "font/woff"},
      {"wOF2", kExact.substr(0, 4), false, "font/woff2"},
      {"\x1f\x8b\x08", kExact.substr(0, 3), false, "application/x-gzip"},
      {"PK\x03\x04", kExact.substr(0, 4), false, "application/zip"},
      {std::string_view("\x00"
                        "asm",
                        4),
       kExact.substr(0, 4), false, "application/wasm"},
  }};
  return signatures;
}

constexpr std::string_view kHTMLTags[] = {"<!DOCTYPE HTML",
                                          "<HTML",
                                          "<HEAD",
                                          "<SCRIPT",
                                          "<IFRAME",
                                          "<H1",
                                          "<DIV",
                                          "<FONT",
                                          "<TABLE",
                                          "<A",
                                          "<STYLE",
                                          "<TITLE",
                                          "<B",
                                          "<BODY",
                                          "<BR",
                                          "<P",
                                          "<!--"};

}  // namespace

// Empty input matches nothing and holds no binary byte, so it comes out as plain text.
std::string SniffContentType(std::string_view head) {
  const std::string_view data = head.substr(0, std::min(head.size(), kSniffLength));
  for (std::string_view tag : kHTMLTags) {
    if (MatchHTML(data, tag)) return "text/html; charset=utf-8";
  }
  // Signatures must come before the binary scan: PNG's own header contains 0x1a, and UTF-16 text
  // usually holds zero bytes, so both would otherwise end as octet-stream.
  for (const Masked& m : Signatures()) {
    if (MatchMasked(data, m)) return std::string(m.type);
  }
  if (data.starts_with(std::string_view("Rar!\x1a\x07\x00", 7)) ||
      data.starts_with(std::string_view("Rar!\x1a\x07\x01\x00", 8))) {
    return "application/x-rar-compressed";
  }
  if (MatchMP4(data)) return "video/mp4";
  if (MatchWebM(data)) return "video/webm";
  for (char c : data) {
    if (IsBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace pluvo
