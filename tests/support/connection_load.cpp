/*
 * Opens count loopback connections and puts each one into the state its LoadKind asks for. Idle
 * connections send nothing. Slow heads send an unfinished request head that a background thread
 * extends by one byte a second. Event streams send the event request and read the answer head. The
 * sockets stay open until destruction, which stops the trickling thread before they close.
 * connected and answered_with count the sockets afterwards.
 */
#include "support/connection_load.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace pavonix::test {

namespace {

// Every answer head together gets this long, so that a server that never answers some streams
// costs one wait, not one per stream.
constexpr auto kHeadsDeadline = std::chrono::seconds(20);

}  // namespace

std::string event_stream_request(std::string_view token) {
  return fmt::format("GET /api/events?token={} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", token);
}

ConnectionLoad::ConnectionLoad(LoadKind kind, int port, int count, std::string_view token) {
  // Reserving up front means emplace_back never reallocates, so sockets are never moved while the
  // load is being built.
  sockets_.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    auto& socket = sockets_.emplace_back(port);
    // A socket that failed to connect stays in the vector; connected() leaves it out of the count.
    if (!socket.connected()) continue;
    if (kind == LoadKind::slow_heads) socket.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
    if (kind == LoadKind::event_streams) socket.send(event_stream_request(token));
  }
  if (kind == LoadKind::event_streams) {
    // All reads share one deadline. Once it has passed, `left` is clamped to zero, so the
    // remaining sockets only take what has already arrived. Example: if the first head takes the
    // full 20 s, every later socket gets 0 ms.
    auto until = std::chrono::steady_clock::now() + kHeadsDeadline;
    for (auto& socket : sockets_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      socket.read_until("\r\n\r\n", std::max(left, std::chrono::milliseconds(0)));
    }
  }
  // A byte a second keeps a per-read time-out from ever ending the head.
  if (kind == LoadKind::slow_heads)
    trickler_ = std::jthread([this](std::stop_token stop) { trickle(stop); });
}

ConnectionLoad::~ConnectionLoad() {
  // The thread is stopped and joined here because it sends on sockets_.
  if (trickler_.joinable()) {
    trickler_.request_stop();
    trickler_.join();
  }
}

void ConnectionLoad::trickle(std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  for (;;) {
    // The predicate never holds, so this is a one-second sleep that a stop request cuts short. The
    // local mutex exists only because the condition variable needs one.
    wake.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
    if (stop.stop_requested()) return;
    for (auto& socket : sockets_) {
      if (socket.connected()) socket.send("a");
    }
  }
}

int ConnectionLoad::connected() const {
  return static_cast<int>(std::count_if(sockets_.begin(), sockets_.end(),
                                        [](const LoopbackSocket& s) { return s.connected(); }));
}

// Sockets whose head did not arrive report status 0, so answered_with(0) counts the unanswered
// ones.
int ConnectionLoad::answered_with(int status) const {
  return static_cast<int>(
      std::count_if(sockets_.begin(), sockets_.end(),
                    [&](const LoopbackSocket& s) { return s.status() == status; }));
}

}  // namespace pavonix::test
