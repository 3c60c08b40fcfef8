#include "app/platform/process.h"

// clang-format off
#include "app/platform/windows/win_util.h"
#include <objbase.h>
// clang-format on

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "app/platform/encoding.h"
#include "app/platform/windows/win_util.h"

namespace app::platform {
using windows::Handle;
using windows::wide;

namespace {

// An inheritable handle on the null device, for a child's standard input or output.
HANDLE open_null(bool write) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return ::CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
}

// A pipe whose write end the child inherits; the read end stays with this process.
struct Pipe {
  Handle read, write;
  Pipe() {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE r = nullptr, w = nullptr;
    if (!::CreatePipe(&r, &w, &inherit, 0)) windows::throw_last_error("pipe");
    read.reset(r);
    write.reset(w);
    ::SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
  }
};

// Starts a child that inherits exactly `handles` (as its standard input, output and
// error), suspended, so the caller can put it in a job before it runs.
PROCESS_INFORMATION start(const std::vector<std::string>& argv, bool search_path, HANDLE in,
                          HANDLE out, HANDLE err, DWORD flags) {
  // Only these handles reach the child, not whatever else another thread made
  // inheritable at the same moment.
  HANDLE inherited[3] = {in, out, err};
  const DWORD count = out == err ? 2 : 3;
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  auto storage = std::make_unique<unsigned char[]>(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.get());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size))
    windows::throw_last_error(argv[0]);
  struct ListGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~ListGuard() { ::DeleteProcThreadAttributeList(list); }
  } guard{attributes};
  ::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                              count * sizeof(HANDLE), nullptr, nullptr);

  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  info.StartupInfo.hStdInput = in;
  info.StartupInfo.hStdOutput = out;
  info.StartupInfo.hStdError = err;
  info.lpAttributeList = attributes;

  std::wstring command_line = wide(windows_command_line(argv));
  const std::wstring program = wide(argv[0]);
  PROCESS_INFORMATION process{};
  // Without a program name the system looks argv[0] up (the executable's folder, the
  // system folders, PATH) and adds ".exe".
  if (!::CreateProcessW(
          search_path ? nullptr : program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
          flags | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW,
          nullptr, nullptr, &info.StartupInfo, &process))
    windows::throw_last_error(argv[0]);
  return process;
}

// Reads a pipe to its end on a thread of its own (anonymous pipes cannot be waited on).
class Drain {
 public:
  Drain(HANDLE pipe, std::string& sink, std::mutex& mutex, std::condition_variable& done, int& open)
      : thread_([=, &sink, &mutex, &done, &open] {
          char buf[16384];
          DWORD got = 0;
          while (::ReadFile(pipe, buf, sizeof buf, &got, nullptr) && got > 0) {
            std::lock_guard lock(mutex);
            sink.append(buf, got);
          }
          std::lock_guard lock(mutex);
          --open;
          done.notify_all();
        }) {}
  ~Drain() { thread_.join(); }

 private:
  std::thread thread_;
};

}  // namespace

long current_pid() { return static_cast<long>(::GetCurrentProcessId()); }

bool process_has_ended(long pid) {
  if (pid <= 0 || pid == current_pid()) return false;
  Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!process.valid()) return ::GetLastError() == ERROR_INVALID_PARAMETER;  // no such process
  DWORD code = 0;
  return ::GetExitCodeProcess(process.get(), &code) && code != STILL_ACTIVE;
}

CapturedRun run_captured(const std::vector<std::string>& argv, double timeout_seconds,
                         const RunOptions& options) {
  if (argv.empty()) throw std::system_error(windows::win32_error(ERROR_INVALID_PARAMETER), "run");
  Handle in(open_null(false));
  Pipe out;
  std::unique_ptr<Pipe> err = options.merge_output ? nullptr : std::make_unique<Pipe>();
  // A job kills the child and everything it started in one go, and closes them all if
  // this process dies first.
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  ::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);

  PROCESS_INFORMATION pi = start(argv, options.search_path, in.get(), out.write.get(),
                                 err ? err->write.get() : out.write.get(), CREATE_SUSPENDED);
  Handle process(pi.hProcess), thread(pi.hThread);
  ::AssignProcessToJobObject(job.get(), process.get());
  ::ResumeThread(thread.get());
  out.write.reset();
  if (err) err->write.reset();

  CapturedRun result;
  std::mutex mutex;
  std::condition_variable done;
  int open = err ? 2 : 1;
  using Clock = std::chrono::steady_clock;
  const auto deadline =
      Clock::now() + std::chrono::microseconds(static_cast<long long>(timeout_seconds * 1e6));
  {
    std::string err_text;
    Drain drain_out(out.read.get(), result.out, mutex, done, open);
    std::unique_ptr<Drain> drain_err =
        err ? std::make_unique<Drain>(err->read.get(), err_text, mutex, done, open) : nullptr;
    // The output ends when every process holding the pipes has ended; the time-out
    // holds for that and for the child's exit.
    {
      std::unique_lock lock(mutex);
      result.timed_out = !done.wait_until(lock, deadline, [&] { return open == 0; });
    }
    if (!result.timed_out) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      result.timed_out =
          ::WaitForSingleObject(process.get(), static_cast<DWORD>(std::max<long long>(
                                                   left.count(), 0))) == WAIT_TIMEOUT;
    }
    if (result.timed_out) ::TerminateJobObject(job.get(), 1);  // the drains then see the end
    drain_err.reset();
    result.err = std::move(err_text);
  }
  ::WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;
  if (::GetExitCodeProcess(process.get(), &code)) result.exit_code = static_cast<int>(code);
  return result;
}

void launch_detached(const std::vector<std::string>& argv) {
  if (argv.empty())
    throw std::system_error(windows::win32_error(ERROR_INVALID_PARAMETER), "launch");
  Handle in(open_null(false)), out(open_null(true));
  PROCESS_INFORMATION pi = start(argv, true, in.get(), out.get(), out.get(), 0);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
}

void show_in_file_manager(const std::string& absolute_path_utf8) {
  using InitCom = HRESULT(WINAPI*)(void*, DWORD);
  using EndCom = void(WINAPI*)();
  using Execute =
      HINSTANCE(WINAPI*)(HWND, const wchar_t*, const wchar_t*, const wchar_t*, const wchar_t*, int);
  static const auto init = windows::system_function<InitCom>(L"ole32.dll", "CoInitializeEx");
  static const auto end = windows::system_function<EndCom>(L"ole32.dll", "CoUninitialize");
  static const auto execute = windows::system_function<Execute>(L"shell32.dll", "ShellExecuteW");
  if (!init || !end || !execute)
    throw std::system_error(windows::win32_error(ERROR_PROC_NOT_FOUND), "explorer");
  // The shell may hand the call to extensions that need COM on this thread.
  const HRESULT com = init(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const std::wstring path = wide(absolute_path_utf8);
  const auto answer = reinterpret_cast<INT_PTR>(
      execute(nullptr, L"open", path.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  const DWORD error = ::GetLastError();
  if (SUCCEEDED(com)) end();
  if (answer <= 32)
    throw std::system_error(windows::win32_error(error ? error : ERROR_FILE_NOT_FOUND), "explorer");
}

}  // namespace app::platform
