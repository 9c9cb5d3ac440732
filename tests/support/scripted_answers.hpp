// Answers of the fake model service, as a chat-completions service streams them: text, and
// tool calls.
#pragma once

#include <string>
#include <vector>

#include "platform/json_reader.hpp"
#include "support/fake_model_service.hpp"

namespace pavonix::test {

// One streamed chunk whose delta is `text`.
std::string content_chunk(const std::string& text);

// A streamed answer of `text` in one chunk.
ScriptedResponse streamed_text(const std::string& text);

struct ScriptedCall {
  std::string id;
  std::string name;
  platform::Json arguments;
};

// A streamed answer that calls `calls` in order (one chunk each), after `text` when there is any.
ScriptedResponse streamed_tool_calls(const std::vector<ScriptedCall>& calls,
                                     const std::string& text = "");

}  // namespace pavonix::test
