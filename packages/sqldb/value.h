// Value: one bound parameter or one column value of the data layer. Parameters are made
// from ordinary C++ values with ToValue (MakeArgs does it for a whole call); a pointer
// or an empty optional binds NULL, a std::vector (other than Bytes) is a list that
// expands to "(?, ?, ...)" where the statement writes "IN ?".
//
//   sqldb::Args args = sqldb::MakeArgs(project_id, std::optional<int64_t>(), names);
//   sqldb::Value v = sqldb::ToValue(pluvo::Time::Now());
//   if (v.type() == sqldb::Value::Type::kTime) { ... }
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "packages/base/time_text.h"

namespace pluvo::sqldb {

// Binary column data.
using Bytes = std::vector<uint8_t>;

class Value {
 public:
  enum class Type { kNull, kInt, kFloat, kText, kBlob, kBool, kTime, kList, kInvalid };

  Value() = default;  // NULL
  static Value Int(int64_t v) { return Make<int64_t>(Type::kInt, v); }
  static Value Float(double v) { return Make<double>(Type::kFloat, v); }
  static Value Text(std::string v) { return Make<std::string>(Type::kText, std::move(v)); }
  static Value Blob(Bytes v) { return Make<Bytes>(Type::kBlob, std::move(v)); }
  static Value Bool(bool v) { return Make<bool>(Type::kBool, v); }
  static Value FromTime(const Time& v) { return Make<Time>(Type::kTime, v); }
  static Value List(std::vector<Value> v) {
    return Make<std::vector<Value>>(Type::kList, std::move(v));
  }
  // A parameter that cannot be bound; binding it fails with this reason.
  static Value Invalid(std::string reason) {
    return Make<std::string>(Type::kInvalid, std::move(reason));
  }

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::kNull; }

  int64_t int_value() const { return std::get<int64_t>(v_); }
  double float_value() const { return std::get<double>(v_); }
  bool bool_value() const { return std::get<bool>(v_); }
  // Text of kText and the reason of kInvalid.
  const std::string& text() const { return std::get<std::string>(v_); }
  std::string& mutable_text() { return std::get<std::string>(v_); }
  const Bytes& blob() const { return std::get<Bytes>(v_); }
  Bytes& mutable_blob() { return std::get<Bytes>(v_); }
  const Time& time() const { return std::get<Time>(v_); }
  const std::vector<Value>& list() const { return std::get<std::vector<Value>>(v_); }
  std::vector<Value>& mutable_list() { return std::get<std::vector<Value>>(v_); }

  // A short description for messages: "NULL", "integer", "text", ...
  std::string_view TypeName() const;

 private:
  using Storage = std::variant<std::monostate, int64_t, double, std::string, Bytes, bool, Time,
                               std::vector<Value>>;
  template <typename Alt, typename V>
  static Value Make(Type type, V&& v) {
    Value out;
    out.type_ = type;
    out.v_.template emplace<Alt>(std::forward<V>(v));
    return out;
  }

  Type type_ = Type::kNull;
  Storage v_;
};

using Args = std::vector<Value>;

inline Value ToValue(Value v) { return v; }
inline Value ToValue(std::nullptr_t) { return Value(); }
inline Value ToValue(bool v) { return Value::Bool(v); }
inline Value ToValue(const char* v) { return v ? Value::Text(v) : Value(); }
inline Value ToValue(std::string_view v) { return Value::Text(std::string(v)); }
inline Value ToValue(const std::string& v) { return Value::Text(v); }
inline Value ToValue(std::string&& v) { return Value::Text(std::move(v)); }
inline Value ToValue(const Bytes& v) { return Value::Blob(v); }
inline Value ToValue(const Time& v) { return Value::FromTime(v); }

template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                           !std::is_same_v<T, char>,
                                       int> = 0>
Value ToValue(T v) {
  if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(int64_t)) {
    if (v > static_cast<T>(std::numeric_limits<int64_t>::max())) {
      return Value::Invalid("unsigned integers above 9223372036854775807 are not supported");
    }
  }
  return Value::Int(static_cast<int64_t>(v));
}

template <typename T, std::enable_if_t<std::is_floating_point_v<T>, int> = 0>
Value ToValue(T v) {
  return Value::Float(static_cast<double>(v));
}

// A reference binds its target, or NULL when it refers to nothing.
template <typename T, std::enable_if_t<!std::is_same_v<std::remove_cv_t<T>, char>, int> = 0>
Value ToValue(const T* v) {
  return v ? ToValue(*v) : Value();
}

template <typename T>
Value ToValue(const std::optional<T>& v) {
  return v ? ToValue(*v) : Value();
}

// A list, for "IN ?"; Bytes is a blob, not a list.
template <typename T, typename A,
          std::enable_if_t<!std::is_same_v<std::vector<T, A>, Bytes>, int> = 0>
Value ToValue(const std::vector<T, A>& v) {
  std::vector<Value> items;
  items.reserve(v.size());
  for (const T& item : v) items.push_back(ToValue(item));
  return Value::List(std::move(items));
}

template <typename... A>
Args MakeArgs(A&&... args) {
  Args out;
  out.reserve(sizeof...(A));
  (out.push_back(ToValue(std::forward<A>(args))), ...);
  return out;
}

}  // namespace pluvo::sqldb
