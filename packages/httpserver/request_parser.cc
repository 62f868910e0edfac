#include "packages/httpserver/request_parser.h"

#include <array>
#include <cstring>
#include <limits>

#include "packages/base/strings.h"

namespace pluvo::httpserver::internal {
namespace {

namespace http = boost::beast::http;

// Longer request targets are answered 414, as before.
constexpr size_t kMaxTargetBytes = 8192;

constexpr std::array<std::string_view, 9> kMethods = {
    "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"};

std::string_view View(boost::beast::string_view s) { return {s.data(), s.size()}; }

// The transfer codings named before the final chunked, over every Transfer-Encoding field
// (empty list elements do not count).
size_t CodingsBeforeChunked(const Headers& headers) {
  size_t codings = 0;
  for (const std::string& value : headers.Values("Transfer-Encoding")) {
    for (const std::string& coding : strings::Split(value, ",")) {
      if (!strings::Trim(coding, " \t").empty()) ++codings;
    }
  }
  return codings > 0 ? codings - 1 : 0;
}

// The error our callbacks raise; the reason is kept in the parser.
boost::beast::error_code Refused() { return http::error::bad_value; }

}  // namespace

RequestParser::RequestParser(size_t max_head_bytes, size_t max_fields) : max_fields_(max_fields) {
  header_limit(static_cast<std::uint32_t>(max_head_bytes));
  // Body limits are the routes' own, checked as the handler reads. (No limit is spelled as
  // the largest one: this version's length check misreads an empty limit.)
  body_limit(std::numeric_limits<std::uint64_t>::max());
}

void RequestParser::on_request_impl(http::verb, boost::beast::string_view method_str,
                                    boost::beast::string_view target, int version, error_code& ec) {
  method_ = std::string(View(method_str));
  if (target.size() > kMaxTargetBytes) {
    refusal_ = 414;
    ec = Refused();
    return;
  }
  bool known = false;
  for (std::string_view m : kMethods) known = known || m == method_;
  if (!known || (version != 10 && version != 11)) {
    refusal_ = 400;
    ec = Refused();
    return;
  }
  target_ = std::string(View(target));
  version_ = version;
}

void RequestParser::on_field_impl(http::field name, boost::beast::string_view name_string,
                                  boost::beast::string_view value, error_code& ec) {
  if (++fields_ > max_fields_) {
    refusal_ = 431;
    ec = Refused();
    return;
  }
  if (name == http::field::host) ++hosts_;
  if (name == http::field::content_length) has_length_ = true;
  if (name == http::field::transfer_encoding) has_transfer_encoding_ = true;
  headers_.Add(View(name_string), View(value));
}

void RequestParser::on_header_impl(error_code& ec) {
  // A request that two parsers could frame differently is refused, never guessed at.
  bool bad_host = hosts_ > 1 || (version_ == 11 && hosts_ == 0);
  bool bad_framing = has_transfer_encoding_ && (has_length_ || !chunked() || version_ == 10);
  if (bad_host || bad_framing) {
    refusal_ = 400;
    ec = Refused();
    return;
  }
  // The final chunked is the only coding undone here: a body under any other would reach
  // the handler still encoded.
  if (has_transfer_encoding_ && CodingsBeforeChunked(headers_) > 0) {
    refusal_ = 501;
    ec = Refused();
    return;
  }
  chunked_ = chunked();
}

std::size_t RequestParser::Deliver(boost::beast::string_view body, error_code& ec) {
  if (sink_ == nullptr || !(*sink_)(View(body))) {
    stopped_ = true;
    ec = Refused();
  }
  return body.size();
}

std::size_t RequestParser::on_body_impl(boost::beast::string_view body, error_code& ec) {
  return Deliver(body, ec);
}

void RequestParser::on_chunk_header_impl(std::uint64_t size, boost::beast::string_view,
                                         error_code& ec) {
  // No body can be this long: waiting for its bytes would only hold the connection.
  if (size > static_cast<std::uint64_t>(std::numeric_limits<int64_t>::max())) {
    refusal_ = 400;
    ec = Refused();
  }
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                              error_code& ec) {
  return Deliver(body, ec);
}

HeadScanner::State HeadScanner::Scan(std::string_view head) {
  while (scanned_ < head.size()) {
    const void* found = std::memchr(head.data() + scanned_, '\n', head.size() - scanned_);
    if (found == nullptr) {
      scanned_ = head.size();
      return State::kNeedMore;
    }
    size_t end = static_cast<size_t>(static_cast<const char*>(found) - head.data());
    std::string_view line = head.substr(line_start_, end - line_start_);
    scanned_ = end + 1;
    line_start_ = scanned_;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      head_size_ = scanned_;
      return State::kComplete;
    }
    // The request line, then one field a line.
    if (lines_++ > 0) {
      if (line.front() == ' ' || line.front() == '\t') return State::kMalformed;
      if (lines_ - 1 > max_fields_) return State::kTooManyFields;
    }
  }
  return State::kNeedMore;
}

}  // namespace pluvo::httpserver::internal
