#include "app/platform/console.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "app/platform/windows/win_util.h"

namespace app::platform {
namespace {

void (*stop_callback)() = nullptr;

// Runs on a thread the console starts. Ctrl-C and Ctrl-Break stop the server like SIGINT;
// for a closed window, a log-off or a shut-down the system ends the process once this
// returns, so it waits (the system allows a few seconds) while the main thread stops
// cleanly and ends the process itself.
BOOL WINAPI on_console_event(DWORD event) {
  if (stop_callback) stop_callback();
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
    ::Sleep(10000);
  return TRUE;
}

}  // namespace

void install_stop_handler(void (*on_stop)()) {
  stop_callback = on_stop;
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

void use_utf8_standard_streams() {
  // Binary mode: the C runtime would turn "\n" into "\r\n" on a pipe.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  // A console shows the UTF-8 bytes as text; a pipe takes them as they are.
  ::SetConsoleOutputCP(CP_UTF8);
}

void exit_now(int status) {
  // Like _exit: no DLL detach routines, which could wait on locks of threads still running.
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
  ::ExitProcess(static_cast<UINT>(status));
}

}  // namespace app::platform
