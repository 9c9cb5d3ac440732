// Opening a file by a name that must not lead out of a folder.
#pragma once

#include <cstdint>
#include <filesystem>

namespace pavonix::platform {

// Opens `path` relative to the folder `dir_fd` without ever leaving it (openat2 with
// RESOLVE_BENEATH): links inside are followed, but an absolute name, and links or `..` that lead
// above the folder, fail with EXDEV; links through /proc's magic ones fail too. The descriptor
// closes on exec. -1 with errno set on failure; ENOSYS where the kernel lacks openat2.
int open_beneath(int dir_fd, const std::filesystem::path& path, std::uint64_t flags,
                 std::uint64_t mode = 0);

}  // namespace pavonix::platform
