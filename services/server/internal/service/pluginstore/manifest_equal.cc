// Manifest comparison on generic JSON values. Numbers keep their decimal text: a parsed
// float would make 1.0 and 1, or two long decimals, look alike.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "packages/base/json.h"
#include "services/server/internal/service/pluginstore/installation.h"

namespace pluvo::service::pluginstore {
namespace {

// Builds an unordered tree (objects compare regardless of key order) in which every number
// is held as its literal text. Binary values never come from JSON text, so a number cannot
// be mistaken for a string.
class ExactNumberTree : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return Put(nullptr); }
  bool boolean(bool v) override { return Put(v); }
  bool number_integer(number_integer_t v) override { return Number(std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return Number(std::to_string(v)); }
  bool number_float(number_float_t, const string_t& text) override { return Number(text); }
  bool string(string_t& v) override { return Put(v); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return Open(nlohmann::json::object()); }
  bool key(string_t& v) override {
    key_ = v;
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(nlohmann::json::array()); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  nlohmann::json Take() { return std::move(root_); }

 private:
  bool Number(const std::string& text) {
    return Put(nlohmann::json::binary(std::vector<std::uint8_t>(text.begin(), text.end())));
  }
  nlohmann::json* Slot() {
    if (stack_.empty()) return &root_;
    nlohmann::json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(nullptr);
      return &top.back();
    }
    return &top[key_];
  }
  bool Put(nlohmann::json value) {
    *Slot() = std::move(value);
    return true;
  }
  bool Open(nlohmann::json container) {
    nlohmann::json* slot = Slot();
    *slot = std::move(container);
    stack_.push_back(slot);
    return true;
  }
  bool Close() {
    stack_.pop_back();
    return true;
  }

  nlohmann::json root_;
  std::vector<nlohmann::json*> stack_;
  std::string key_;
};

bool ManifestJSONValue(const generationengine::pluginrpc::Manifest& manifest, nlohmann::json* out) {
  Result<std::string> text = json::MarshalChecked(manifest);
  if (!text.ok()) return false;
  ExactNumberTree tree;
  if (!nlohmann::json::sax_parse(*text, &tree)) return false;
  *out = tree.Take();
  return true;
}

}  // namespace

bool ManifestsEqual(const generationengine::pluginrpc::Manifest& a,
                    const generationengine::pluginrpc::Manifest& b) {
  nlohmann::json left;
  nlohmann::json right;
  return ManifestJSONValue(a, &left) && ManifestJSONValue(b, &right) && left == right;
}

}  // namespace pluvo::service::pluginstore
