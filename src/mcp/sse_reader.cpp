/*
 * Handles one finished, non-empty line for SseReader: comments are dropped, each `data` value
 * joins the pending event followed by a line feed, and an all-digit `retry` value is kept.
 */
#include "mcp/sse_reader.hpp"

#include <algorithm>
#include <cstdlib>

namespace pavonix::mcp {

void SseReader::take_line() {
  if (line_.front() == ':') return;  // a comment, often a keep-alive
  const std::size_t colon = line_.find(':');
  std::string_view field(line_);
  std::string_view value;
  if (colon != std::string::npos) {
    field = std::string_view(line_).substr(0, colon);
    value = std::string_view(line_).substr(colon + 1);
    // Only one space after the colon is removed, so "data:  x" keeps " x".
    if (value.starts_with(' ')) value.remove_prefix(1);
  }
  if (field == "data") {
    data_.append(value);
    data_ += '\n';
    has_data_ = true;
  } else if (field == "retry" && !value.empty() &&
             std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; })) {
    retry_ = std::strtol(std::string(value).c_str(), nullptr, 10);
  }
}

}  // namespace pavonix::mcp
