/*
 * Test helpers for the process environment and a private D-Bus daemon: ScopedEnv changes one
 * variable and restores it on destruction, TestSessionBus starts a session dbus-daemon on a given
 * address, and bus_probe builds a shell line that checks whether that bus answers.
 */
#include "support/session_bus.hpp"

#include <stdlib.h>

namespace pavonix::test {

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  // The value is copied because the pointer getenv returns may not survive the setenv below; when
  // the variable is unset, previous_ stays empty and the destructor unsets it again.
  if (const char* before = ::getenv(name_.c_str())) previous_ = before;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

// address_ is declared before daemon_, so it is already set when the daemon's arguments are built
// from it.
TestSessionBus::TestSessionBus(std::string address)
    : address_(std::move(address)),
      daemon_({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address",
               "--address=" + address_},
              {{"DISPLAY", std::nullopt}}) {
  // The daemon prints its address once it listens.
  running_ = daemon_.started() && daemon_.read_line().has_value();
}

std::string bus_probe(const std::string& address) {
  std::string command;
  if (!address.empty()) command = "DBUS_SESSION_BUS_ADDRESS='" + address + "' ";
  command +=
      "timeout 20 dbus-send --session --print-reply --dest=org.freedesktop.DBus "
      "/org/freedesktop/DBus org.freedesktop.DBus.GetId >/dev/null 2>&1 && echo 'bus reached' || "
      "echo 'bus unreachable'";
  return command;
}

}  // namespace pavonix::test
