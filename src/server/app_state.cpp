#include "server/app_state.h"

#include <exception>
#include <system_error>

#include "app/common/app_data.h"
#include "app/common/fs.h"
#include "app/common/ini.h"
#include "app/common/log.h"
#include "app/common/text.h"
#include "app/platform/paths.h"

namespace server {
namespace fs = std::filesystem;

namespace {
constexpr const char* kSection = "settings";

void report_repair(const std::string& message) {
  app::log_line("[server] WARN config_repaired " + message);
}

// Keeps a value echoed in a log line on one line.
std::string one_line(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

// A value of the file that cannot be taken as the setting.
struct BadValue : std::exception {
  std::string text;
  explicit BadValue(std::string t) : text(std::move(t)) {}
  const char* what() const noexcept override { return text.c_str(); }
};
}  // namespace

fs::path default_output_dir() {
  return app::home_dir() / "Pictures" / app::platform::path_from_utf8(app::APP_NAME);
}

AppState::AppState(fs::path config_dir) : config_dir_(std::move(config_dir)) {
  fs::create_directories(config_dir_);
  settings_.output_dir = default_output_dir();
  load();
}

void AppState::load() {
  app::IniDocument doc = app::load_ini(config_path(), report_repair);
  if (!doc.has_section(kSection)) return;
  auto read = [&](const char* key) { return app::trim(doc.get(kSection, key).value_or("")); };
  // Values are read in a fixed order; a bad one stops the load, and the values read
  // before it stay.
  Settings s = settings_;
  try {
    s.session_token = read("session_token");
    s.account_uid = read("account_uid");
    s.account_email = read("account_email");
    std::string balance = read("power_balance");
    long long n = 0;
    if (!balance.empty() && !app::parse_int(balance, n))
      throw BadValue("power_balance='" + one_line(balance) + "' 不是整数");
    s.energy_balance = n;
    s.device_id = read("device_id");
    if (std::string dir = read("output_dir"); !dir.empty())
      s.output_dir = app::platform::path_from_utf8(dir);
  } catch (const BadValue& e) {
    app::log_line(std::string("[server] WARN config_ignored invalid_value: ") + e.what());
  }
  std::lock_guard lock(mutex_);
  settings_ = std::move(s);
}

Settings AppState::settings() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

void AppState::update(const std::function<void(Settings&)>& change) {
  {
    std::lock_guard lock(mutex_);
    change(settings_);
  }
  save_config();
}

void AppState::save_config() {
  std::lock_guard save_lock(save_mutex_);
  app::IniDocument doc = app::load_ini(config_path(), report_repair);
  // The back end never makes up or changes the device id: a non-empty one in the file
  // wins over the holder's, which is empty when the load stopped before it (a bad
  // value above it) or when another program of the product wrote it after start-up.
  if (std::string id = app::trim(doc.get(kSection, "device_id").value_or("")); !id.empty()) {
    std::lock_guard lock(mutex_);
    settings_.device_id = std::move(id);
  }
  const Settings s = settings();
  doc.add_section(kSection);
  doc.set(kSection, "session_token", s.session_token);
  doc.set(kSection, "account_uid", s.account_uid);
  doc.set(kSection, "account_email", s.account_email);
  doc.set(kSection, "power_balance", std::to_string(s.energy_balance));
  doc.set(kSection, "device_id", s.device_id);
  doc.set(kSection, "output_dir", app::platform::path_to_utf8(s.output_dir));

  try {
    app::atomic_write_text(config_path(), doc.to_text(),
                           {.mode = fs::perms::owner_read | fs::perms::owner_write});
  } catch (const std::system_error& e) {
    app::log_line(std::string("[server] WARN config_save_failed system_error: ") + e.what());
  } catch (const std::exception& e) {
    app::log_line(std::string("[server] WARN config_save_failed error: ") + e.what());
  }
}

}  // namespace server
