#include "app/bridge/bridge_state.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/bridge/contract.h"
#include "app/common/clock.h"
#include "app/common/ids.h"
#include "app/common/json.h"
#include "app/common/log.h"
#include "app/common/text.h"

namespace app::bridge {

nlohmann::json Command::to_json() const {
  return {{"id", id}, {"type", type}, {"payload", payload}, {"created_at", created_at}};
}

nlohmann::json BridgeSnapshot::photoshop_json() const {
  if (!photoshop) return nlohmann::json::object();
  return {{field::kDeviceId, photoshop->device_id},
          {field::kPluginVersion, photoshop->plugin_version},
          {"last_seen", photoshop->last_seen}};
}

bool is_known_workflow(std::string_view workflow) {
  static constexpr std::array<std::string_view, 13> kKnown = {
      "detail-page",       "batch-cutout",     "script-editor",    "artboard-batch",
      "multi-reference",   "color-background", "white-background", "image-layer-split",
      "spreadsheet-batch", "inpaint",          "outpaint",         "template",
      "gpt-image"};
  return std::find(kKnown.begin(), kKnown.end(), workflow) != kKnown.end();
}

namespace {

// A record's result and the signal of its arrival; shared, so a waiter still gets
// the result if the record is dropped right after it woke.
struct ResultSignal {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<nlohmann::json> result;

  void raise(nlohmann::json r) {
    {
      std::lock_guard lock(mutex);
      result = std::move(r);
    }
    cv.notify_all();
  }
  std::optional<nlohmann::json> get() {
    std::lock_guard lock(mutex);
    return result;
  }
  // With `clock` (a test's), the deadline is on it and the wait sleeps on it in short
  // slices, so moving the clock ends the wait.
  std::optional<nlohmann::json> wait(double seconds, const std::atomic<bool>* stop,
                                     const Clock* clock) {
    std::unique_lock lock(mutex);
    if (clock) {
      const double deadline = clock->monotonic() + std::max(0.0, seconds);
      while (!result && !(stop && stop->load())) {
        const double left = deadline - clock->monotonic();
        if (left <= 0) break;
        lock.unlock();
        clock->sleep(std::min(left, 0.05));
        lock.lock();
      }
      return result;
    }
    if (!stop) {
      cv.wait_for(lock, std::chrono::duration<double>(std::max(0.0, seconds)),
                  [&] { return result.has_value(); });
      return result;
    }
    // The stop flag has no signal of its own: the wait looks at it in short slices.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(std::max(0.0, seconds)));
    while (!result && !stop->load()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      cv.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(50)));
    }
    return result;
  }
};

struct Record {
  Command command;
  std::shared_ptr<ResultSignal> signal = std::make_shared<ResultSignal>();
  std::optional<int64_t> delivered_at;
  std::optional<double> acked_at;
  std::vector<std::string> files;  // allowed files this record brought
  double finished_at = 0;          // clock seconds of the last result
  uint64_t seq = 0;                // enqueue order, the key in Impl::unanswered
  size_t bytes = 0;                // type and payload as JSON text
  bool answered = false;
};

struct PendingAck {
  Command command;
  double sent_at = 0;
};

}  // namespace

struct BridgeState::Impl {
  explicit Impl(BridgeStateOptions o) : options(std::move(o)) {}

  BridgeStateOptions options;

  double now_s() const { return options.clock ? options.clock->wall() : app::now_seconds(); }
  int64_t now_ms() const {
    return options.clock ? static_cast<int64_t>(std::floor(options.clock->wall() * 1000.0))
                         : app::now_ms();
  }

  // State lock: records, allowed files, registration, workflow, request times.
  mutable std::mutex state_mutex;
  std::unordered_map<std::string, Record> records;
  std::unordered_map<std::string, int> allowed_files;       // path → records naming it
  std::deque<std::pair<double, std::string>> retire_queue;  // (finished_at, id)
  std::map<uint64_t, std::string> unanswered;               // seq → id, oldest first
  size_t unanswered_bytes = 0;
  uint64_t next_seq = 0;
  std::optional<Registration> photoshop;
  std::string workflow = DEFAULT_WORKFLOW;
  int64_t open_requested_at = 0;
  int64_t focus_requested_at = 0;

  // Client lock.
  std::mutex client_mutex;
  std::vector<std::shared_ptr<PushClient>> clients;

  // Acknowledgement lock.
  std::mutex ack_mutex;
  std::unordered_map<std::string, PendingAck> pending_acks;

  // The poll queue guards itself.
  std::mutex queue_mutex;
  std::deque<Command> queue;

  // Reaper.
  std::mutex reaper_mutex;
  std::condition_variable reaper_cv;
  bool stopping = false;
  std::thread reaper;

  // The result signal of a known record, else null.
  std::shared_ptr<ResultSignal> signal_of(const std::string& command_id) const {
    std::lock_guard lock(state_mutex);
    auto it = records.find(command_id);
    return it == records.end() ? nullptr : it->second.signal;
  }

  void append_to_queue(Command c) {
    std::lock_guard lock(queue_mutex);
    queue.push_back(std::move(c));
  }

  void remove_client(const PushClient* client) {
    std::lock_guard lock(client_mutex);
    std::erase_if(clients, [&](const auto& c) { return c.get() == client; });
  }

  // True when the command went out to a client or is already in the poll queue.
  bool push(const Command& command) {
    std::vector<std::shared_ptr<PushClient>> targets;
    {
      std::lock_guard lock(client_mutex);
      targets = clients;
    }
    if (targets.empty()) return false;
    const std::string frame = dump_json({{"type", "command"}, {"command", command.to_json()}});
    for (const auto& client : targets) {
      if (client->is_closed()) {
        remove_client(client.get());
        continue;
      }
      {
        std::lock_guard lock(ack_mutex);
        pending_acks[command.id] = PendingAck{command, now_s()};
      }
      bool sent = false;
      try {
        sent = client->send_text(frame);
      } catch (...) {
        sent = false;
      }
      if (sent) return true;
      bool reaped;
      {
        std::lock_guard lock(ack_mutex);
        reaped = pending_acks.erase(command.id) == 0;
      }
      remove_client(client.get());
      // The send stalled past the acknowledgement time-out and the reaper has already
      // put the command in the poll queue: queuing it again would run it twice.
      if (reaped) return true;
    }
    return false;
  }

  void reap_acks() {
    std::vector<Command> expired;
    {
      std::lock_guard lock(ack_mutex);
      const double now = now_s();
      for (auto it = pending_acks.begin(); it != pending_acks.end();) {
        if (now - it->second.sent_at > options.ack_timeout_seconds) {
          expired.push_back(std::move(it->second.command));
          it = pending_acks.erase(it);
        } else {
          ++it;
        }
      }
    }
    char timeout[32];
    std::snprintf(timeout, sizeof timeout, "%.1f", options.ack_timeout_seconds);
    for (auto& c : expired) {
      log_line("[bridge-ws] Command " + c.id.substr(0, 8) + " unacked after " + timeout +
               "s, moving to HTTP queue");
      append_to_queue(std::move(c));
    }
  }

  // Takes back the allowed files a record brought. State lock held.
  void release_files(const Record& record) {
    for (const auto& f : record.files) {
      auto af = allowed_files.find(f);
      if (af != allowed_files.end() && --af->second <= 0) allowed_files.erase(af);
    }
  }

  // Makes room for `incoming` bytes of a new command by removing the oldest unanswered
  // records; returns them. State lock held.
  std::vector<Record> evict_unanswered(size_t incoming) {
    std::vector<Record> evicted;
    while (!unanswered.empty() && (unanswered.size() + 1 > options.max_unanswered_records ||
                                   unanswered_bytes + incoming > options.max_unanswered_bytes)) {
      auto oldest = unanswered.begin();
      auto it = records.find(oldest->second);
      unanswered.erase(oldest);
      if (it == records.end()) continue;
      unanswered_bytes -= it->second.bytes;
      release_files(it->second);
      evicted.push_back(std::move(it->second));
      records.erase(it);
    }
    return evicted;
  }

  // Takes evicted commands out of the poll queue and the acknowledgement wait and wakes
  // their waiters with a failure. No lock held.
  void discard(std::vector<Record>& evicted) {
    for (Record& r : evicted) {
      {
        std::lock_guard lock(queue_mutex);
        auto it = std::find_if(queue.begin(), queue.end(),
                               [&](const Command& c) { return c.id == r.command.id; });
        if (it != queue.end()) queue.erase(it);
      }
      {
        std::lock_guard lock(ack_mutex);
        pending_acks.erase(r.command.id);
      }
      log_line("[bridge] WARN command_dropped id=" + r.command.id.substr(0, 8) +
               " type=" + r.command.type + " reason=too_many_unanswered");
      r.signal->raise({{"ok", false}, {"error", COMMAND_DROPPED_TEXT}});
    }
  }

  void drop_finished_records() {
    if (options.record_retention_seconds <= 0) return;
    std::unordered_set<std::string> dropped;
    {
      std::lock_guard lock(state_mutex);
      const double now = now_s();
      while (!retire_queue.empty() &&
             retire_queue.front().first + options.record_retention_seconds <= now) {
        auto [finished_at, id] = std::move(retire_queue.front());
        retire_queue.pop_front();
        auto it = records.find(id);
        // A later result re-queued the record with a newer time; that entry counts.
        if (it == records.end() || it->second.finished_at != finished_at) continue;
        release_files(it->second);
        records.erase(it);
        dropped.insert(std::move(id));
      }
    }
    // A command answered without ever being polled would otherwise wait in the poll
    // queue for good, however many came after it.
    if (dropped.empty()) return;
    std::lock_guard lock(queue_mutex);
    std::erase_if(queue, [&](const Command& c) { return dropped.count(c.id) > 0; });
  }

  void reap() {
    reap_acks();
    drop_finished_records();
  }

  void reaper_loop() {
    std::unique_lock lock(reaper_mutex);
    while (!stopping) {
      reaper_cv.wait_for(lock, std::chrono::duration<double>(options.reaper_interval_seconds),
                         [&] { return stopping; });
      if (stopping) break;
      lock.unlock();
      // An exception leaving this thread would end the process; the next round retries.
      try {
        reap();
      } catch (const std::exception& e) {
        log_error(std::string("[bridge-ws] acknowledgement reaper: ") + e.what());
      }
      lock.lock();
    }
  }
};

BridgeState::BridgeState(BridgeStateOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {
  if (impl_->options.reaper_interval_seconds > 0)
    impl_->reaper = std::thread([impl = impl_.get()] { impl->reaper_loop(); });
}

void BridgeState::reap() { impl_->reap(); }

BridgeState::~BridgeState() {
  {
    std::lock_guard lock(impl_->reaper_mutex);
    impl_->stopping = true;
  }
  impl_->reaper_cv.notify_all();
  if (impl_->reaper.joinable()) impl_->reaper.join();
}

std::string BridgeState::enqueue_command(std::string command_type, nlohmann::json payload) {
  Command command;
  command.id = random_hex(32);
  command.type = std::move(command_type);
  command.payload = payload.is_object() ? std::move(payload) : nlohmann::json::object();
  command.created_at = impl_->now_ms();
  Record record;
  record.command = command;
  record.bytes = command.type.size() + dump_json(command.payload).size();
  std::vector<Record> evicted;
  {
    std::lock_guard lock(impl_->state_mutex);
    evicted = impl_->evict_unanswered(record.bytes);
    for (auto& f : payload_file_paths(command.payload)) {
      if (std::find(record.files.begin(), record.files.end(), f) != record.files.end()) continue;
      ++impl_->allowed_files[f];
      record.files.push_back(std::move(f));
    }
    record.seq = impl_->next_seq++;
    impl_->unanswered.emplace(record.seq, command.id);
    impl_->unanswered_bytes += record.bytes;
    impl_->records.emplace(command.id, std::move(record));
  }
  impl_->discard(evicted);
  if (!impl_->push(command)) impl_->append_to_queue(command);
  return command.id;
}

std::optional<Command> BridgeState::next_command() {
  for (;;) {
    std::optional<Command> command;
    {
      std::lock_guard lock(impl_->queue_mutex);
      if (impl_->queue.empty()) return std::nullopt;
      command = std::move(impl_->queue.front());
      impl_->queue.pop_front();
    }
    std::lock_guard lock(impl_->state_mutex);
    auto it = impl_->records.find(command->id);
    // A push that was re-queued after its acknowledgement time-out and then acknowledged
    // or answered late over the socket has run there: the poll must not run it again.
    if (it != impl_->records.end() && (it->second.acked_at || it->second.answered)) {
      log_line("[bridge] command_skipped id=" + command->id.substr(0, 8) +
               " reason=already_delivered_by_push");
      continue;
    }
    if (it != impl_->records.end()) it->second.delivered_at = impl_->now_ms();
    return command;
  }
}

void BridgeState::ack_command(const std::string& command_id) {
  {
    std::lock_guard lock(impl_->ack_mutex);
    impl_->pending_acks.erase(command_id);
  }
  std::lock_guard lock(impl_->state_mutex);
  auto it = impl_->records.find(command_id);
  if (it != impl_->records.end() && !it->second.acked_at) it->second.acked_at = impl_->now_s();
}

void BridgeState::finish_command(const std::string& command_id, nlohmann::json result) {
  std::lock_guard lock(impl_->state_mutex);
  auto it = impl_->records.find(command_id);
  if (it == impl_->records.end()) return;
  if (!it->second.answered) {
    it->second.answered = true;
    impl_->unanswered.erase(it->second.seq);
    impl_->unanswered_bytes -= it->second.bytes;
  }
  it->second.finished_at = impl_->now_s();
  impl_->retire_queue.emplace_back(it->second.finished_at, command_id);
  // Raised under the state lock so that of two results racing in, the one that
  // took the lock last is the one kept.
  it->second.signal->raise(std::move(result));
}

std::optional<nlohmann::json> BridgeState::command_result(const std::string& command_id) const {
  auto signal = impl_->signal_of(command_id);
  return signal ? signal->get() : std::nullopt;
}

std::optional<nlohmann::json> BridgeState::wait_for_result(const std::string& command_id,
                                                           double timeout_seconds,
                                                           const std::atomic<bool>* stop) {
  auto signal = impl_->signal_of(command_id);
  return signal ? signal->wait(timeout_seconds, stop, impl_->options.clock) : std::nullopt;
}

double BridgeState::command_silence_seconds(const std::string& command_id) const {
  std::lock_guard lock(impl_->state_mutex);
  auto it = impl_->records.find(command_id);
  if (it == impl_->records.end() || !it->second.acked_at) return 0.0;
  return std::max(0.0, impl_->now_s() - *it->second.acked_at);
}

bool BridgeState::file_is_allowed(const std::string& file_path) const {
  std::lock_guard lock(impl_->state_mutex);
  return impl_->allowed_files.count(file_path) > 0;
}

void BridgeState::ws_add(std::shared_ptr<PushClient> client) {
  std::lock_guard lock(impl_->client_mutex);
  impl_->clients.push_back(std::move(client));
}

void BridgeState::ws_remove(const PushClient* client) { impl_->remove_client(client); }

void BridgeState::register_photoshop(const nlohmann::json& payload) {
  auto text_of = [&](const char* key) { return trim(text_member(payload, key)); };
  Registration r{text_of(field::kDeviceId), text_of(field::kPluginVersion), impl_->now_ms()};
  std::lock_guard lock(impl_->state_mutex);
  impl_->photoshop = std::move(r);
}

std::string BridgeState::set_workflow(std::string_view workflow) {
  std::lock_guard lock(impl_->state_mutex);
  impl_->workflow = is_known_workflow(workflow) ? std::string(workflow) : DEFAULT_WORKFLOW;
  impl_->open_requested_at = std::max(impl_->now_ms(), impl_->open_requested_at + 1);
  return impl_->workflow;
}

void BridgeState::request_focus() {
  std::lock_guard lock(impl_->state_mutex);
  impl_->focus_requested_at = std::max(impl_->now_ms(), impl_->focus_requested_at + 1);
}

bool BridgeState::photoshop_connected() const { return snapshot().photoshop_connected; }

BridgeSnapshot BridgeState::snapshot() const {
  std::lock_guard lock(impl_->state_mutex);
  BridgeSnapshot s;
  s.photoshop = impl_->photoshop;
  s.workflow = impl_->workflow;
  s.open_requested_at = impl_->open_requested_at;
  s.focus_requested_at = impl_->focus_requested_at;
  s.photoshop_connected =
      impl_->photoshop && impl_->now_ms() - impl_->photoshop->last_seen < CONNECTED_WINDOW_MS;
  return s;
}

size_t BridgeState::queued_count() const {
  std::lock_guard lock(impl_->queue_mutex);
  return impl_->queue.size();
}

size_t BridgeState::record_count() const {
  std::lock_guard lock(impl_->state_mutex);
  return impl_->records.size();
}

}  // namespace app::bridge
