// RequestParser: the HTTP/1.1 request parser of a connection, on the library's strict
// framing (one Content-Length value, chunked only as the final coding, no Content-Length
// beside Transfer-Encoding, CRLF after every chunk) with our own rules on top: a bounded
// number of header fields, a Host in every HTTP/1.1 request, the methods and versions we
// serve, and no transfer coding but chunked (501: the body would stay encoded). It keeps the head
// in our own types and hands body bytes to a callback. Internal to the server.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "packages/httpserver/headers.h"

namespace pluvo::httpserver::internal {

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  using error_code = boost::beast::error_code;

  RequestParser(size_t max_head_bytes, size_t max_fields);

  // The status of the answer when the parser refused the request for a reason of ours
  // (431 for too many fields, 414 for a long target); 0 otherwise.
  int refusal() const { return refusal_; }
  const std::string& method() const { return method_; }
  const std::string& target() const { return target_; }
  int version() const { return version_; }
  Headers& headers() { return headers_; }
  bool chunked_body() const { return chunked_; }

  // Where body bytes go while put() parses them; the callback returning false stops
  // parsing with an error, and stopped() tells that apart from a framing fault.
  void set_body_sink(std::function<bool(std::string_view)>* sink) { sink_ = sink; }
  bool stopped() const { return stopped_; }

 private:
  void on_request_impl(boost::beast::http::verb method, boost::beast::string_view method_str,
                       boost::beast::string_view target, int version, error_code& ec) override;
  void on_response_impl(int, boost::beast::string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view extensions,
                            error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t remain, boost::beast::string_view body,
                                 error_code& ec) override;
  void on_finish_impl(error_code&) override {}

  std::size_t Deliver(boost::beast::string_view body, error_code& ec);

  const size_t max_fields_;
  int refusal_ = 0;
  std::string method_;
  std::string target_;
  int version_ = 11;
  Headers headers_;
  size_t fields_ = 0;
  int hosts_ = 0;
  bool has_length_ = false;
  bool has_transfer_encoding_ = false;
  bool chunked_ = false;
  std::function<bool(std::string_view)>* sink_ = nullptr;
  bool stopped_ = false;
};

// HeadScanner: looks at a request head as its bytes arrive, before the parser sees it
// whole, so that a head of many small fields is refused as soon as it passes the field
// bound instead of being buffered to the byte bound. It also refuses obs-fold lines, which
// the parser would quietly join to the field before them.
class HeadScanner {
 public:
  enum class State { kNeedMore, kComplete, kTooManyFields, kMalformed };

  explicit HeadScanner(size_t max_fields) : max_fields_(max_fields) {}
  // Scans the head bytes received so far (every call passes the same head, grown).
  State Scan(std::string_view head);
  // The size of the head, its blank line included, once Scan gave kComplete.
  size_t head_size() const { return head_size_; }

 private:
  const size_t max_fields_;
  size_t scanned_ = 0;
  size_t line_start_ = 0;
  size_t lines_ = 0;
  size_t head_size_ = 0;
};

}  // namespace pluvo::httpserver::internal
