// The single-pass chunk reader against the document-based one. Whatever the fast reader
// accepts, the document reader must accept with an equal StreamChunk; a chunk that reads must
// read the same again from its compact written form, and that form, which holds nothing the
// fast reader declines, must take the fast road.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ai/chunk_reader.hpp"
#include "fuzz_check.hpp"
#include "platform/json_reader.hpp"

namespace {

using namespace pavonix;
using platform::Json;

Json written(const ai::StreamChunk& chunk) {
  Json choices = Json::array();
  for (const auto& choice : chunk.choices) {
    Json delta = Json::object();
    if (choice.delta.content) delta["content"] = *choice.delta.content;
    if (choice.delta.tool_calls) {
      Json pieces = Json::array();
      for (const auto& piece : *choice.delta.tool_calls) {
        Json out = Json::object();
        if (piece.index) out["index"] = *piece.index;
        if (piece.id) out["id"] = *piece.id;
        if (piece.function) {
          Json function = Json::object();
          if (piece.function->name) function["name"] = *piece.function->name;
          if (piece.function->arguments) function["arguments"] = *piece.function->arguments;
          out["function"] = std::move(function);
        }
        pieces.push_back(std::move(out));
      }
      delta["tool_calls"] = std::move(pieces);
    }
    if (choice.delta.reasoning_content)
      delta["reasoning_content"] = *choice.delta.reasoning_content;
    if (choice.delta.reasoning) delta["reasoning"] = *choice.delta.reasoning;
    choices.push_back({{"delta", std::move(delta)}});
  }
  Json out = {{"choices", std::move(choices)}};
  if (chunk.usage) {
    out["usage"] = {{"prompt_tokens", chunk.usage->prompt_tokens},
                    {"completion_tokens", chunk.usage->completion_tokens},
                    {"total_tokens", chunk.usage->total_tokens}};
  }
  if (chunk.error) {
    Json error = {{"message", chunk.error->message}};
    if (chunk.error->code) error["code"] = *chunk.error->code;
    if (chunk.error->type) error["type"] = *chunk.error->type;
    out["error"] = std::move(error);
  }
  return out;
}

// A chunk with every member set, so that a reader which leaves old values behind shows it.
ai::StreamChunk full_chunk() {
  ai::StreamChunk chunk;
  chunk.choices.push_back(
      {ai::StreamDelta{"old",
                       std::vector<ai::StreamToolCall>{
                           {7, "old-id", ai::StreamFunctionCall{"old-name", "old-args"}}},
                       "old-reasoning", "old-reasoning"}});
  chunk.usage = records::TokenUsage{1, 2, 3};
  return chunk;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);

  ai::StreamChunk fast;
  const bool accepted = ai::read_stream_chunk_fast(text, fast);
  const auto by_document = ai::read_stream_chunk_by_document(text);
  if (accepted) {
    FUZZ_CHECK(by_document.has_value(), "fast reader accepted what the document reader refuses: " +
                                            by_document.error().message);
    FUZZ_CHECK(fast == *by_document, "the two readers read different chunks");
  }

  // The reader that reuses storage answers what the two readers answer.
  ai::StreamChunk reused = full_chunk();
  const bool read = ai::read_stream_chunk_into(text, reused);
  FUZZ_CHECK(read == by_document.has_value(), "read_stream_chunk_into disagrees on acceptance");
  if (read) FUZZ_CHECK(reused == *by_document, "read_stream_chunk_into read another chunk");
  if (!by_document) return 0;

  const std::string again = platform::to_compact(written(*by_document));
  const auto reread = ai::read_stream_chunk_by_document(again);
  FUZZ_CHECK(reread.has_value(), "the written chunk does not read: " + again);
  FUZZ_CHECK(*reread == *by_document, "the written chunk reads differently: " + again);
  if (by_document->error) return 0;  // the fast reader leaves a service's error to the other
  ai::StreamChunk fast_again;
  FUZZ_CHECK(ai::read_stream_chunk_fast(again, fast_again),
             "the fast reader declines a written chunk: " + fuzz::printable(again));
  FUZZ_CHECK(fast_again == *by_document, "the fast reader reads a written chunk differently");
  return 0;
}
