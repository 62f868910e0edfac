// Decoding of column values into C++ values, as rows are scanned. Each supported target
// type has one Decode overload; NULL decodes only into std::optional (or Value), so a
// NULL in a NOT NULL field shows as an error instead of a silent default.
//
//   std::optional<pluvo::Time> archived;
//   PLUVO_TRY(sqldb::Decode(std::move(column), &archived));   // NULL gives nullopt
//   int32_t count = 0;
//   PLUVO_TRY(sqldb::Decode(std::move(other_column), &count));  // refused when out of range
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "packages/base/error.h"
#include "packages/base/format.h"
#include "packages/base/result.h"
#include "packages/base/time_text.h"
#include "packages/sqldb/time_codec.h"
#include "packages/sqldb/value.h"

namespace pluvo::sqldb {

Error Decode(Value&& v, Value* out);
Error Decode(Value&& v, int64_t* out);
Error Decode(Value&& v, double* out);
Error Decode(Value&& v, bool* out);
Error Decode(Value&& v, std::string* out);
Error Decode(Value&& v, Bytes* out);
// Text in the stored forms ("2006-01-02 15:04:05.999999999-07:00", RFC 3339, a date
// alone, PostgreSQL's "+00" offsets) or integer Unix seconds.
Error Decode(Value&& v, Time* out);

// Narrower integers: decoded as 64-bit and refused when out of range.
template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                           !std::is_same_v<T, int64_t>,
                                       int> = 0>
Error Decode(Value&& v, T* out) {
  int64_t wide = 0;
  if (Error err = Decode(std::move(v), &wide)) return err;
  if constexpr (std::is_unsigned_v<T>) {
    if (wide < 0 || static_cast<uint64_t>(wide) > std::numeric_limits<T>::max()) {
      return Errorf("sqldb: value %d out of range", wide);
    }
  } else {
    if (wide < std::numeric_limits<T>::min() || wide > std::numeric_limits<T>::max()) {
      return Errorf("sqldb: value %d out of range", wide);
    }
  }
  *out = static_cast<T>(wide);
  return Error();
}

inline Error Decode(Value&& v, float* out) {
  double wide = 0;
  if (Error err = Decode(std::move(v), &wide)) return err;
  *out = static_cast<float>(wide);
  return Error();
}

template <typename T>
Error Decode(Value&& v, std::optional<T>* out) {
  if (v.is_null()) {
    out->reset();
    return Error();
  }
  T inner{};
  if (Error err = Decode(std::move(v), &inner)) return err;
  *out = std::move(inner);
  return Error();
}

}  // namespace pluvo::sqldb
