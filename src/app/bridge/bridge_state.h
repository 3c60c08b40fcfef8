// The bridge's shared state: every command queued for the Photoshop plug-in with its
// result, the poll queue, push to one WebSocket client with fallback to the queue,
// the acknowledgement reaper, the files the plug-in may fetch, the plug-in's
// registration and the panel's open and focus requests. Lives in memory only.
//
// Thread safety: every member function may be called from any thread. Three locks
// guard the state (records and registration; WebSocket clients; pending
// acknowledgements) and no two are ever held together (a record's own result lock
// is taken alone or under the state lock); sends run with none held.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/common/clock.h"

namespace app::bridge {

// The form a command travels in.
struct Command {
  std::string id;  // 32 lower-case hex digits
  std::string type;
  nlohmann::json payload = nlohmann::json::object();
  int64_t created_at = 0;  // ms since the epoch

  nlohmann::json to_json() const;
};

// One open plug-in connection, as the state sees it (the WebSocket endpoint's
// connection implements it). send_text sends one whole text frame and returns
// false when it failed, after which is_closed() is true.
class PushClient {
 public:
  virtual ~PushClient() = default;
  virtual bool is_closed() const = 0;
  virtual bool send_text(std::string_view text) = 0;
};

struct Registration {
  std::string device_id;
  std::string plugin_version;
  int64_t last_seen = 0;  // ms since the epoch
};

// A copy of the registration and the panel requests, taken at one moment.
struct BridgeSnapshot {
  std::optional<Registration> photoshop;  // none before the first registration
  std::string workflow;
  int64_t open_requested_at = 0;
  int64_t focus_requested_at = 0;
  bool photoshop_connected = false;

  // The registration as JSON; an empty object before the first one.
  nlohmann::json photoshop_json() const;
};

struct BridgeStateOptions {
  // Seconds a pushed command may wait for its acknowledgement before the reaper
  // moves it to the poll queue, and how often the reaper looks (0: no reaper thread;
  // only reap() calls reap, as tests on a moved clock do).
  double ack_timeout_seconds = 5.0;
  double reaper_interval_seconds = 1.0;
  // A finished record, and the allowed files only it brought, is dropped this long
  // after its last result arrived (0 keeps records for the life of the process).
  double record_retention_seconds = 600.0;
  // Unanswered records (no result yet, delivered or not) are bounded by count and by the
  // size of their commands as JSON text: a new command beyond either drops the oldest
  // unanswered ones, each with a log line, and their waiters get a failure result. A
  // session has a handful in flight (every bridge call waits for its own); only a flood
  // of commands that nothing answers meets these.
  size_t max_unanswered_records = 1000;
  size_t max_unanswered_bytes = 16u << 20;
  // The records' times (wall) and the result waits, which sleep on it (monotonic); none:
  // the real clock. Tests pass one they move; it must outlive the state.
  const Clock* clock = nullptr;
};

// Known workflows of the plug-in's panel; anything else reads as DEFAULT_WORKFLOW.
inline constexpr const char* DEFAULT_WORKFLOW = "gpt-image";
bool is_known_workflow(std::string_view workflow);

// Registrations younger than this count as connected.
inline constexpr int64_t CONNECTED_WINDOW_MS = 30000;

class BridgeState {
 public:
  explicit BridgeState(BridgeStateOptions options = {});
  ~BridgeState();  // stops and joins the reaper
  BridgeState(const BridgeState&) = delete;
  BridgeState& operator=(const BridgeState&) = delete;

  // Queues a command (payload: an object; anything else reads as an empty one),
  // allows the files its payload names, pushes it to one WebSocket client or else
  // appends it to the poll queue. Returns the fresh id.
  std::string enqueue_command(std::string command_type, nlohmann::json payload);
  // The oldest command of the poll queue, marked delivered; none when empty.
  std::optional<Command> next_command();
  // A pushed command reached the plug-in.
  void ack_command(const std::string& command_id);
  // Stores a result (a later one replaces it) and wakes the waiters; unknown ids
  // are dropped.
  void finish_command(const std::string& command_id, nlohmann::json result);
  // The stored result; none for an unknown id or before it arrived.
  std::optional<nlohmann::json> command_result(const std::string& command_id) const;
  // Blocks until the result arrives, `timeout_seconds` pass or `stop` (when given) turns
  // true (seen within 50 ms); none on time-out, stop or for an unknown id.
  std::optional<nlohmann::json> wait_for_result(const std::string& command_id,
                                                double timeout_seconds = 30.0,
                                                const std::atomic<bool>* stop = nullptr);
  // Seconds since the first acknowledgement; 0 for unknown or unacknowledged ids.
  double command_silence_seconds(const std::string& command_id) const;
  // Whether this exact path text was named by a queued command's payload.
  bool file_is_allowed(const std::string& file_path) const;

  void ws_add(std::shared_ptr<PushClient> client);
  void ws_remove(const PushClient* client);

  // Stores device_id and plugin_version (trimmed text) with last_seen = now.
  void register_photoshop(const nlohmann::json& payload);
  // Records an open request; returns the workflow stored.
  std::string set_workflow(std::string_view workflow);
  void request_focus();
  bool photoshop_connected() const;
  BridgeSnapshot snapshot() const;

  // One reaper round now: pushes unacknowledged past their time-out move to the poll
  // queue, finished records past their retention go.
  void reap();

  // Records currently kept (finished ones until their retention ends).
  size_t record_count() const;
  // Commands in the poll queue.
  size_t queued_count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace app::bridge
