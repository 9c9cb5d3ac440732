// Landlock, the kernel's sandbox for unprivileged processes: here only its scoping, which keeps a
// process from connecting to abstract Unix sockets (names without a file, such as a D-Bus session
// bus started by dbus-launch) that were created outside its domain.
#pragma once

#include "platform/result.hpp"

namespace pavonix::platform {

// Whether the kernel can scope abstract Unix sockets (Landlock ABI 6, Linux 6.12, and later;
// false where Landlock is missing or turned off).
bool can_scope_abstract_sockets();

// Puts the calling thread, and every process it starts from now on, in a Landlock domain of
// its own that cannot connect to abstract Unix sockets made outside it; sets no_new_privs on
// the thread, as Landlock demands. Lasts for the thread's life: call it only on a thread made
// for the purpose. Fails with the system's reason (ErrorKind::unavailable where the kernel
// cannot do it).
Result<void> scope_abstract_sockets_of_this_thread();

}  // namespace pavonix::platform
