// The settings and account holder of the process, kept in "config.ini" of the
// application-data directory. One instance lives for the whole process and is
// shared by all request threads: fields are read as a consistent copy and changed
// under a lock, and every change is followed by save_config().
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

namespace server {

// The six stored settings ([settings] keys in comments).
struct Settings {
  std::string session_token;         // session_token (never logged)
  std::string account_uid;           // account_uid
  std::string account_email;         // account_email
  int64_t energy_balance = 0;        // power_balance
  std::string device_id;             // device_id: kept as the file holds it, never made up
  std::filesystem::path output_dir;  // output_dir
};

// Default output folder: home folder, then Pictures/Zelvor电商.
std::filesystem::path default_output_dir();

class AppState {
 public:
  // Creates `config_dir` (with parents; throws std::filesystem::filesystem_error
  // when that fails) and loads config.ini from it. Damaged files and bad values are
  // reported as "[server] WARN config_repaired ..." / "config_ignored ..." lines and
  // never stop the load.
  explicit AppState(std::filesystem::path config_dir);

  const std::filesystem::path& config_dir() const { return config_dir_; }
  std::filesystem::path config_path() const { return config_dir_ / "config.ini"; }

  // A consistent copy of all fields.
  Settings settings() const;
  // Applies `change` under the lock, then saves.
  void update(const std::function<void(Settings&)>& change);

  // Reloads config.ini (keeping keys and sections written by others), sets the six
  // keys (a non-empty device_id in the file is kept and taken over, never replaced)
  // and rewrites the file atomically with mode 0600. Saves are serialised, so
  // the file always ends with the newest values. A failed write prints
  // "[server] WARN config_save_failed ..." and is not reported to the caller.
  void save_config();

 private:
  void load();

  const std::filesystem::path config_dir_;
  mutable std::mutex mutex_;  // guards settings_
  Settings settings_;
  std::mutex save_mutex_;  // one save at a time, taken before mutex_
};

}  // namespace server
