// Paths and folders at the operating-system boundary. Every path text in the program is
// UTF-8; on Windows std::filesystem keeps UTF-16 and would read a std::string in the
// ANSI code page, so paths cross between text and std::filesystem only through
// path_from_utf8 and path_to_utf8. Environment values and command-line arguments are
// handed over in UTF-8 too.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app::platform {

// The path named by UTF-8 text (the identity on POSIX).
std::filesystem::path path_from_utf8(std::string_view utf8);

// The UTF-8 text of a path (the identity on POSIX), the form every answer, record and
// message shows. On Windows it uses one separator throughout: backslashes for a path on a
// drive or a share (as Explorer shows it); forward slashes for a rooted path without a
// drive that starts with '/' (so "/tmp/x" joined with "a" reads "/tmp/x/a").
std::string path_to_utf8(const std::filesystem::path& path);

// The value of an environment variable in UTF-8; nothing when it is not set.
std::optional<std::string> env_utf8(const char* name);

// The program's arguments in UTF-8, the program name first. On Windows they are taken
// from the UTF-16 command line; elsewhere they are `argv` as given.
std::vector<std::string> utf8_arguments(int argc, char** argv);

// The user's home folder: $HOME, else the password database (USERPROFILE, else the
// profile folder on Windows); "/" when nothing says.
std::filesystem::path home_dir();

// The running executable's full path, or nothing when the platform cannot say.
std::optional<std::filesystem::path> executable_path();

// The per-user roaming application-data folder of Windows (FOLDERID_RoamingAppData);
// nothing on other platforms or when the shell cannot say.
std::optional<std::filesystem::path> roaming_app_data_dir();

}  // namespace app::platform
