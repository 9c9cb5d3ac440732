// Server-sent events as the HTML standard defines them, for MCP's Streamable HTTP answers: lines
// end with LF, CRLF or CR; `data:` lines of one event are joined by line feeds; a blank line ends
// the event; comments (`:`), `event:` and `id:` carry nothing MCP needs; `retry:` is kept.
//
// (The chat stream's reader in ai/ takes each `data:` line as a chunk of its own, as chat
// services send them; MCP events may spread one message over several `data:` lines.)
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pavonix::mcp {

class SseReader {
 public:
  // The longest event (or line) held; a longer one makes `feed` fail.
  static constexpr std::size_t kMaxEventBytes = std::size_t{64} << 20;

  // Takes the next bytes and calls `on_event(data)` for each event that ends in them (events
  // without data are skipped). `on_event` returning false stops the reading; so does an event
  // past the limit. Answers whether to go on.
  template <class OnEvent>
  bool feed(std::string_view bytes, OnEvent&& on_event) {
    for (char c : bytes) {
      if (c == '\n' && last_was_cr_) {
        last_was_cr_ = false;
        continue;  // the LF of a CRLF
      }
      last_was_cr_ = c == '\r';
      if (c != '\n' && c != '\r') {
        line_ += c;
        if (line_.size() + data_.size() > kMaxEventBytes) return false;
        continue;
      }
      if (line_.empty()) {
        if (has_data_) {
          if (!data_.empty() && data_.back() == '\n') data_.pop_back();
          const bool go_on = on_event(std::string_view(data_));
          data_.clear();
          has_data_ = false;
          if (!go_on) return false;
        }
        continue;
      }
      take_line();
      line_.clear();
    }
    return true;
  }

  // The reconnection delay the server last asked for, in milliseconds.
  std::optional<long> retry() const { return retry_; }

 private:
  void take_line();

  std::string line_;
  std::string data_;
  bool has_data_ = false;
  bool last_was_cr_ = false;
  std::optional<long> retry_;
};

}  // namespace pavonix::mcp
