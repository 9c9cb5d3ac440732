// From the bytes of a streamed answer to events and the assembled answer.
//
// The body is decoded as one continuous UTF-8 text (a character split between two network
// chunks arrives whole; invalid bytes become U+FFFD), cut into lines at each line feed, and
// each line is handled as soon as its line feed is there:
//   - surrounding white space (a CR included) is dropped, and empty lines are skipped;
//   - only "data:" lines count (the space after the colon is optional, as in every event
//     stream); event names, ids, comments and keep-alives are skipped;
//   - "[DONE]" ends the answer, and nothing after it is read;
//   - any other payload is read as a StreamChunk; one that does not read is skipped;
//   - a chunk with an "error" member ends the answer as a failure with the service's words,
//     and nothing after it is read;
//   - content pieces become "token" events and join the answer text, except a think block at
//     the very start of the content (ai/think_block.hpp), which is reasoning;
//   - reasoning pieces (`reasoning_content`, else `reasoning`) become "reasoning" events and
//     join the answer's reasoning;
//   - the last usage report of the stream is kept, and sent as a "usage" event when the answer
//     has ended;
//   - tool-call pieces are assembled into calls: a piece with an `index` continues the call of
//     that index; one without continues the call with its `id`, else starts a new call. An
//     `id` or a name replaces the call's, arguments are appended. "toolCallStart" goes out when
//     a call gets a (new) name, "toolCallArg" for each arguments piece of a named call
//     (arguments that came before the name follow its "toolCallStart" in one piece).
//   - a line longer than 16 MiB (without its line feed; also one still waiting for it) ends the
//     answer as a failure, and so does an answer whose text and tool calls together pass
//     64 MiB: no service sends such things, and holding them would let a faulty one take all
//     memory.
// Text after the last line feed is never a line and is dropped. When the answer has ended, calls
// go out in index order (a call without an index after the calls that came before it); a call
// that never got a name is dropped with a warning in the log: no tool can run it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/client.hpp"
#include "ai/events.hpp"
#include "ai/think_block.hpp"
#include "platform/utf8.hpp"

namespace pavonix::ai {

// The longest line the decoder holds, and the most answer (text, tool-call names, ids and
// arguments) it assembles.
inline constexpr std::size_t kMaxStreamLineBytes = std::size_t{16} << 20;
inline constexpr std::size_t kMaxStreamAnswerBytes = std::size_t{64} << 20;

class StreamDecoder {
 public:
  explicit StreamDecoder(EventChannel& channel) : channel_(channel) {}

  // Takes the next piece of the body; the events it produces are one batch of the channel.
  // False once the answer has ended with "[DONE]" or with the service's error: the rest of the
  // body is not wanted.
  bool feed(std::string_view bytes);

  // The error that the service reported in the stream, as the user sees it ("API error: ...").
  // The answer then failed: its text and calls are not to be used.
  const std::optional<std::string>& service_error() const { return service_error_; }
  // Why the decoder stopped reading a stream that passed one of its limits ("Stream error: ...").
  // The answer then failed too.
  const std::optional<std::string>& limit_error() const { return limit_error_; }
  // Whether any "data:" line came: a body without one was no event stream at all.
  bool saw_data() const { return saw_data_; }
  // The answer text so far: exactly what went out in "token" events.
  const std::string& text() const { return text_; }
  // The reasoning so far (exactly what went out in "reasoning" events), its time and usage.
  records::AnswerDetails details() const;

  // The answer has ended: sends the text and reasoning that were held back, one
  // "toolCallComplete" per tool call, in order, and "usage" when the service reported it, and
  // hands over the text, the calls and the details.
  StreamResult finish();

 private:
  // A tool call while its pieces arrive.
  struct PendingCall {
    std::optional<std::uint64_t> index;  // as the service numbered it
    std::uint64_t position;              // its place in the answer's list
    ToolCall call;
  };

  void handle_line(std::string_view line);
  void apply(StreamChunk& chunk);
  void apply_content(std::string& content);
  void send_text(std::string text);
  void send_reasoning(std::string text);
  // The answer itself (text or a tool call) has begun: the reasoning before it is over.
  void answer_begins();
  void apply_tool_call(StreamToolCall& piece);
  PendingCall* call_for(const StreamToolCall& piece);
  // Counts `bytes` more of the answer; false (and the answer failed) past the limit.
  bool take_answer_bytes(std::size_t bytes);
  void fail_at_limit(std::string text);

  EventChannel& channel_;
  platform::Utf8StreamDecoder utf8_;
  std::string buffer_;  // decoded text not yet cut into lines
  StreamChunk chunk_;   // reused for every line, to keep its storage
  std::string text_;
  ThinkSplitter think_;
  std::string reasoning_;
  std::optional<std::chrono::steady_clock::time_point> reasoning_began_;
  std::optional<std::chrono::steady_clock::time_point> reasoning_ended_;
  std::optional<records::TokenUsage> usage_;
  std::vector<PendingCall> calls_;  // in order of their first piece
  std::uint64_t next_position_ = 0;
  std::optional<std::string> service_error_;
  std::optional<std::string> limit_error_;
  std::size_t answer_bytes_ = 0;
  bool done_ = false;
  bool saw_data_ = false;
};

}  // namespace pavonix::ai
