// Answers host names for HTTP tool requests as a test says, through the hook that stands in for
// the system resolver; the system's comes back when the override ends.
#pragma once

#include <utility>

#include "tools/http_destination.hpp"

namespace pavonix::test {

class ResolverOverride {
 public:
  explicit ResolverOverride(tools::HostResolver resolver) {
    tools::set_host_resolver(std::move(resolver));
  }
  ~ResolverOverride() { tools::set_host_resolver({}); }
  ResolverOverride(const ResolverOverride&) = delete;
  ResolverOverride& operator=(const ResolverOverride&) = delete;
};

}  // namespace pavonix::test
