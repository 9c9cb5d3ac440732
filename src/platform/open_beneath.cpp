/*
 * Wraps openat2 with RESOLVE_BENEATH and RESOLVE_NO_MAGICLINKS, always adding O_CLOEXEC. It sets
 * ENOSYS where the headers lack the syscall.
 */
#include "platform/open_beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace pavonix::platform {

int open_beneath(int dir_fd, const std::filesystem::path& path, std::uint64_t flags,
                 std::uint64_t mode) {
#ifdef SYS_openat2
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  how.mode = mode;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd = -1;
  do {
    fd = ::syscall(SYS_openat2, dir_fd, path.c_str(), &how, sizeof how);
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  return static_cast<int>(fd);
#else
  (void)dir_fd, (void)path, (void)flags, (void)mode;
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace pavonix::platform
