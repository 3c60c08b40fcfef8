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

// Sends `raw_request` as it is and reads until the server closes. The silence bound is long:
// a heavy request (a batch of photos through the text networks) can be silent for tens of
// seconds on a loaded machine, and a server that hangs still fails the test at the bound.
HttpReply send_raw(int port, const std::string& raw_request, int timeout_ms = 120000);

// Builds and sends one request; `extra_headers` are "Name: value" lines joined by "\r\n".
HttpReply http_request(int port, const std::string& method, const std::string& target,
                       const std::string& body = "", const std::string& extra_headers = "",
                       int timeout_ms = 120000);

}  // namespace testsupport
