// What a session needs of a transport (stdio, Streamable HTTP): requests that wait for their
// answer within limits, notifications, and the server's own messages.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "mcp/jsonrpc.hpp"
#include "mcp/protocol_era.hpp"
#include "platform/result.hpp"

namespace pavonix::mcp {

using Clock = std::chrono::steady_clock;

struct RequestLimits {
  Clock::time_point deadline = Clock::time_point::max();
  std::stop_token stop = {};
  // Tell the server that a request stopped by the deadline or `stop` is cancelled. Off for the
  // opening probe, which an older server may not even know how to take.
  bool cancel_on_stop = true;
  // The tool's (or other item's) name, for transports that repeat it outside the body.
  std::string item_name = {};
};

// A server's own messages: notifications, on whatever thread the transport reads them.
using MessageListener = std::function<void(const Incoming& message)>;

class Connection {
 public:
  virtual ~Connection() = default;

  // Sends a request and waits for its answer, the deadline, a stop or the server's end. Any
  // number of threads may wait on requests of one connection at once.
  virtual RequestResult request(std::string_view method, const Json& params,
                                const RequestLimits& limits) = 0;
  virtual Result<void> notify(std::string_view method, const Json& params) = 0;

  // The protocol the handshake settled on, for what the transport sends beside the body.
  virtual void set_protocol(const Protocol& protocol) = 0;
  // Where the server's notifications go; set before the first request.
  virtual void set_listener(MessageListener listener) = 0;
  // After the handshake: starts receiving the server's messages that belong to no request (the
  // legacy GET stream; modern's `subscriptions/listen` request when `listen` holds its params).
  virtual void start_listening(const std::optional<Json>& listen) = 0;

  // False once the server is gone (its process ended, its session ended, it was closed).
  virtual bool alive() const = 0;
  // How it went, once it is gone: "its process ended (exit status 3)".
  virtual std::string ending() const = 0;
  // The last lines the server wrote to stderr (empty for HTTP servers).
  virtual std::string stderr_tail() const = 0;

  // Ends it: a process gets its stdin closed, SIGTERM and SIGKILL in turn; an HTTP session is
  // ended with DELETE. Requests still waiting fail. Waits until done.
  virtual void close() = 0;
};

}  // namespace pavonix::mcp
