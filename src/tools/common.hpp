// What the four operations share: argument lookup, time limits, the bound on collected bytes
// and the system's error texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json_reader.hpp"

namespace pavonix::tools {

// Files, command output and response bodies are held whole in memory; past this they are
// refused, so one tool call cannot exhaust the process's memory.
inline constexpr std::size_t kMaxCollectedBytes = std::size_t{64} << 20;
inline constexpr std::string_view kMaxCollectedText = "64 MiB";

// The member `name` when the arguments are an object holding it as a string; nullptr when the
// arguments are no object, lack the member or hold anything else under it.
const std::string* string_argument(const platform::Json& arguments, std::string_view name);

// The time limit a call asks for in its "timeout" member, in whole seconds: only a number
// written as a whole number of zero or more, without sign, fraction or exponent, counts;
// anything else (absent, negative, fractional, text, null) gives `fallback`. Limits past
// `longest` become `longest`.
std::uint64_t timeout_seconds(const platform::Json& arguments, std::uint64_t fallback,
                              std::uint64_t longest);

// The operating system's description of an errno value ("No such file or directory").
std::string system_error_text(int error_number);

// Paths and commands go to the system as C strings, which would silently end at a NUL byte.
inline bool has_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

}  // namespace pavonix::tools
