// What only the Windows implementation does: processes through CreateProcessW and a job
// object, UTF-16 names at the system boundary, owner-only access lists, Winsock rules.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <aclapi.h>
// clang-format on

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "app/platform/console.h"
#include "app/platform/files.h"
#include "app/platform/paths.h"
#include "app/platform/process.h"
#include "app/platform/socket.h"

namespace app::platform {
namespace {
namespace fs = std::filesystem;

constexpr const wchar_t* kHelperVariable = L"ZELVOR_PLATFORM_TEST_HELPER";

// When a test below starts this executable as a helper, it does the helper's job before
// any test runs: "echo" prints each argument on a line and ends with status 7; "sleep"
// sleeps; "grandchild" starts a sleeping copy that inherits standard output, prints its
// process id and ends at once.
const bool kIsHelper = [] {
  const auto mode = env_utf8("ZELVOR_PLATFORM_TEST_HELPER");
  if (!mode) return false;
  if (*mode == "echo") {
    use_utf8_standard_streams();  // "\n" stays "\n" on the pipe
    const std::vector<std::string> args = utf8_arguments(0, nullptr);
    for (size_t i = 1; i < args.size(); ++i) std::printf("%s\n", args[i].c_str());
    std::fputs("to stderr\n", stderr);
    std::fflush(stdout);
    std::fflush(stderr);
    exit_now(7);
  }
  if (*mode == "grandchild") {
    ::SetEnvironmentVariableW(kHelperVariable, L"sleep");
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    std::wstring exe = executable_path()->native();
    std::wstring line = L"\"" + exe + L"\"";
    if (::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                         &pi))
      std::printf("%lu\n", pi.dwProcessId);
    std::fflush(stdout);
    exit_now(0);
  }
  ::Sleep(60000);
  exit_now(0);
}();

CapturedRun run_helper(const std::string& mode, std::vector<std::string> args, double timeout,
                       RunOptions options = {}) {
  ::SetEnvironmentVariableW(kHelperVariable, path_from_utf8(mode).c_str());
  args.insert(args.begin(), path_to_utf8(*executable_path()));
  CapturedRun run = run_captured(args, timeout, options);
  ::SetEnvironmentVariableW(kHelperVariable, nullptr);
  return run;
}

TEST(WindowsProcess, ArgumentsArriveUnchangedWithStatusAndBothStreams) {
  const std::vector<std::string> args = {
      "two words",         "",
      "C:\\ends in\\",     "say \"hi\"",
      "\\\\server\\share", "\xE8\xAE\xBE\xE8\xAE\xA1 \xE7\xA8\xBF"};  // 设计 稿
  std::string expected;
  for (const auto& a : args) expected += a + "\n";
  CapturedRun run = run_helper("echo", args, 30);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 7);
  EXPECT_EQ(run.out, expected);
  EXPECT_EQ(run.err, "to stderr\n");
  CapturedRun merged = run_helper("echo", {"x"}, 30, {.merge_output = true});
  EXPECT_EQ(merged.out, "x\nto stderr\n");
  EXPECT_EQ(merged.err, "");
}

TEST(WindowsProcess, TimeOutKillsTheChildAndEverythingItStarted) {
  const auto start = std::chrono::steady_clock::now();
  CapturedRun run = run_helper("grandchild", {}, 1.5);
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The grandchild holds the output pipe open: without the job the wait would last its
  // whole sleep.
  EXPECT_TRUE(run.timed_out);
  EXPECT_LT(took, 20.0);
  const long grandchild = std::atol(run.out.c_str());
  ASSERT_GT(grandchild, 0) << run.out;
  EXPECT_TRUE(process_has_ended(grandchild));
}

TEST(WindowsProcess, AMissingProgramFailsToStart) {
  try {
    run_captured({"C:\\no-such-folder\\nothing.exe"}, 5, {});
    ADD_FAILURE() << "started";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory) << e.code().message();
  }
}

TEST(WindowsPaths, ChineseNamesReachTheSystemAsUtf16) {
  const fs::path temp = make_temp_folder("platform-test-");
  const std::string name = "Zelvor\xE7\x94\xB5\xE5\x95\x86";  // Zelvor电商
  fs::create_directory(temp / path_from_utf8(name));
  WIN32_FIND_DATAW found{};
  HANDLE search = ::FindFirstFileW((temp / L"Zelvor*").c_str(), &found);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  ::FindClose(search);
  EXPECT_EQ(std::wstring(found.cFileName), L"Zelvor\u7535\u5546");
  EXPECT_EQ(path_to_utf8(fs::path(found.cFileName)), name);

  ::SetEnvironmentVariableW(L"ZELVOR_PLATFORM_TEST_VALUE", L"D:\\\u8bbe\u8ba1");
  EXPECT_EQ(env_utf8("ZELVOR_PLATFORM_TEST_VALUE"), "D:\\\xE8\xAE\xBE\xE8\xAE\xA1");
  ::SetEnvironmentVariableW(L"ZELVOR_PLATFORM_TEST_VALUE", L"");
  EXPECT_EQ(env_utf8("ZELVOR_PLATFORM_TEST_VALUE"), "");
  ::SetEnvironmentVariableW(L"ZELVOR_PLATFORM_TEST_VALUE", nullptr);
  EXPECT_EQ(env_utf8("ZELVOR_PLATFORM_TEST_VALUE"), std::nullopt);
  fs::remove_all(temp);
}

// Paths read back with one separator: std::filesystem joins with a backslash whatever
// the parts used.
TEST(WindowsPaths, AnsweredPathsUseOneSeparatorThroughout) {
  struct Case {
    fs::path path;
    std::string text;
  };
  const Case cases[] = {
      {path_from_utf8("C:/Users/\xE8\xAE\xBE/out") / "a.png",
       "C:\\Users\\\xE8\xAE\xBE\\out\\a.png"},
      {fs::path(L"D:\\x") / "y/z.psd", "D:\\x\\y\\z.psd"},
      {fs::path(L"\\\\server\\share") / "a", "\\\\server\\share\\a"},
      {path_from_utf8("/tmp/x/data") / "psd-templates" / "id" / "source.psd",
       "/tmp/x/data/psd-templates/id/source.psd"},
      {fs::path(L"\\tmp\\x") / "a", "\\tmp\\x\\a"},
      {fs::path(L"rel/a") / "b", "rel\\a\\b"},
  };
  for (const Case& c : cases) EXPECT_EQ(path_to_utf8(c.path), c.text);
}

// Whether the access list lets everyone, the local users or any signed-in user in.
bool grants_others(PACL dacl) {
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    const auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    if (::IsWellKnownSid(sid, WinWorldSid) || ::IsWellKnownSid(sid, WinBuiltinUsersSid) ||
        ::IsWellKnownSid(sid, WinAuthenticatedUserSid))
      return true;
  }
  return false;
}

TEST(WindowsFiles, ASecretFileGrantsNobodyButItsOwner) {
  const fs::path temp = make_temp_folder("platform-test-");
  const fs::path secret = temp / L"config.ini";
  write_file_synced(secret, "session_token = x\n", true);
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(::GetNamedSecurityInfoW(secret.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, &dacl, nullptr, &descriptor),
            ERROR_SUCCESS);
  ASSERT_NE(dacl, nullptr);  // a missing list would let everyone in
  EXPECT_FALSE(grants_others(dacl));
  ::LocalFree(descriptor);
  EXPECT_EQ(read_whole_file(secret), "session_token = x\n");
  fs::remove_all(temp);
}

TEST(WindowsSockets, APortInUseFailsWithTheWindowsCodeAndTheWakerEndsAccepting) {
  std::error_code error;
  const SocketHandle first = listen_tcp({}, error);
  ASSERT_NE(first, kNoSocket) << error.message();
  ListenOptions again;
  again.port = local_port(first);
  EXPECT_EQ(listen_tcp(again, error), kNoSocket);
  EXPECT_EQ(error.value(), WSAEADDRINUSE);
  EXPECT_EQ(error, std::errc::address_in_use);
  // The words every platform logs, whatever the system's own message table holds.
  EXPECT_EQ(error.message(), "Address already in use");
  EXPECT_EQ(socket_error_text(WSAECONNREFUSED), "Connection refused (errno 10061)");

  Waker waker;
  Accepted result;
  std::thread acceptor([&] { result = accept_connection(first, waker); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stop_accepting(first, waker);
  acceptor.join();
  EXPECT_EQ(result.status, AcceptStatus::kStopped);
  close_socket(first);
}

}  // namespace
}  // namespace app::platform
