// Message formatting with the verbs the system's messages use:
//   %s  text as is          %q  text in double quotes with backslash escapes
//   %v  a value's plain text %d  a decimal integer     %w  a wrapped Error's text
//   %x  lower-case hex      %f/%g floats                %t  true/false   %%  a percent sign
// Flags, width and precision work as in printf for numbers and text ("%05d", "%-8s").
//
//   std::string s = pluvo::Sprintf("unknown command %q", arg);     // unknown command "x"
//   pluvo::Error e = pluvo::Errorf("reading config %s: %w", path, cause);  // Is(e, cause)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "packages/base/error.h"

namespace pluvo {

// One formatting argument. Anything with a ToString() const member also formats.
class FmtArg {
 public:
  enum class Type { kText, kSigned, kUnsigned, kFloat, kBool, kError, kTextList };

  FmtArg(std::string_view v) : type_(Type::kText), text_(v) {}  // NOLINT
  FmtArg(const std::string& v) : type_(Type::kText), text_(v) {}  // NOLINT
  FmtArg(const char* v) : type_(Type::kText), text_(v ? v : "") {}  // NOLINT
  FmtArg(bool v) : type_(Type::kBool), u_(v ? 1 : 0) {}  // NOLINT
  FmtArg(char v) : type_(Type::kSigned), i_(v) {}  // NOLINT
  FmtArg(const Error& v) : type_(Type::kError), error_(&v) {}  // NOLINT
  FmtArg(const std::vector<std::string>& v) : type_(Type::kTextList), list_(&v) {}  // NOLINT
  template <typename T, std::enable_if_t<std::is_integral_v<T> && std::is_signed_v<T> &&
                                             !std::is_same_v<T, bool> && !std::is_same_v<T, char>,
                                         int> = 0>
  FmtArg(T v) : type_(Type::kSigned), i_(static_cast<int64_t>(v)) {}  // NOLINT
  template <typename T, std::enable_if_t<std::is_integral_v<T> && std::is_unsigned_v<T> &&
                                             !std::is_same_v<T, bool>,
                                         int> = 0>
  FmtArg(T v) : type_(Type::kUnsigned), u_(static_cast<uint64_t>(v)) {}  // NOLINT
  template <typename T, std::enable_if_t<std::is_floating_point_v<T>, int> = 0>
  FmtArg(T v) : type_(Type::kFloat), f_(static_cast<double>(v)) {}  // NOLINT
  template <typename T, typename = decltype(std::declval<const T&>().ToString())>
  FmtArg(const T& v) : type_(Type::kText), owned_(v.ToString()) {  // NOLINT
    text_ = owned_;
  }
  FmtArg(const FmtArg& other) { *this = other; }
  FmtArg& operator=(const FmtArg& other) {
    type_ = other.type_;
    owned_ = other.owned_;
    text_ = other.owned_.empty() ? other.text_ : std::string_view(owned_);
    i_ = other.i_;
    u_ = other.u_;
    f_ = other.f_;
    error_ = other.error_;
    list_ = other.list_;
    return *this;
  }

  Type type() const { return type_; }
  std::string_view text() const { return text_; }
  int64_t int_value() const { return i_; }
  uint64_t uint_value() const { return u_; }
  double float_value() const { return f_; }
  const Error* error() const { return error_; }
  const std::vector<std::string>* list() const { return list_; }

 private:
  Type type_ = Type::kText;
  std::string owned_;
  std::string_view text_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  const Error* error_ = nullptr;
  const std::vector<std::string>* list_ = nullptr;
};

// Formats with the verbs above. Errors given to %w are also collected in *wrapped.
std::string FormatMessage(std::string_view format, const std::vector<FmtArg>& args,
                          std::vector<Error>* wrapped = nullptr);

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  return FormatMessage(format, std::vector<FmtArg>{FmtArg(args)...});
}

// A new error whose text is the formatted message; each %w operand stays a cause.
template <typename... Args>
Error Errorf(std::string_view format, const Args&... args) {
  std::vector<Error> wrapped;
  std::string message = FormatMessage(format, std::vector<FmtArg>{FmtArg(args)...}, &wrapped);
  return WrapWithMessage(std::move(message), std::move(wrapped));
}

// The same with a kind set on the new error.
template <typename... Args>
Error KindErrorf(ErrorKind kind, std::string_view format, const Args&... args) {
  std::vector<Error> wrapped;
  std::string message = FormatMessage(format, std::vector<FmtArg>{FmtArg(args)...}, &wrapped);
  return WrapWithMessage(std::move(message), std::move(wrapped), kind);
}

// Double-quoted text with backslash escapes: printable characters stay, \a \b \f \n \r
// \t \v \\ \" are named, other control or non-printable characters become \xNN, \uNNNN
// or \UNNNNNNNN, and bytes that are not valid UTF-8 become \xNN.
std::string Quote(std::string_view text);

}  // namespace pluvo
