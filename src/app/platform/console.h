// The process and its console: the stop request (Ctrl-C, Ctrl-Break, closing the
// console window, SIGINT, SIGTERM), standard streams that carry UTF-8 bytes unchanged,
// and ending at once.
#pragma once

namespace app::platform {

// Calls `on_stop` on every stop request and keeps a closed pipe from killing the
// process (SIGPIPE ignored). On POSIX `on_stop` runs in the signal handler, so it must
// be async-signal-safe; on Windows it runs on the console's control thread, and for a
// closed console window the process is then given the time to end by itself.
void install_stop_handler(void (*on_stop)());

// Standard output and error carry UTF-8 bytes as written: on Windows "\n" is not
// widened to "\r\n" on a pipe, and a console shows UTF-8. Nothing elsewhere.
void use_utf8_standard_streams();

// Ends the process with `status` at once: no static destructors, no waiting for threads.
[[noreturn]] void exit_now(int status);

}  // namespace app::platform
