/*
 * Turns one database value into the C++ type a caller asks for, with an overload of Decode for
 * each target. Apart from the one that hands the Value on unchanged, each overload switches on the
 * type the value holds, converts the types it accepts and sends the rest to Unsupported. Values
 * come in as rvalues so that long texts and blobs can be moved out, not copied; a value must not
 * be read again after it was decoded. The content of the output means nothing after an error.
 */
#include "packages/sqldb/decode.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "packages/sqldb/time_codec.h"

namespace pluvo::sqldb {

namespace {

Error Unsupported(const Value& v, std::string_view target) {
  // An invalid value says why it is one.
  if (v.type() == Value::Type::kInvalid) {
    return Errorf("sqldb: cannot decode %s into %s: %s", v.TypeName(), target, v.text());
  }
  return Errorf("sqldb: cannot decode %s into %s", v.TypeName(), target);
}

// The whole text must be a decimal number: from_chars skips no spaces, takes no leading plus and
// reports overflow in ec. For "12x" it stores 12 and stops at the x, so the check of ptr makes the
// result false although *out has changed.
bool ParseInt(std::string_view text, int64_t* out) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && ptr == text.data() + text.size() && !text.empty();
}

// Takes a std::string because strtod needs a terminated text. Comparing end with the full size
// refuses trailing characters and an embedded NUL. strtod does not reset errno itself, so it is
// cleared first. Unlike ParseInt, this accepts leading spaces.
bool ParseFloat(const std::string& text, double* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || errno == ERANGE) return false;
  *out = v;
  return true;
}

}  // namespace

// Accepts whatever type the value has, so this overload cannot fail.
Error Decode(Value&& v, Value* out) {
  *out = std::move(v);
  return Error();
}

Error Decode(Value&& v, int64_t* out) {
  switch (v.type()) {
    case Value::Type::kInt:
      *out = v.int_value();
      return Error();
    case Value::Type::kBool:
      *out = v.bool_value() ? 1 : 0;
      return Error();
    case Value::Type::kFloat: {
      // The lower bound, -2^63, is a valid int64_t and passes. The upper one is 2^63, one more
      // than the largest int64_t, so it is excluded; casting it would be undefined. NaN fails the
      // first test because it never equals itself, and infinities fail the range.
      double f = v.float_value();
      // Only whole numbers in range convert; 1.5 is not an integer.
      if (std::trunc(f) != f || f < -9.2233720368547758e18 || f >= 9.2233720368547758e18) {
        return Errorf("sqldb: cannot decode real %v into an integer", f);
      }
      *out = static_cast<int64_t>(f);
      return Error();
    }
    case Value::Type::kText:
      // "42" converts, while "42.0" does not, although the real 42.0 does.
      if (!ParseInt(v.text(), out)) {
        return Errorf("sqldb: cannot decode text %q into an integer", v.text());
      }
      return Error();
    default:
      return Unsupported(v, "an integer");
  }
}

Error Decode(Value&& v, double* out) {
  switch (v.type()) {
    case Value::Type::kFloat:
      *out = v.float_value();
      return Error();
    // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
    case Value::Type::kInt:
      *out = static_cast<double>(v.int_value());
      return Error();
    case Value::Type::kText:
      if (!ParseFloat(v.text(), out)) {
        return Errorf("sqldb: cannot decode text %q into a real", v.text());
      }
      return Error();
    default:
      return Unsupported(v, "a real");
  }
}

Error Decode(Value&& v, bool* out) {
  switch (v.type()) {
    case Value::Type::kBool:
      *out = v.bool_value();
      return Error();
    case Value::Type::kInt:
      // Other integers are refused, not taken as true, so a column that holds counts is not read
      // as a flag by accident.
      if (v.int_value() != 0 && v.int_value() != 1) {
        return Errorf("sqldb: cannot decode integer %d into a boolean", v.int_value());
      }
      *out = v.int_value() == 1;
      return Error();
    case Value::Type::kText: {
      const std::string& t = v.text();
      // Just these spellings count; "yes" or "tRUE" ends in the error below.
      if (t == "1" || t == "t" || t == "T" || t == "true" || t == "TRUE" || t == "True") {
        *out = true;
        return Error();
      }
      if (t == "0" || t == "f" || t == "F" || t == "false" || t == "FALSE" || t == "False") {
        *out = false;
        return Error();
      }
      return Errorf("sqldb: cannot decode text %q into a boolean", t);
    }
    default:
      return Unsupported(v, "a boolean");
  }
}

Error Decode(Value&& v, std::string* out) {
  switch (v.type()) {
    case Value::Type::kText:
      *out = std::move(v.mutable_text());
      return Error();
    case Value::Type::kBlob:
      // The bytes are copied as they are, without a check that they form valid UTF-8.
      out->assign(v.blob().begin(), v.blob().end());
      return Error();
    case Value::Type::kInt:
      *out = std::to_string(v.int_value());
      return Error();
    case Value::Type::kFloat:
      *out = Sprintf("%v", v.float_value());
      return Error();
    case Value::Type::kBool:
      *out = v.bool_value() ? "true" : "false";
      return Error();
    case Value::Type::kTime:
      *out = FormatTimeText(v.time(), FractionDigits::kTrimmed);
      return Error();
    default:
      return Unsupported(v, "text");
  }
}

Error Decode(Value&& v, Bytes* out) {
  switch (v.type()) {
    case Value::Type::kBlob:
      *out = std::move(v.mutable_blob());
      return Error();
    case Value::Type::kText:
      // Text and Bytes are different containers, so this copies where a blob is moved.
      out->assign(v.text().begin(), v.text().end());
      return Error();
    default:
      return Unsupported(v, "bytes");
  }
}

Error Decode(Value&& v, Time* out) {
  switch (v.type()) {
    case Value::Type::kTime:
      *out = v.time();
      return Error();
    case Value::Type::kText: {
      Result<Time> t = ParseTimeText(v.text());
      if (!t.ok()) return t.error();
      *out = *t;
      return Error();
    }
    case Value::Type::kInt: {
      // Unix seconds, within what the nanosecond clock holds.
      constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
      // The limit is 9223372036 - 1 seconds, so the product with 1000000000 still fits an int64_t.
      // A time given in milliseconds, such as 1714550950123, is refused here.
      if (v.int_value() < -kLimit || v.int_value() > kLimit) {
        return Errorf("sqldb: time %d is out of range", v.int_value());
      }
      *out = Time::FromUnix(v.int_value());
      return Error();
    }
    default:
      return Unsupported(v, "a time");
  }
}

}  // namespace pluvo::sqldb
