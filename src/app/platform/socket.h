// TCP sockets on the loopback interface: listening, accepting, sending without a
// broken-pipe signal, waiting, streaming a file, and a waker that ends blocked accepts
// and waits. Winsock is started on first use; handles are `SOCKET` on Windows and
// descriptors elsewhere. Error numbers are the system's (errno, or the WSA code).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace app::platform {

class File;

#ifdef _WIN32
using SocketHandle = std::uintptr_t;  // SOCKET
inline constexpr SocketHandle kNoSocket = ~SocketHandle{0};
#else
using SocketHandle = int;
inline constexpr SocketHandle kNoSocket = -1;
#endif

// The last socket error of this thread (errno, or WSAGetLastError()).
int last_socket_error();

// "{reason} (errno {n})" for a socket error number.
std::string socket_error_text(int error);

// The error code of a socket error number, in the category the system's texts come from.
std::error_code socket_error_code(int error);

struct ListenOptions {
  std::string host = "127.0.0.1";  // an IPv4 address in dotted form
  uint16_t port = 0;               // 0: any free port
  int backlog = 128;
  // Wake an acceptor only once the peer has sent its first bytes (where the system
  // can; the HTTP server's clients speak first).
  bool defer_accept = false;
};

// Whether listen_tcp honours defer_accept here, so that an accepted connection has
// already brought its first bytes.
bool accept_defers_until_data();

// A bound, listening socket; `error` is set (and kNoSocket returned) on failure, with
// errc::invalid_argument for a host that is not an IPv4 address.
SocketHandle listen_tcp(const ListenOptions& options, std::error_code& error);

// The port a socket is bound to (0 when it cannot be read).
uint16_t local_port(SocketHandle socket);

void close_socket(SocketHandle socket);

// Ends sending (the peer reads the end of the stream); pending data still goes out.
void shutdown_send(SocketHandle socket);

// Ends both directions: a thread blocked reading the socket wakes.
void shutdown_both(SocketHandle socket);

void set_no_delay(SocketHandle socket);

// Bounds how long one blocking send may wait for a peer that does not read.
void set_send_timeout(SocketHandle socket, double seconds);

// Ends blocked accept_connection calls and Waker::wait. wake() is safe to call from a
// signal handler and from any thread, any number of times; it stays woken.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  void wake();
  // Blocks until wake() has been called (returns at once if it was).
  void wait();
  // A handle that polls readable once woken (a descriptor, or a socket on Windows).
  SocketHandle pollable() const { return read_end_; }

 private:
  SocketHandle read_end_ = kNoSocket;
  SocketHandle write_end_ = kNoSocket;
};

enum class AcceptStatus { kAccepted, kRetry, kOutOfResources, kStopped };

struct Accepted {
  AcceptStatus status = AcceptStatus::kStopped;
  SocketHandle socket = kNoSocket;
  std::string peer;  // "a.b.c.d:port"
  int error = 0;     // the system error of kRetry, kOutOfResources and kStopped
};

// Waits for one connection on `listener` (made by listen_tcp) until `waker` is woken,
// and accepts it. Several threads may wait on one listener. kRetry: nothing to take (the
// connection went to another thread, or a peer reset before the accept); kOutOfResources:
// out of descriptors or memory, worth a short pause; kStopped: woken, or the listener is
// unusable.
Accepted accept_connection(SocketHandle listener, const Waker& waker);

// Wakes every thread in accept_connection on `listener` with this waker, and its wait().
void stop_accepting(SocketHandle listener, Waker& waker);

// Sends all of `head` then all of `body` (in one system call where possible); false
// when the peer is gone or stalled past the send time-out.
bool send_all(SocketHandle socket, std::string_view head, std::string_view body = {});

enum class IoStatus { kDone, kWouldBlock, kClosed, kFailed };

struct IoResult {
  IoStatus status = IoStatus::kFailed;
  size_t bytes = 0;  // bytes moved when kDone
  int error = 0;     // the system error when kFailed
};

// One send of up to `data.size()` bytes that never blocks.
IoResult send_some_nonblocking(SocketHandle socket, std::string_view data);

// One receive of up to `size` bytes; with `nonblocking` it never waits (kWouldBlock).
// kClosed: the peer ended the stream.
IoResult receive_some(SocketHandle socket, char* buffer, size_t size, bool nonblocking);

enum class WaitResult { kReady, kTimedOut, kFailed };

// Waits until the socket is readable (or writable) or `timeout_ms` pass. A socket that
// was closed or is not a socket gives kFailed.
WaitResult wait_readable(SocketHandle socket, int timeout_ms);
WaitResult wait_writable(SocketHandle socket, int timeout_ms);

// Streams the first `size` bytes of `file` (read from its start) to the socket, in the
// kernel where the system can (sendfile). Stops quietly when the peer is gone, stalls
// past the send time-out, or the file shrank.
void send_file(SocketHandle socket, const File& file, uint64_t size);

}  // namespace app::platform
