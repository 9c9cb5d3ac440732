// Many open connections of one kind against a loopback HTTP server, held until destroyed: what
// a busy or hostile neighbourhood does to browser mode while a command waits for its answer.
#pragma once

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/loopback_socket.hpp"

namespace pavonix::test {

enum class LoadKind {
  idle,           // connected, nothing sent (a keep-alive pool left open)
  slow_heads,     // the start of a request head, then one more byte a second, never finished
  event_streams,  // GET /api/events with the token, its answer's head read
};

class ConnectionLoad {
 public:
  ConnectionLoad(LoadKind kind, int port, int count, std::string_view token);
  ~ConnectionLoad();
  ConnectionLoad(const ConnectionLoad&) = delete;
  ConnectionLoad& operator=(const ConnectionLoad&) = delete;

  int connected() const;
  // Event streams: how many answers came with `status` (0: no answer head in time).
  int answered_with(int status) const;

 private:
  void trickle(std::stop_token stop);

  std::vector<LoopbackSocket> sockets_;
  std::jthread trickler_;
};

// The request that opens an event stream with the token in its address, as the page does it.
std::string event_stream_request(std::string_view token);

}  // namespace pavonix::test
