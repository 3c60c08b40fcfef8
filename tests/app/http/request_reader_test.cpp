#include "app/http/request_reader.h"

#include <gtest/gtest.h>

namespace app::http::detail {
namespace {

TEST(ParseRequest, FieldsInOrder) {
  auto r = parse_request(
      "POST /api/x?y=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: 1\r\nx-a: 2\r\nContent-Length: "
      "3\r\n\r\nabcEXTRA",
      1024);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->method, "POST");
  EXPECT_EQ(r->target, "/api/x?y=1");
  EXPECT_EQ(r->request_line, "POST /api/x?y=1 HTTP/1.1");
  EXPECT_EQ(r->body, "abc");
  ASSERT_EQ(r->headers.size(), 4u);
  EXPECT_EQ(*r->header("X-A"), "1");
  EXPECT_EQ(r->header("content-length")->size(), 1u);
  EXPECT_EQ(r->header("missing"), nullptr);
}

TEST(ParseRequest, ChunkedBodyAndNoLength) {
  auto chunked = parse_request(
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
      1024);
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->body, "abcde");
  auto none = parse_request("POST / HTTP/1.0\r\n\r\n", 1024);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->body, "");
  EXPECT_EQ(none->version, 10);
}

TEST(ParseRequest, ProtocolErrors) {
  struct Case {
    const char* bytes;
    RequestFault fault;
  };
  const Case cases[] = {
      {"GARBAGE\r\n\r\n", RequestFault::kMalformed},
      {"GET / HTTP/9\r\n\r\n", RequestFault::kMalformed},
      {"GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n", RequestFault::kMalformed},
      {"GET / HTTP/1.1\r\nHost: a\r\n", RequestFault::kMalformed},  // cut short
      {"POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", RequestFault::kMalformed},
      {"POST / HTTP/1.1\r\nContent-Length: 2000\r\n\r\n", RequestFault::kBodyTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    RequestReader reader(1024);
    if (reader.feed(c.bytes) == RequestReader::State::kNeedMore) reader.finish();
    EXPECT_EQ(reader.state(), RequestReader::State::kFailed);
    EXPECT_EQ(reader.fault(), c.fault);
    EXPECT_FALSE(reader.error_text().empty());
  }
}

TEST(RequestReader, ByteByByteAndContinue) {
  const std::string raw =
      "POST /u HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\nbody";
  RequestReader reader(1024);
  bool asked = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    ASSERT_EQ(reader.feed(raw.substr(i, 1)),
              i + 1 == raw.size() ? RequestReader::State::kDone : RequestReader::State::kNeedMore);
    if (reader.take_continue_request()) {
      EXPECT_FALSE(asked);
      EXPECT_EQ(i + 1, raw.find("body"));  // right after the header
      asked = true;
    }
  }
  EXPECT_TRUE(asked);
  EXPECT_EQ(reader.take().body, "body");
}

}  // namespace
}  // namespace app::http::detail
