// The token-level JSON writer and reader under the record machinery of json.h, and the
// errors both report. Most code uses json.h; these two classes are what a Codec<T>
// specialization (a type with its own JSON form) talks to.
//
//   void Codec<Level>::Write(json::Writer& w, const Level& v) { w.String(LevelWord(v)); }
//   void Codec<Level>::Read(json::Reader& r, Level* v) {
//     if (r.Peek() != json::Kind::kString) return r.Mismatch("string");
//     ...
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/base/time_text.h"

namespace pluvo::json {

class Value;

// Nesting deeper than this is refused while reading.
inline constexpr size_t kMaxDepth = 10000;

// The input held no value, only white space or nothing at all.
inline const Error kErrEOF = Sentinel("EOF", ErrorKind::kInvalidInput);
// The input ended inside a value.
inline const Error kErrUnexpectedEnd =
    Sentinel("unexpected end of JSON input", ErrorKind::kInvalidInput);
// A complete decode found more than white space after the first value.
inline const Error kErrTrailingData =
    Sentinel("invalid trailing JSON data", ErrorKind::kInvalidInput);
// A value that JSON cannot hold (NaN, an infinity); the error text names it.
inline const Error kErrUnsupportedValue = Sentinel("json: unsupported value");

// Payload of syntax errors (As<SyntaxError>): the byte offset of the fault.
struct SyntaxError {
  size_t offset = 0;
};

// Payload of type mismatches (As<TypeError>): what was found ("string", "number 1.5"),
// the dotted path of the record field ("" at the top) and the type that was wanted.
struct TypeError {
  std::string value;
  std::string field;
  std::string type;
};

// JSON text made of the writer's own bytes with shared texts spliced in at offsets of them, so
// that a large text written before goes out without being copied.
struct SplicedText {
  std::string own;
  // In increasing offset order; several may share an offset.
  std::vector<std::pair<size_t, std::shared_ptr<const std::string>>> spliced;

  [[nodiscard]] size_t size() const;
  // The pieces of the text in order, pointing into own and the spliced texts.
  [[nodiscard]] std::vector<std::string_view> Pieces() const;
  // The whole text in one string.
  [[nodiscard]] std::string Join() &&;
};

// Appends compact JSON to a buffer. Separators are placed by the writer; callers only open,
// name and close. The first failure is kept and makes the output unusable.
class Writer {
 public:
  void Null();
  void Bool(bool v);
  void Int(int64_t v);
  void Uint(uint64_t v);
  // Shortest text that reads back to the same number; exponent form only below 1e-6 and
  // from 1e21 on. NaN and the infinities fail.
  void Double(double v);
  void Float(float v);  // the same with single precision
  // Quoted, with < > & U+2028 U+2029 and control characters escaped and invalid UTF-8
  // replaced by U+FFFD.
  void String(std::string_view v);
  // One encoded JSON value, checked and written unchanged; the empty text writes null.
  void RawJSON(std::string_view encoded);
  // One value that this encoder wrote before, appended unchanged and without the check
  // RawJSON makes: the caller vouches for it (json_record.h's kept encodings).
  void EncodedJSON(std::string_view encoded);
  // The same for a run of one or more values separated by commas (array elements), held by
  // reference until the text is taken: TakeSpliced keeps it apart, Take copies it in.
  void SplicedJSON(std::shared_ptr<const std::string> encoded);
  // Makes room for about this many more bytes at once, so a large answer is not copied
  // over and over as it grows.
  void Reserve(size_t more);
  void WriteValue(const Value& v, bool sort_keys);

  void BeginObject();
  void Key(std::string_view key);
  void EndObject();
  void BeginArray();
  void EndArray();

  void Fail(Error err);
  const Error& error() const { return error_; }
  // The text written, or the first failure.
  Result<std::string> Take() &&;
  // The same with the texts given to SplicedJSON left where they are.
  Result<SplicedText> TakeSpliced() &&;

 private:
  void Separate() {
    if (need_comma_) out_ += ',';
  }

  std::string out_;
  std::vector<std::pair<size_t, std::shared_ptr<const std::string>>> spliced_;
  bool need_comma_ = false;
  Error error_;
};

// Re-lays compact JSON text out over several lines: each element on its own line after
// prefix and one indent per level, "key": value with one space, empty objects and arrays
// kept as {} and []. The first line gets no prefix.
std::string Indent(std::string_view compact, std::string_view prefix, std::string_view indent);

enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

struct DecodeOptions {
  // Stored files may carry keys this build does not know; request bodies may not.
  bool allow_unknown_fields = false;
};

// Finds the end of the first JSON value of data (after leading white space), checking its
// syntax and depth. kErrEOF when there is no value at all.
Result<size_t> ScanValue(std::string_view data);

// Reads one value that ScanValue has checked, so reading never meets a syntax error;
// decoding faults (a wrong type, an unknown key) are recorded, the first one is kept, and
// reading goes on past the offending value.
class Reader {
 public:
  Reader(std::string_view checked, const DecodeOptions& options)
      : data_(checked), options_(options) {}

  Kind Peek();
  void ReadNull();
  bool ReadBool();
  std::string_view ReadNumber();  // the literal text
  std::string ReadString();
  void ReadString(std::string* out);
  void ReadTime(Time* out);
  void ReadValue(Value* out);
  std::string_view ReadRaw();  // the exact bytes of the next value
  void Skip();

  // Object members: BeginObject, then NextKey until it returns false (it also consumes the
  // closing brace); each key is followed by exactly one value read or skipped.
  void BeginObject();
  bool NextKey(std::string* key);
  // Array elements: BeginArray, then one value per NextElement that returns true.
  void BeginArray();
  bool NextElement();

  // Records "cannot unmarshal <kind> into ... of type <type>" and skips the value.
  void Mismatch(std::string_view type);
  // The same for a number that the target cannot hold; the number is already read.
  void NumberMismatch(std::string_view number, std::string_view type);
  // Refuses (or, when allowed, skips) the value of a key that names no field.
  void UnknownField(std::string_view key);
  void Fail(Error err);
  const Error& error() const { return error_; }

  // The record field being read, for messages.
  void PushField(std::string_view name) { path_.push_back(name); }
  void PopField() { path_.pop_back(); }

 private:
  void SkipSpace();
  std::string FieldPath() const;

  std::string_view data_;
  size_t pos_ = 0;
  DecodeOptions options_;
  std::vector<std::string_view> path_;
  Error error_;
};

namespace internal {
// Number parsing for the typed decoders: false when the text is not a number of that kind
// or does not fit.
bool ParseInt64(std::string_view text, int64_t* out);
bool ParseUint64(std::string_view text, uint64_t* out);
bool ParseDouble(std::string_view text, double* out);
bool ParseFloat(std::string_view text, float* out);

// The index of the declared name that key matches: an exact match first, else the first
// that equals it without regard to letter case; count when none does.
size_t MatchField(const std::string_view* names, size_t count, std::string_view key);
}  // namespace internal

}  // namespace pluvo::json
