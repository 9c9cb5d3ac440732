/*
 * Asks the kernel for its Landlock ABI version and, when it is 6 or higher, builds a ruleset that
 * handles no file or network access but scopes abstract Unix sockets. It then sets no_new_privs
 * and restricts the calling thread to that ruleset. Where the system headers lack the syscall
 * numbers, both functions report Landlock as absent.
 */
#include "platform/landlock.hpp"

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "platform/file_descriptor.hpp"

namespace pavonix::platform {

namespace {

// The kernel's struct landlock_ruleset_attr as of ABI 6; older system headers lack its later
// members.
struct RulesetAttributes {
  std::uint64_t handled_access_fs = 0;
  std::uint64_t handled_access_net = 0;
  std::uint64_t scoped = 0;
};

constexpr std::uint64_t kScopeAbstractUnixSocket = 1;
constexpr std::uint32_t kCreateRulesetVersion = 1;
constexpr long kAbiWithScopes = 6;

// With null attributes, size 0 and the version flag, the call returns the highest supported ABI
// number. Where Landlock is missing or disabled it returns -1, which compares below 6.
long landlock_abi() {
#ifdef SYS_landlock_create_ruleset
  return ::syscall(SYS_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion);
#else
  return -1;
#endif
}

std::string system_text(int error_number) {
  return std::system_category().message(error_number);
}

}  // namespace

bool can_scope_abstract_sockets() {
  return landlock_abi() >= kAbiWithScopes;
}

Result<void> scope_abstract_sockets_of_this_thread() {
#if defined(SYS_landlock_create_ruleset) && defined(SYS_landlock_restrict_self)
  if (!can_scope_abstract_sockets()) {
    return fail("this kernel cannot scope abstract sockets with Landlock", ErrorKind::unavailable);
  }
  // The file and network masks stay 0, so the domain restricts only the socket scope.
  RulesetAttributes attributes;
  attributes.scoped = kScopeAbstractUnixSocket;
  FileDescriptor ruleset(
      static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0)));
  // FileDescriptor closes the ruleset on every return, including after restrict_self has used it.
  if (!ruleset.valid()) return fail("Landlock: " + system_text(errno));
  // This must come before restrict_self, which the kernel refuses with EPERM without no_new_privs
  // or CAP_SYS_ADMIN.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return fail("Landlock: " + system_text(errno));
  if (::syscall(SYS_landlock_restrict_self, ruleset.get(), 0) != 0) {
    return fail("Landlock: " + system_text(errno));
  }
  return {};
#else
  return fail("this system has no Landlock", ErrorKind::unavailable);
#endif
}

}  // namespace pavonix::platform
