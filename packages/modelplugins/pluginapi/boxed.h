// Boxed<T>: an optional value held on the heap, so a record can hold a member of its own
// type (a schema's element schema). Copies are deep; the JSON form is T's, or null when empty.
//
//   struct Node { Boxed<Node> child; ... };
//   if (node.child) Visit(*node.child);
#pragma once

#include <memory>
#include <utility>

#include "packages/base/json_record.h"

namespace pluvo::modelplugins::pluginapi {

template <typename T>
class Boxed {
 public:
  Boxed() = default;
  Boxed(T value) : value_(std::make_unique<T>(std::move(value))) {}  // NOLINT: a boxed value
  Boxed(const Boxed& other) : value_(other ? std::make_unique<T>(*other) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& other) {
    if (this != &other) value_ = other ? std::make_unique<T>(*other) : nullptr;
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;

  explicit operator bool() const { return value_ != nullptr; }
  const T& operator*() const { return *value_; }
  T& operator*() { return *value_; }
  const T* operator->() const { return value_.get(); }
  T* operator->() { return value_.get(); }
  void reset() { value_.reset(); }

 private:
  std::unique_ptr<T> value_;
};

}  // namespace pluvo::modelplugins::pluginapi

namespace pluvo::json {

template <typename T>
struct Codec<modelplugins::pluginapi::Boxed<T>> {
  static void Write(Writer& w, const modelplugins::pluginapi::Boxed<T>& v) {
    if (v) {
      internal::Encode(w, *v, 0);
    } else {
      w.Null();
    }
  }
  static void Read(Reader& r, modelplugins::pluginapi::Boxed<T>* v) {
    if (r.Peek() == Kind::kNull) {
      r.ReadNull();
      v->reset();
      return;
    }
    T value{};
    internal::Decode(r, &value);
    *v = std::move(value);
  }
  static bool IsEmpty(const modelplugins::pluginapi::Boxed<T>& v) { return !v; }
};

}  // namespace pluvo::json
