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
//   - content pieces become "token" events and join the answer text; tool-call pieces are
//     assembled by index ("toolCallStart" when a name comes, "toolCallArg" for each arguments
//     piece).
// Text after the last line feed is never a line and is dropped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "ai/client.hpp"
#include "ai/events.hpp"
#include "platform/utf8.hpp"

namespace pavonix::ai {

class StreamDecoder {
 public:
  explicit StreamDecoder(EventChannel& channel) : channel_(channel) {}

  // Takes the next piece of the body; the events it produces are one batch of the channel.
  // False once the answer has ended with "[DONE]": the rest of the body is not wanted.
  bool feed(std::string_view bytes);

  // The answer has ended: sends one "toolCallComplete" per tool call, in order, and hands over
  // the text and the calls.
  StreamResult finish();

 private:
  void handle_line(std::string_view line);
  void apply(StreamChunk& chunk);
  void apply_tool_call(StreamToolCall& piece);

  EventChannel& channel_;
  platform::Utf8StreamDecoder utf8_;
  std::string buffer_;  // decoded text not yet cut into lines
  StreamChunk chunk_;   // reused for every line, to keep its storage
  StreamResult result_;
  bool done_ = false;
};

}  // namespace pavonix::ai
