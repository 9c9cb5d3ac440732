/*
 * Builds streamed chat-completion answers for the fake model service. `content_chunk` makes one
 * text delta event. `streamed_tool_calls` sends an optional text chunk, then one chunk per call,
 * and `sse` ends the stream with the done event.
 */
#include "support/scripted_answers.hpp"

namespace pavonix::test {

using platform::Json;

std::string content_chunk(const std::string& text) {
  // `content_chunk("Hi")` gives {"choices":[{"delta":{"content":"Hi"}}]}.
  return Json{{"choices", {{{"delta", {{"content", text}}}}}}}.dump();
}

ScriptedResponse streamed_text(const std::string& text) {
  return ScriptedResponse::sse({content_chunk(text)});
}

ScriptedResponse streamed_tool_calls(const std::vector<ScriptedCall>& calls,
                                     const std::string& text) {
  std::vector<std::string> chunks;
  if (!text.empty()) chunks.push_back(content_chunk(text));
  // Each call's index is its position in `calls`, 0 for the first.
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const Json call = {
        {"index", i},
        {"id", calls[i].id},
        {"type", "function"},
        {"function", {{"name", calls[i].name}, {"arguments", calls[i].arguments.dump()}}}};
    chunks.push_back(Json{{"choices", {{{"delta", {{"tool_calls", {call}}}}}}}}.dump());
  }
  return ScriptedResponse::sse(chunks);
}

}  // namespace pavonix::test
