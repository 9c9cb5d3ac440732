// Browser mode: the page and the command table over loopback HTTP.
//
//   POST /api/invoke/<command>   body: the JSON arguments; 200 with the JSON result, else a JSON
//                                string holding the error text with a status by its kind (400
//                                invalid argument, 404 not found or unknown command, 409
//                                conflict, 503 unavailable, 500 internal); 413 for a body over
//                                the command's limit, refused before it is read
//   GET  /api/events             server-sent events, one `data: {"channel":ID,"payload":EVENT}`
//                                frame per event of every channel, each with an `id:` so that a
//                                reconnecting browser gets what it missed (Last-Event-ID)
//   GET  /<file>                 the embedded page
//
// One event thread serves every connection; commands run on a worker pool, and event streams
// and idle connections hold no thread, so a command is answered whatever else is connected. A
// connection gets a few seconds to send a whole request head (also between two requests on
// one connection), and at most 64 event streams are open at once (the next one gets 503).
//
// Every /api/ request carries the token (`Authorization: Bearer TOKEN`, or `?token=` on the
// event stream), else 401. A Host that is not a loopback name (or the configured host), or an
// Origin other than the server's own, gets 403: a web page elsewhere cannot reach the core, not
// even by rebinding a name of its own to 127.0.0.1.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace pavonix::platform {

// The events of every channel, in order, with a short memory for reconnecting readers.
class EventHub {
 public:
  struct Frame {
    std::uint64_t id;
    std::string data;  // {"channel":ID,"payload":EVENT}
  };

  explicit EventHub(std::size_t remembered = 4096) : remembered_(remembered) {}

  // Thread-safe; `event_json` is the event's compact JSON text.
  void publish(std::string_view channel, std::string_view event_json);
  // The id of the newest frame (0 before the first).
  std::uint64_t last_id() const;
  // The frames after `after`, waiting up to `timeout` for one to come; empty on time-out or
  // once the hub is closed.
  std::vector<Frame> wait_after(std::uint64_t after, std::chrono::milliseconds timeout);
  // Wakes every reader for good.
  void close();
  bool closed() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Frame> frames_;
  std::size_t remembered_;
  std::uint64_t next_id_ = 1;
  bool closed_ = false;
};

// What the server asks of the core.
class BridgeHandler {
 public:
  struct Answer {
    enum class Kind {
      ok,
      invalid_argument,
      not_found,
      conflict,
      unavailable,
      internal,
      unknown_command,
    } kind;
    std::string body;  // the result's JSON text, or the error text
  };
  virtual ~BridgeHandler() = default;
  virtual Answer invoke(std::string_view command, std::string_view args_json) = 0;
};

struct BridgeServerOptions {
  std::string host = "127.0.0.1";
  int port = 0;       // 0: any free port
  std::string token;  // empty: a random one
  // A connection that has not sent a whole request head this long after it opened (or after
  // its previous answer) is closed.
  std::chrono::milliseconds head_timeout = std::chrono::seconds(5);
  // A comment frame this often tells a dead event-stream reader from a quiet one.
  std::chrono::milliseconds event_keep_alive = std::chrono::seconds(15);
};

class BridgeServer {
 public:
  // Binds and starts serving on threads of its own.
  static Result<std::unique_ptr<BridgeServer>> start(BridgeServerOptions options,
                                                     BridgeHandler& handler, EventHub& events);
  ~BridgeServer();

  int port() const;
  const std::string& token() const;
  // "http://HOST:PORT/?token=TOKEN"
  std::string url() const;
  // Blocks until `stop`.
  void wait();
  void stop();

  struct Impl;

 private:
  explicit BridgeServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// 32 random bytes as 64 hexadecimal digits.
std::string random_token();

}  // namespace pavonix::platform
