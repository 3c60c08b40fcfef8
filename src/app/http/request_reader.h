// Incremental reading of one HTTP/1.x request from a byte stream (Beast's parser
// behind a narrow interface). Used by HttpServer and by the request fuzzer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/http/http_server.h"

namespace app::http::detail {

class RequestReader {
 public:
  enum class State { kNeedMore, kDone, kFailed };

  explicit RequestReader(uint64_t body_limit, uint32_t header_limit = 64 * 1024);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Feeds the next bytes of the stream. Bytes after a complete request are ignored.
  State feed(std::string_view bytes);
  // The peer closed its side: completes a request that ends with the stream, else fails.
  State finish();

  State state() const { return state_; }
  // Whether any byte of a request has arrived.
  bool got_some() const;
  // True once, when the header asked for "100-continue" and the body is still to come.
  bool take_continue_request();
  // Why reading failed (after kFailed).
  RequestFault fault() const { return fault_; }
  const std::string& error_text() const { return error_; }
  // The request (after kDone); may be called once.
  Request take();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  State state_ = State::kNeedMore;
  RequestFault fault_ = RequestFault::kMalformed;
  std::string error_;
  bool continue_sent_ = false;
};

// Parses `bytes` as one whole request (the stream ends after them). Returns nullopt
// with the protocol error's text in `error` when it is not a valid request.
std::optional<Request> parse_request(std::string_view bytes, uint64_t body_limit,
                                     std::string* error = nullptr);

}  // namespace app::http::detail
