// The two JSON-shaped member types of declared records:
//   Raw    already-encoded JSON bytes, kept as they are (a payload passed through unchanged);
//   Value  a generic JSON value (an "any" field) on an ordered tree.
//
//   json::Raw data(R"({"a":1})");               // written as {"a":1}
//   json::Value v = *json::Parse(R"({"b":2,"a":1})");
//   v.get()["b"];                               // needs <nlohmann/json.hpp> in the caller
//
// Only the forward declaration of the tree is included here, so headers of records stay
// cheap to compile; code that reads or builds a Value's contents includes the full header.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace pluvo::json {

// Encoded JSON bytes. Decoding stores the exact bytes of the value found; encoding checks
// that the bytes are one JSON value and writes them unchanged. The empty Raw (nothing
// stored) is written as null and counts as empty for omit-empty.
class Raw {
 public:
  Raw() = default;
  explicit Raw(std::string text) : text_(std::move(text)) {}

  const std::string& text() const { return text_; }
  bool empty() const { return text_.empty(); }
  bool operator==(const Raw& other) const = default;

 private:
  std::string text_;
};

// A generic JSON value. Objects keep the order they were built or read in; a writer sorts
// their keys only when asked (kSortKeys), as for maps. The default Value is null, which
// counts as empty for omit-empty.
class Value {
 public:
  Value();
  Value(const nlohmann::ordered_json& tree);  // NOLINT: a tree is a value
  Value(nlohmann::ordered_json&& tree);       // NOLINT
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  bool is_null() const;
  const nlohmann::ordered_json& get() const;
  nlohmann::ordered_json& mutable_get();

  bool operator==(const Value& other) const;

 private:
  std::unique_ptr<nlohmann::ordered_json> tree_;  // null when absent, to keep null cheap
};

}  // namespace pluvo::json
