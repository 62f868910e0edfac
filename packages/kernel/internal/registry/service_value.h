// ServiceValue: one service as the registry stores it, without its static type. A typed
// reader gets it back only under the very type it was stored with.
//
//   auto value = ServiceValue::Of(std::make_shared<Settings>());
//   if (value.IsNil()) { ... }                       // a null pointer or empty function
//   const std::shared_ptr<Settings>* s = value.Get<std::shared_ptr<Settings>>();
#pragma once

#include <functional>
#include <memory>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>

namespace pluvo::kernel::internal::registry {

namespace detail {

// Reference-like types can refer to nothing; numbers, text and records never do.
template <typename T>
struct IsReference : std::bool_constant<std::is_pointer_v<T> || std::is_member_pointer_v<T> ||
                                        std::is_null_pointer_v<T>> {};
template <typename T>
struct IsReference<std::shared_ptr<T>> : std::true_type {};
template <typename T, typename D>
struct IsReference<std::unique_ptr<T, D>> : std::true_type {};
template <typename T>
struct IsReference<std::weak_ptr<T>> : std::true_type {};
template <typename F>
struct IsReference<std::function<F>> : std::true_type {};

template <typename T>
bool RefersToNothing(const T& value) {
  if constexpr (std::is_null_pointer_v<T>) {
    return true;
  } else if constexpr (IsReference<T>::value) {
    if constexpr (requires { value.expired(); }) {
      return value.expired();
    } else {
      return value == nullptr;
    }
  } else {
    return false;
  }
}

}  // namespace detail

class ServiceValue {
 public:
  ServiceValue() = default;  // an absent value

  template <typename T>
  static ServiceValue Of(T value) {
    ServiceValue out;
    out.nil_ = detail::RefersToNothing(value);
    out.type_ = typeid(T);
    out.box_ = std::make_shared<const T>(std::move(value));
    return out;
  }

  // True for an absent value and for a reference that refers to nothing.
  bool IsNil() const { return !box_ || nil_; }
  std::type_index Type() const { return type_; }

  // The stored value when it was stored as exactly T, else nullptr.
  template <typename T>
  const T* Get() const {
    if (!box_ || type_ != std::type_index(typeid(T))) return nullptr;
    return static_cast<const T*>(box_.get());
  }

 private:
  std::shared_ptr<const void> box_;
  std::type_index type_ = typeid(void);
  bool nil_ = true;
};

}  // namespace pluvo::kernel::internal::registry
