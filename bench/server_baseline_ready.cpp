// Baseline for start→READY: the least a server can do before its ready line, bind a
// loopback port and print one line. Usage: baseline_ready PORT
// Built for Linux and, with the same toolchain as server.exe, for Windows (Winsock).
#ifdef _WIN32
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
#ifdef _WIN32
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 3;
  SOCKET fd = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
#else
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
#endif
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0)
    return 3;
  std::printf("READY port=%s\n", argv[1]);
  std::fflush(stdout);
#ifdef _WIN32
  ::Sleep(INFINITE);
#else
  ::pause();
#endif
}
