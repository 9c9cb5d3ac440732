// A private D-Bus session bus for tests of what tool commands can reach, and the environment
// settings those tests need.
#pragma once

#include <optional>
#include <string>

#include "support/child_process.hpp"

namespace pavonix::test {

// Sets (or, with nullopt, removes) one variable of this process for its lifetime, then puts back
// what was there.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// A dbus-daemon of its own listening on `address` ("unix:path=FILE" or "unix:abstract=NAME"),
// ready once constructed; stopped with the object.
class TestSessionBus {
 public:
  explicit TestSessionBus(std::string address);
  bool running() const { return running_; }
  const std::string& address() const { return address_; }

 private:
  std::string address_;
  ChildProcess daemon_;
  bool running_ = false;
};

// A shell command that prints "bus reached" when a client gets an answer from the session bus at
// `address` (asking it for its id with dbus-send), else "bus unreachable". An empty address
// leaves the client to the environment's DBUS_SESSION_BUS_ADDRESS.
std::string bus_probe(const std::string& address = "");

}  // namespace pavonix::test
