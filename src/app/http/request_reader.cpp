#include "app/http/request_reader.h"

#include <boost/beast/http.hpp>

#include "app/common/text.h"

namespace app::http::detail {
namespace beast_http = boost::beast::http;

struct RequestReader::Impl {
  beast_http::request_parser<beast_http::string_body> parser;
  std::string buffer;  // bytes the parser has not taken yet
};

RequestReader::RequestReader(uint64_t body_limit, uint32_t header_limit)
    : impl_(std::make_unique<Impl>()) {
  impl_->parser.eager(true);
  impl_->parser.header_limit(header_limit);
  impl_->parser.body_limit(body_limit);
}

RequestReader::~RequestReader() = default;

bool RequestReader::got_some() const { return impl_->parser.got_some() || !impl_->buffer.empty(); }

RequestReader::State RequestReader::feed(std::string_view bytes) {
  if (state_ != State::kNeedMore) return state_;
  auto& p = impl_->parser;
  auto& buffer = impl_->buffer;
  buffer.append(bytes);
  while (!buffer.empty() && !p.is_done()) {
    boost::system::error_code ec;
    size_t used = p.put(boost::asio::buffer(buffer.data(), buffer.size()), ec);
    buffer.erase(0, used);
    if (ec == beast_http::error::need_more) break;
    if (ec) {
      fault_ = ec == beast_http::error::body_limit ? RequestFault::kBodyTooLarge
                                                   : RequestFault::kMalformed;
      error_ = ec.message();
      return state_ = State::kFailed;
    }
    if (used == 0) break;
  }
  if (p.is_done()) state_ = State::kDone;
  return state_;
}

RequestReader::State RequestReader::finish() {
  if (state_ != State::kNeedMore) return state_;
  boost::system::error_code ec;
  impl_->parser.put_eof(ec);
  if (!ec && impl_->parser.is_done()) return state_ = State::kDone;
  fault_ = RequestFault::kMalformed;
  error_ = ec ? ec.message() : "connection closed before the request was complete";
  return state_ = State::kFailed;
}

bool RequestReader::take_continue_request() {
  auto& p = impl_->parser;
  if (continue_sent_ || !p.is_header_done() || p.is_done()) return false;
  auto it = p.get().find(beast_http::field::expect);
  if (it == p.get().end()) return false;
  auto v = it->value();
  if (!equals_ignore_case(std::string_view(v.data(), v.size()), "100-continue")) return false;
  continue_sent_ = true;
  return true;
}

Request RequestReader::take() {
  auto msg = impl_->parser.release();
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.version = msg.version();
  req.request_line = req.method + " " + req.target + " HTTP/" + std::to_string(req.version / 10) +
                     "." + std::to_string(req.version % 10);
  for (const auto& f : msg)
    req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  req.body = std::move(msg.body());
  return req;
}

std::optional<Request> parse_request(std::string_view bytes, uint64_t body_limit,
                                     std::string* error) {
  RequestReader reader(body_limit);
  if (reader.feed(bytes) == RequestReader::State::kNeedMore) reader.finish();
  if (reader.state() == RequestReader::State::kDone) return reader.take();
  if (error) *error = reader.error_text();
  return std::nullopt;
}

}  // namespace app::http::detail
