// Byte-stable JSON encoding and strict decoding of declared records (json_record.h).
//
// Encoding writes record fields in declared order, map keys sorted by bytes, < > & U+2028
// U+2029 as \u escapes, invalid UTF-8 as \ufffd, integers as integers and floats in their
// shortest form, so digests and stored files see the same bytes every time.
//
// Decoding refuses keys that match no declared field (in any letter case), describes
// syntax and type faults, bounds nesting, and keeps the last of repeated keys.
//
//   PLUVO_ASSIGN_OR_RETURN(std::string body, json::MarshalChecked(item));
//   Item back;
//   PLUVO_TRY(json::UnmarshalComplete(body, &back));
//   PLUVO_ASSIGN_OR_RETURN(json::Value any, json::Parse(R"({"a":[1,2]})"));
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "packages/base/json_record.h"
#include "packages/base/json_stream.h"
#include "packages/base/json_value.h"
#include "packages/base/result.h"

namespace pluvo::json {

// Compact JSON of v. flags may hold kSortKeys for generic Values. Fails only for values
// JSON cannot hold: NaN or infinite floats, raw bytes that are not one JSON value.
// MarshalCheckedSized writes into a buffer with room for about size_hint bytes made at once:
// a large text whose size is known roughly is not copied over and over as it grows.
template <typename T>
[[nodiscard]] Result<std::string> MarshalCheckedSized(const T& v, size_t size_hint,
                                                      unsigned flags = 0) {
  Writer w;
  w.Reserve(size_hint);
  internal::Encode(w, v, flags);
  return std::move(w).Take();
}
template <typename T>
[[nodiscard]] Result<std::string> MarshalChecked(const T& v, unsigned flags = 0) {
  return MarshalCheckedSized(v, 0, flags);
}

// Compact JSON of a value that cannot fail to encode (no floats, Raw or Value inside);
// other types use MarshalChecked.
template <typename T>
[[nodiscard]] std::string Marshal(const T& v, unsigned flags = 0) {
  static_assert(internal::CannotFail<T>(),
                "this type holds floats, raw or generic values: use MarshalChecked");
  Writer w;
  internal::Encode(w, v, flags);
  Result<std::string> out = std::move(w).Take();
  return out.ok() ? std::move(out).value() : std::string("null");
}

// The same bytes as MarshalChecked laid out for people: one element per line, each line
// after the first starting with prefix and one indent per level.
template <typename T>
[[nodiscard]] Result<std::string> MarshalIndent(const T& v, std::string_view prefix = "",
                                                std::string_view indent = "  ",
                                                unsigned flags = 0) {
  PLUVO_ASSIGN_OR_RETURN(std::string compact, MarshalChecked(v, flags));
  return Indent(compact, prefix, indent);
}

// Decodes the first JSON value of data into *out and gives the number of bytes it took;
// what follows is not looked at. Empty or blank input fails with kErrEOF.
template <typename T>
[[nodiscard]] Result<size_t> UnmarshalPrefix(std::string_view data, T* out,
                                             const DecodeOptions& options = {}) {
  PLUVO_ASSIGN_OR_RETURN(size_t end, ScanValue(data));
  Reader r(data.substr(0, end), options);
  internal::Decode(r, out);
  PLUVO_TRY(r.error());
  return end;
}

// Decodes the first JSON value of data into *out; anything after it is ignored.
template <typename T>
[[nodiscard]] Error Unmarshal(std::string_view data, T* out, const DecodeOptions& options = {}) {
  Result<size_t> end = UnmarshalPrefix(data, out, options);
  return end.ok() ? Error() : end.error();
}

namespace internal {
// kErrTrailingData unless only white space follows offset.
Error CheckTrailing(std::string_view data, size_t offset);
}  // namespace internal

// Decodes data, which must hold exactly one JSON value and white space at most: anything
// else after the value fails with kErrTrailingData itself.
template <typename T>
[[nodiscard]] Error UnmarshalComplete(std::string_view data, T* out,
                                      const DecodeOptions& options = {}) {
  PLUVO_ASSIGN_OR_RETURN(size_t end, UnmarshalPrefix(data, out, options));
  return internal::CheckTrailing(data, end);
}

// A generic value from text that holds exactly one JSON value.
[[nodiscard]] Result<Value> Parse(std::string_view data);

}  // namespace pluvo::json
