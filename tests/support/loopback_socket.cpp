/*
 * Gives tests a raw TCP client for a loopback port and a listener that never answers.
 * LoopbackSocket connects in its constructor and leaves the descriptor invalid on failure, which
 * `connected()` then reports. Every read goes through `read_some`, which appends to `received_`
 * and sets `ended_` once the peer closes, so later reads return false at once. `status` and `body`
 * parse only what has arrived so far. SilentListener binds port 0 and reads back the kernel's
 * choice, and `accept_one` keeps each accepted connection open in `held_`.
 */
#include "support/loopback_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <cerrno>

namespace pavonix::test {

LoopbackSocket::LoopbackSocket(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect resets the descriptor, so `connected()` is false and every later read returns
  // false without touching the socket.
  if (fd_.valid() &&
      ::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    fd_.reset();
  }
}

bool LoopbackSocket::send(std::string_view bytes) {
  // Loops because one send may write fewer bytes than asked; the rest of the view is sent on the
  // next pass.
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a peer that has closed gives EPIPE here, not a signal that ends the test.
    ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A zero or failed write other than EINTR ends the loop with false, and part of the bytes may
    // already be sent.
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool LoopbackSocket::read_some(std::chrono::steady_clock::time_point until) {
  if (ended_ || !fd_.valid()) return false;
  // The poll timeout is the time left, rounded down to milliseconds; with 1.5 ms left it polls for
  // 1 ms, and a negative remainder means the deadline has passed.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      until - std::chrono::steady_clock::now());
  if (left.count() < 0) return false;
  pollfd poll_fd{fd_.get(), POLLIN, 0};
  int ready = ::poll(&poll_fd, 1, static_cast<int>(left.count()));
  // An interrupted poll counts as progress, so the caller loops and the time left is computed
  // again.
  if (ready < 0) return errno == EINTR;
  if (ready == 0) return false;
  char buffer[65536];
  ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
  if (n < 0 && errno == EINTR) return true;
  // Once set, `ended_` makes every later call return false at its first check.
  if (n <= 0) {
    ended_ = true;  // closed, or reset
    return false;
  }
  received_.append(buffer, static_cast<std::size_t>(n));
  return true;
}

bool LoopbackSocket::read_until(std::string_view marker, std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  // The buffer is checked before any read, so a marker that came with an earlier read returns true
  // without waiting.
  while (received_.find(marker) == std::string::npos) {
    if (!read_some(until)) return received_.find(marker) != std::string::npos;
  }
  return true;
}

bool LoopbackSocket::read_to_close(std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  // Reads until `read_some` fails; the result tells an end of connection (true) from a deadline
  // (false).
  while (read_some(until)) {
  }
  return ended_;
}

int LoopbackSocket::status() const {
  // "HTTP/1.1 200 OK"
  if (!received_.starts_with("HTTP/1.") || received_.size() < 12) return 0;
  try {
    return std::stoi(received_.substr(9, 3));
  } catch (const std::exception&) {
    return 0;
  }
}

std::string LoopbackSocket::body() const {
  auto end = received_.find("\r\n\r\n");
  // Everything after the first blank line, raw: a chunked body keeps its chunk framing.
  return end == std::string::npos ? std::string() : received_.substr(end + 4);
}

std::string invoke_request(std::string_view command, std::string_view token,
                           std::string_view args) {
  // Content-Length is the byte size of `args`, which is sent in full right after the head.
  return fmt::format(
      "POST /api/invoke/{} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n"
      "Content-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      command, token, args.size(), args);
}

SilentListener::SilentListener() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Any failing step leaves the listener invalid, so `listening()` is false and `port()` stays 0.
  if (!listener_.valid() ||
      ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_.get(), 64) != 0 ||
      ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    listener_.reset();
    return;
  }
  port_ = ntohs(address.sin_port);
}

std::string SilentListener::url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

bool SilentListener::accept_one(std::chrono::milliseconds deadline) {
  pollfd ready{listener_.get(), POLLIN, 0};
  int polled = 0;
  do {
    // Each retry after EINTR waits the full `deadline` again.
    polled = ::poll(&ready, 1, static_cast<int>(deadline.count()));
  } while (polled < 0 && errno == EINTR);
  if (polled <= 0) return false;
  platform::FileDescriptor connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!connection.valid()) return false;
  // Kept in `held_` so the connection stays open, unanswered, until the listener is destroyed.
  held_.push_back(std::move(connection));
  return true;
}

}  // namespace pavonix::test
