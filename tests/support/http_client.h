// Test support: a raw HTTP/1.1 client over a real loopback socket, so tests see
// exactly the bytes the server wrote.
#pragma once

#include <map>
#include <string>

#include "support/loopback.h"

namespace testsupport {

struct HttpReply {
  int status = 0;                              // 0 when no answer arrived
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string raw;
};

// Everything a connection made by connect_loopback receives until the peer closes it, or
// until nothing arrives for `timeout_ms`.
std::string read_until_closed(int fd, int timeout_ms = 5000);

// Sends `raw_request` as it is and reads until the server closes.
HttpReply send_raw(int port, const std::string& raw_request, int timeout_ms = 10000);

// Builds and sends one request; `extra_headers` are "Name: value" lines joined by "\r\n".
HttpReply http_request(int port, const std::string& method, const std::string& target,
                       const std::string& body = "", const std::string& extra_headers = "",
                       int timeout_ms = 10000);

}  // namespace testsupport
