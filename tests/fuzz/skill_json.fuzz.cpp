// Finding the skill definition in a teach-mode answer. The finder is checked against a model
// that walks the answer's fences one by one: a block opens at a "```json" (looked for from
// where the last block closed) and closes at the first "```" after it; the first block whose
// trimmed content is a JSON object with "name", "tools" and a system prompt wins. What is found
// then goes to the skill reader, as the learner does next.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "platform/json_reader.hpp"
#include "platform/text.hpp"
#include "skills/learner.hpp"
#include "storage/skill_json.hpp"

namespace {

using namespace pavonix;

bool defines_skill(std::string_view candidate) {
  const auto document = platform::JsonDocument::parse(candidate);
  if (!document || !document->value().is_object()) return false;
  const auto& json = document->value();
  return json.contains("name") && json.contains("tools") &&
         (json.contains("system_prompt") || json.contains("systemPrompt"));
}

std::optional<std::string> model(std::string_view text) {
  // Every place a fence starts, overlapping ones included ("````" holds two).
  std::vector<std::size_t> fences;
  for (std::size_t i = 0; i + 3 <= text.size(); ++i) {
    if (text.substr(i, 3) == "```") fences.push_back(i);
  }
  std::size_t from = 0;
  std::optional<std::size_t> open;  // where the open block's content starts
  for (std::size_t fence : fences) {
    if (fence < from) continue;
    if (!open) {
      if (text.substr(fence, 7) == "```json") {
        open = fence + 7;
        from = *open;
      }
      continue;
    }
    const auto content = platform::trim_whitespace(text.substr(*open, fence - *open));
    if (defines_skill(content)) return std::string(content);
    open.reset();
    from = fence + 3;
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const auto found = skills::extract_skill_json(text);
  const auto expected = model(text);
  FUZZ_CHECK(found == expected,
             "found: " + (found ? fuzz::printable(*found) : "nothing") +
                 "\nexpected: " + (expected ? fuzz::printable(*expected) : "nothing"));
  if (found) {
    FUZZ_CHECK(platform::trim_whitespace(*found) == *found, "the definition is not trimmed");
    FUZZ_CHECK(found->find("```") == std::string::npos, "the definition holds a fence");
    (void)platform::read_json(*found, storage::read_create_skill_input);
  }
  return 0;
}
