#include "platform/child_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace pavonix::platform {
namespace {

std::string read_all(int fd) {
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  return text;
}

// A descriptor opened elsewhere without close-on-exec (as a server library's accepted
// connection is) does not reach the child.
TEST(ChildProcess, GetsOnlyItsStandardDescriptors) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // no O_CLOEXEC, on purpose
  const std::string check =
      "test -e /proc/self/fd/" + std::to_string(fds[0]) + " && echo inherited || echo closed";
  auto child = ChildProcess::spawn(
      {"/bin/sh", {"sh", "-c", check}, {"PATH=/usr/bin:/bin"}, std::nullopt, false});
  ASSERT_TRUE(child) << child.error().message;
  EXPECT_EQ(read_all((*child)->stdout_fd()), "closed\n");
  EXPECT_TRUE((*child)->wait_for_exit(std::chrono::seconds(20)));
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace pavonix::platform
