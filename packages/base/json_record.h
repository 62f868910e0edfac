// Declared JSON records: a struct lists its JSON fields once, and the same list drives
// encoding (fields in declared order) and strict decoding (undeclared keys refused).
//
//   struct Item {
//     std::string id;
//     int count = 0;
//     std::optional<std::vector<std::string>> tags;   // absent: null; empty: []
//     static constexpr auto kJsonFields = std::make_tuple(
//         json::Field("id", &Item::id), json::Field("count", &Item::count, json::kOmitEmpty),
//         json::Field("tags", &Item::tags));
//   };
//
// Member types: std::string, bool, integers, double, float, pluvo::Time, json::Raw,
// json::Value, std::optional, std::vector, std::map with text keys (written sorted),
// other declared records, and any type with a Codec<T> specialization.
//
// A record may keep the bytes this encoder once wrote for it: when its KeptEncoding()
// gives text (it must do so only while the record encodes alike to the value those bytes
// were written from, which SameEncoding tells), that text is written as it is.
#pragma once

#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "packages/base/json_stream.h"
#include "packages/base/json_value.h"
#include "packages/base/time_text.h"
#include "packages/base/type_traits.h"

namespace pluvo::json {

// Leaves the field out when its value is empty: false, 0, "", the zero time, an empty
// vector or map, an absent optional, a null Value or an empty Raw. Records never are.
inline constexpr unsigned kOmitEmpty = 1u << 0;
// Writes the objects of generic Values below this field with their keys sorted.
inline constexpr unsigned kSortKeys = 1u << 1;

template <typename C, typename M>
struct FieldSpec {
  std::string_view name;
  M C::*member;
  unsigned flags;
};

template <typename C, typename M>
constexpr FieldSpec<C, M> Field(std::string_view name, M C::*member, unsigned flags = 0) {
  return FieldSpec<C, M>{name, member, flags};
}

// Specialize for a type with a JSON form of its own:
//   template <> struct json::Codec<Level> {
//     static void Write(json::Writer& w, const Level& v);
//     static void Read(json::Reader& r, Level* v);
//     static bool IsEmpty(const Level& v);   // optional, for omit-empty
//   };
template <typename T>
struct Codec {
  using NotSpecialized = void;
};

namespace internal {

template <typename T>
concept HasCodec = !requires {
  typename Codec<T>::NotSpecialized;
};

template <typename T>
concept Declared = requires {
  std::tuple_size<std::decay_t<decltype(T::kJsonFields)>>::value;
};

template <typename T>
struct IsTextMap : std::false_type {};
template <typename V, typename C, typename A>
struct IsTextMap<std::map<std::string, V, C, A>> : std::true_type {};

template <typename T>
inline constexpr bool kIsInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;

template <typename T>
constexpr std::string_view IntegerTypeName() {
  constexpr std::array<std::string_view, 4> kSigned = {"int8", "int16", "int32", "int64"};
  constexpr std::array<std::string_view, 4> kUnsigned = {"uint8", "uint16", "uint32", "uint64"};
  constexpr size_t index = sizeof(T) == 1 ? 0 : sizeof(T) == 2 ? 1 : sizeof(T) == 4 ? 2 : 3;
  return std::is_signed_v<T> ? kSigned[index] : kUnsigned[index];
}

template <typename>
inline constexpr bool kUnsupported = false;

template <typename T>
bool IsEmpty(const T& v) {
  if constexpr (HasCodec<T>) {
    if constexpr (requires { Codec<T>::IsEmpty(v); }) {
      return Codec<T>::IsEmpty(v);
    } else {
      return false;
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, Time>) {
    return v.IsZero();
  } else if constexpr (std::is_same_v<T, Raw>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, Value>) {
    return v.is_null();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (IsVector<T>::value || IsTextMap<T>::value) {
    return v.empty();
  } else {
    return false;
  }
}

template <typename T>
void Encode(Writer& w, const T& v, unsigned flags);

template <typename T>
concept KeepsEncoding = requires(const T& v) {
  { v.KeptEncoding() } -> std::same_as<const std::string*>;
};

template <typename T>
void EncodeRecordFields(Writer& w, const T& v);
template <typename T>
void EncodeKeptElements(Writer& w, const std::vector<T>& v);

template <typename T, typename C, typename M>
void EncodeField(Writer& w, const T& record, const FieldSpec<C, M>& field) {
  const M& value = record.*(field.member);
  if ((field.flags & kOmitEmpty) != 0 && IsEmpty(value)) return;
  w.Key(field.name);
  Encode(w, value, field.flags);
}

template <typename T>
void Encode(Writer& w, const T& v, unsigned flags) {
  if constexpr (HasCodec<T>) {
    Codec<T>::Write(w, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (kIsInteger<T> && std::is_signed_v<T>) {
    w.Int(static_cast<int64_t>(v));
  } else if constexpr (kIsInteger<T>) {
    w.Uint(static_cast<uint64_t>(v));
  } else if constexpr (std::is_same_v<T, double>) {
    w.Double(v);
  } else if constexpr (std::is_same_v<T, float>) {
    w.Float(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, Time>) {
    // The zero time is the empty text, as on the wire everywhere else.
    w.String(FormatRFC3339Nano(v));
  } else if constexpr (std::is_same_v<T, Raw>) {
    w.RawJSON(v.text());
  } else if constexpr (std::is_same_v<T, Value>) {
    w.WriteValue(v, (flags & kSortKeys) != 0);
  } else if constexpr (IsOptional<T>::value) {
    if (v.has_value()) {
      Encode(w, *v, flags);
    } else {
      w.Null();
    }
  } else if constexpr (IsVector<T>::value) {
    using Element = typename T::value_type;
    w.BeginArray();
    if constexpr (!HasCodec<Element> && Declared<Element> && KeepsEncoding<Element>) {
      if ((flags & kSortKeys) == 0) {
        EncodeKeptElements(w, v);
        w.EndArray();
        return;
      }
    }
    for (const auto& element : v) {
      const Element& ref = element;  // also turns vector<bool>'s proxies into bools
      Encode(w, ref, flags);
    }
    w.EndArray();
  } else if constexpr (IsTextMap<T>::value) {
    // std::map orders its text keys by bytes, which is the order written.
    w.BeginObject();
    for (const auto& [key, element] : v) {
      w.Key(key);
      Encode(w, element, flags);
    }
    w.EndObject();
  } else if constexpr (Declared<T>) {
    if constexpr (KeepsEncoding<T>) {
      // Kept bytes were written without sorted generic keys.
      if ((flags & kSortKeys) == 0) {
        if (const std::string* kept = v.KeptEncoding()) return w.EncodedJSON(*kept);
      }
    }
    EncodeRecordFields(w, v);
  } else {
    static_assert(kUnsupported<T>, "type has no JSON form: declare kJsonFields or a Codec");
  }
}

template <typename T>
void EncodeRecordFields(Writer& w, const T& v) {
  w.BeginObject();
  std::apply([&](const auto&... field) { (EncodeField(w, v, field), ...); }, T::kJsonFields);
  w.EndObject();
}

// Records that keep their bytes: each is asked once for them (the asking compares the
// record with the bytes' source), and the room they take is made before any is written.
template <typename T>
void EncodeKeptElements(Writer& w, const std::vector<T>& v) {
  std::vector<const std::string*> kept(v.size());
  size_t bytes = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    kept[i] = v[i].KeptEncoding();
    if (kept[i] != nullptr) bytes += kept[i]->size() + 1;
  }
  w.Reserve(bytes);
  for (size_t i = 0; i < v.size(); ++i) {
    if (kept[i] != nullptr) {
      w.EncodedJSON(*kept[i]);
    } else {
      EncodeRecordFields(w, v[i]);  // a record's fields carry their own flags
    }
  }
}

template <typename T>
void Decode(Reader& r, T* out);

template <typename T, typename Fields, size_t... I>
void DecodeFieldAt(Reader& r, T* out, size_t index, const Fields& fields,
                   std::index_sequence<I...>) {
  if constexpr (sizeof...(I) > 0) {
    (void)((index == I ? (Decode(r, &(out->*(std::get<I>(fields).member))), true) : false) ||
           ...);
  } else {
    // A record without fields has nothing to decode into.
    (void)r, (void)out, (void)index, (void)fields;
  }
}

template <typename T>
void DecodeRecord(Reader& r, T* out) {
  using Fields = std::decay_t<decltype(T::kJsonFields)>;
  constexpr size_t kCount = std::tuple_size_v<Fields>;
  static constexpr std::array<std::string_view, kCount> kNames = std::apply(
      [](const auto&... field) { return std::array<std::string_view, kCount>{field.name...}; },
      T::kJsonFields);
  r.BeginObject();
  std::string key;
  while (r.NextKey(&key)) {
    size_t index = MatchField(kNames.data(), kCount, key);
    if (index == kCount) {
      r.UnknownField(key);
      continue;
    }
    r.PushField(kNames[index]);
    DecodeFieldAt(r, out, index, T::kJsonFields, std::make_index_sequence<kCount>{});
    r.PopField();
  }
}

template <typename T>
void DecodeInteger(Reader& r, T* out) {
  std::string_view text = r.ReadNumber();
  if constexpr (std::is_signed_v<T>) {
    int64_t v = 0;
    if (!ParseInt64(text, &v) || v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        v > static_cast<int64_t>(std::numeric_limits<T>::max())) {
      return r.NumberMismatch(text, IntegerTypeName<T>());
    }
    *out = static_cast<T>(v);
  } else {
    uint64_t v = 0;
    if (!ParseUint64(text, &v) || v > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      return r.NumberMismatch(text, IntegerTypeName<T>());
    }
    *out = static_cast<T>(v);
  }
}

template <typename T>
void Decode(Reader& r, T* out) {
  if constexpr (HasCodec<T>) {
    Codec<T>::Read(r, out);
  } else if constexpr (std::is_same_v<T, Value>) {
    r.ReadValue(out);
  } else if constexpr (std::is_same_v<T, Raw>) {
    *out = Raw(std::string(r.ReadRaw()));
  } else {
    Kind kind = r.Peek();
    if (kind == Kind::kNull) {
      // null empties what can be absent and leaves every other value as it was.
      r.ReadNull();
      if constexpr (IsOptional<T>::value || IsVector<T>::value || IsTextMap<T>::value) {
        *out = T{};
      }
      return;
    }
    if constexpr (std::is_same_v<T, bool>) {
      if (kind != Kind::kBool) return r.Mismatch("bool");
      *out = r.ReadBool();
    } else if constexpr (kIsInteger<T>) {
      if (kind != Kind::kNumber) return r.Mismatch("number");
      DecodeInteger(r, out);
    } else if constexpr (std::is_same_v<T, double>) {
      if (kind != Kind::kNumber) return r.Mismatch("number");
      std::string_view text = r.ReadNumber();
      if (!ParseDouble(text, out)) r.NumberMismatch(text, "float64");
    } else if constexpr (std::is_same_v<T, float>) {
      if (kind != Kind::kNumber) return r.Mismatch("number");
      std::string_view text = r.ReadNumber();
      if (!ParseFloat(text, out)) r.NumberMismatch(text, "float32");
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (kind != Kind::kString) return r.Mismatch("string");
      r.ReadString(out);
    } else if constexpr (std::is_same_v<T, Time>) {
      if (kind != Kind::kString) return r.Mismatch("string");
      r.ReadTime(out);
    } else if constexpr (IsOptional<T>::value) {
      if (!out->has_value()) out->emplace();
      Decode(r, &**out);
    } else if constexpr (IsVector<T>::value) {
      if (kind != Kind::kArray) return r.Mismatch("array");
      out->clear();
      r.BeginArray();
      while (r.NextElement()) {
        typename T::value_type element{};
        Decode(r, &element);
        out->push_back(std::move(element));
      }
    } else if constexpr (IsTextMap<T>::value) {
      // Keys join what the map holds already; a repeated key keeps its last value.
      if (kind != Kind::kObject) return r.Mismatch("object");
      r.BeginObject();
      std::string key;
      while (r.NextKey(&key)) {
        typename T::mapped_type element{};
        Decode(r, &element);
        out->insert_or_assign(std::move(key), std::move(element));
        key.clear();
      }
    } else if constexpr (Declared<T>) {
      if (kind != Kind::kObject) return r.Mismatch("object");
      DecodeRecord(r, out);
    } else {
      static_assert(kUnsupported<T>, "type has no JSON form: declare kJsonFields or a Codec");
    }
  }
}

// True when encoding a T can never fail: no floats, generic values, raw bytes or codecs
// anywhere inside. Types nested deeper than a few levels (recursive records) count as able
// to fail.
template <typename T, int kDepth = 0>
constexpr bool CannotFail() {
  if constexpr (kDepth > 8 || HasCodec<T>) {
    return false;
  } else if constexpr (std::is_integral_v<T> || std::is_same_v<T, std::string> ||
                       std::is_same_v<T, Time>) {
    return true;
  } else if constexpr (IsOptional<T>::value || IsVector<T>::value) {
    return CannotFail<typename T::value_type, kDepth + 1>();
  } else if constexpr (IsTextMap<T>::value) {
    return CannotFail<typename T::mapped_type, kDepth + 1>();
  } else if constexpr (Declared<T>) {
    return std::apply(
        [](const auto&... field) {
          return (
              CannotFail<std::decay_t<decltype(std::declval<T>().*(field.member))>, kDepth + 1>() &&
              ...);
        },
        T::kJsonFields);
  } else {
    return false;
  }
}

}  // namespace internal

// Whether a and b encode to the same bytes, told without encoding them: the declared
// fields of records, the elements of vectors, optionals and maps, and == for the rest
// (floats bit for bit). A generic Value, and a codec type without ==, never count as the
// same: equal ones may still be written apart (0 and -0.0).
template <typename T>
[[nodiscard]] bool SameEncoding(const T& a, const T& b) {
  if constexpr (std::is_same_v<T, Value>) {
    return false;
  } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) {
    using Bits = std::conditional_t<std::is_same_v<T, double>, uint64_t, uint32_t>;
    return std::bit_cast<Bits>(a) == std::bit_cast<Bits>(b);
  } else if constexpr (internal::HasCodec<T> || std::is_arithmetic_v<T> ||
                       std::is_same_v<T, std::string> || std::is_same_v<T, Time> ||
                       std::is_same_v<T, Raw>) {
    if constexpr (std::equality_comparable<T>) {
      return a == b;
    } else {
      return false;
    }
  } else if constexpr (IsOptional<T>::value) {
    if (a.has_value() != b.has_value()) return false;
    return !a.has_value() || SameEncoding(*a, *b);
  } else if constexpr (IsVector<T>::value) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      const typename T::value_type& x = a[i];
      const typename T::value_type& y = b[i];
      if (!SameEncoding(x, y)) return false;
    }
    return true;
  } else if constexpr (internal::IsTextMap<T>::value) {
    if (a.size() != b.size()) return false;
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
      if (x->first != y->first || !SameEncoding(x->second, y->second)) return false;
    }
    return true;
  } else if constexpr (internal::Declared<T>) {
    return std::apply(
        [&](const auto&... field) {
          return (SameEncoding(a.*(field.member), b.*(field.member)) && ...);
        },
        T::kJsonFields);
  } else {
    static_assert(internal::kUnsupported<T>, "type has no JSON form");
  }
}

}  // namespace pluvo::json
