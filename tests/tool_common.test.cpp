/*
 * Pins how timeout_seconds reads a "timeout" argument for HTTP and shell tools, each with its own
 * default and ceiling; the table gives both outcomes for every input.
 */
#include "tools/common.hpp"

#include <gtest/gtest.h>

#include "tools/http_ops.hpp"
#include "tools/shell_ops.hpp"

namespace pavonix::tools {
namespace {

using platform::Json;

TEST(ToolTimeouts, WholeNumbersCountUpToEachToolsLongestLimit) {
  struct Case {
    Json arguments;
    std::uint64_t http;
    std::uint64_t shell;
  };
  // Defaults are 60 for HTTP and 30 for shell. Whole numbers from 0 pass unchanged up to the
  // ceiling of 600 or 86400, so 601 gives 600 and 601, and the largest 64-bit value gives 600 and
  // 86400. Any other value falls back to the defaults, even 5.0 written as a float.
  const Case cases[] = {
      {Json::object(), 60, 30},
      {Json{{"timeout", 0}}, 0, 0},
      {Json{{"timeout", 1}}, 1, 1},
      {Json{{"timeout", 600}}, 600, 600},
      {Json{{"timeout", 601}}, 600, 601},
      {Json{{"timeout", 9999}}, 600, 9999},
      {Json{{"timeout", 86400}}, 600, 86400},
      {Json{{"timeout", 86401}}, 600, 86400},
      {Json::parse(R"({"timeout":18446744073709551615})"), 600, 86400},
      // anything but a whole number of zero or more is no limit at all
      {Json{{"timeout", "5"}}, 60, 30},
      {Json{{"timeout", 2.5}}, 60, 30},
      {Json{{"timeout", 5.0}}, 60, 30},
      {Json::parse(R"({"timeout":5e0})"), 60, 30},
      {Json{{"timeout", -1}}, 60, 30},
      {Json{{"timeout", nullptr}}, 60, 30},
      {Json{{"timeout", true}}, 60, 30},
      {Json::array({5}), 60, 30},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(timeout_seconds(c.arguments, kHttpDefaultTimeoutSeconds, kHttpLongestTimeoutSeconds),
              c.http)
        << c.arguments.dump();
    EXPECT_EQ(
        timeout_seconds(c.arguments, kShellDefaultTimeoutSeconds, kShellLongestTimeoutSeconds),
        c.shell)
        << c.arguments.dump();
  }
}

}  // namespace
}  // namespace pavonix::tools
