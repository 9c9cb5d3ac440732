// A plain TCP connection to a loopback port, for what an HTTP client will not do: stay silent,
// send half a request head, or announce a body and never send it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_descriptor.hpp"

namespace pavonix::test {

class LoopbackSocket {
 public:
  // Connects to 127.0.0.1:`port`; `connected()` says whether that worked.
  explicit LoopbackSocket(int port);

  bool connected() const { return fd_.valid(); }
  // False once the peer has closed (or reset) the connection.
  bool send(std::string_view bytes);
  // Reads until `marker` has arrived (true), or until the peer closes or `deadline` passes.
  // Everything read stays in `received()`.
  bool read_until(std::string_view marker,
                  std::chrono::milliseconds deadline = std::chrono::seconds(20));
  // Reads until the peer closes (true) or `deadline` passes (false).
  bool read_to_close(std::chrono::milliseconds deadline = std::chrono::seconds(20));
  const std::string& received() const { return received_; }
  // The status code of the response head in `received()`; 0 before one has come.
  int status() const;
  // The body after the response head in `received()`.
  std::string body() const;
  void close() { fd_.reset(); }

 private:
  // One read of what has arrived, waiting until `until`; false at the end of the connection
  // or at the deadline.
  bool read_some(std::chrono::steady_clock::time_point until);

  platform::FileDescriptor fd_;
  std::string received_;
  bool ended_ = false;
};

// A server that hangs: it listens on 127.0.0.1 (any free port), takes connections when the
// test says so and never answers on them.
class SilentListener {
 public:
  SilentListener();

  bool listening() const { return listener_.valid(); }
  int port() const { return port_; }
  // "http://127.0.0.1:PORT" + `path`.
  std::string url(std::string_view path = "/") const;
  // Waits for the next connection and holds it open, unanswered, while the listener lives;
  // false when none came before `deadline`.
  bool accept_one(std::chrono::milliseconds deadline = std::chrono::seconds(20));

 private:
  platform::FileDescriptor listener_;
  std::vector<platform::FileDescriptor> held_;
  int port_ = 0;
};

// "POST /api/invoke/COMMAND" with the token and `args` as the body, the connection closed after
// the answer.
std::string invoke_request(std::string_view command, std::string_view token,
                           std::string_view args = "{}");

}  // namespace pavonix::test
