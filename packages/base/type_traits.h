// Traits that tell apart the standard containers a template was given, for code that
// treats optional values and lists in a way of its own (JSON records, SQL arguments).
//
//   template <typename T>
//   void Write(const T& v) {
//     if constexpr (pluvo::IsOptional<T>::value) WriteOptional(v);
//   }
#pragma once

#include <optional>
#include <type_traits>
#include <vector>

namespace pluvo {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};

}  // namespace pluvo
