#include "support/http_client.h"

#include <cctype>

#include "app/platform/socket.h"

namespace testsupport {

std::string read_until_closed(int fd, int timeout_ms) {
  namespace platform = app::platform;
  const auto socket = static_cast<platform::SocketHandle>(fd);
  std::string out;
  char buf[65536];
  while (platform::wait_readable(socket, timeout_ms) == platform::WaitResult::kReady) {
    const auto r = platform::receive_some(socket, buf, sizeof buf, false);
    if (r.status != platform::IoStatus::kDone) break;
    out.append(buf, r.bytes);
  }
  return out;
}

HttpReply send_raw(int port, const std::string& raw_request, int timeout_ms) {
  HttpReply reply;
  int fd = connect_loopback(port);
  if (fd < 0) return reply;
  send_all(fd, raw_request);
  reply.raw = read_until_closed(fd, timeout_ms);
  close_loopback(fd);
  auto head_end = reply.raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return reply;
  std::string head = reply.raw.substr(0, head_end);
  reply.body = reply.raw.substr(head_end + 4);
  auto line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  if (status_line.size() >= 12) reply.status = std::stoi(status_line.substr(9, 3));
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    auto e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      reply.headers[name] = value;
    }
    pos = e + 2;
  }
  return reply;
}

HttpReply http_request(int port, const std::string& method, const std::string& target,
                       const std::string& body, const std::string& extra_headers, int timeout_ms) {
  std::string req =
      method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (!extra_headers.empty()) req += extra_headers + "\r\n";
  if (!body.empty() || method == "POST")
    req +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  req += "Connection: close\r\n\r\n" + body;
  return send_raw(port, req, timeout_ms);
}

}  // namespace testsupport
