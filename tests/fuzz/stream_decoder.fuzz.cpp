// The stream decoder fed one body three ways: whole, in the pieces the input describes (see
// fuzz::cut_into_pieces) and byte by byte. All three must send the same events and assemble
// the same answer, and that answer must equal the one a plain model of the decoder's rules
// gives: decode the whole body, cut it at line feeds, read each data line with the
// document-based reader.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "ai/chunk_reader.hpp"
#include "ai/stream_decoder.hpp"
#include "fuzz_check.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"

namespace {

using namespace pavonix;

// Records every event in send order and accepts each one, so the decoder never sees a refusal and
// the three decodes can differ only in how the body was split.
class RecordingChannel : public ai::EventChannel {
 public:
  bool send(const ai::StreamEvent& event) override {
    events.push_back(event);
    return true;
  }
  std::vector<ai::StreamEvent> events;
};

// Everything a decode yields; the defaulted comparison checks events, result and error member by
// member, so a single extra, missing or reordered event fails a check.
struct Outcome {
  std::vector<ai::StreamEvent> events;
  ai::StreamResult result;
  std::optional<std::string> error;
  bool operator==(const Outcome&) const = default;
};

// Feeds the pieces in order to a fresh decoder and stops at the first piece it declines; events
// are moved out only after finish(), so anything finish sends is counted too.
template <class Pieces>
Outcome decode(const Pieces& pieces) {
  RecordingChannel channel;
  ai::StreamDecoder decoder(channel);
  for (std::string_view piece : pieces) {
    if (!decoder.feed(piece)) break;
  }
  Outcome out;
  out.result = decoder.finish();
  out.events = std::move(channel.events);
  // Read after finish() so that an error seen in any piece shows up here.
  out.error = decoder.service_error();
  // How long reasoning took depends on the clock, not on the input: only its presence counts.
  if (out.result.details.reasoning_ms) out.result.details.reasoning_ms = 0;
  return out;
}

// The decoder's rules written plainly, with the document-based reader only and linear
// searches.
class Model {
 public:
  // Decodes the whole body before splitting it, so a character cut across pieces never reaches the
  // model; text after the last line feed is never read, and the loop stops at the first chunk that
  // carries an error.
  Outcome decode(std::string_view body) {
    const std::string text = platform::decode_utf8_lossy(body);
    std::string_view rest = text;
    for (auto end = rest.find('\n'); end != std::string_view::npos && !out_.error;
         end = rest.find('\n')) {
      const std::string_view line = platform::trim_whitespace(rest.substr(0, end));
      rest.remove_prefix(end + 1);
      // Lines are trimmed first, so indented "data:" lines count; every other line, such as
      // "event: x", is skipped.
      if (!line.starts_with("data:")) continue;
      std::string_view payload = line.substr(5);
      // At most one space is dropped: "data:{}" and "data: {}" give the same payload.
      if (payload.starts_with(' ')) payload.remove_prefix(1);
      // Everything after "[DONE]" is ignored, even further data lines.
      if (payload == "[DONE]") break;
      // A payload the reader refuses is skipped without a trace.
      if (auto chunk = ai::read_stream_chunk_by_document(payload)) apply(*chunk);
    }
    send_pieces(think_.finish());
    // Indexed calls sort by their index and the others by arrival; a stable sort keeps arrival
    // order on ties.
    std::stable_sort(calls_.begin(), calls_.end(),
                     [](const Call& a, const Call& b) { return a.position < b.position; });
    for (const auto& call : calls_) {
      // A call that never got a name gives neither a result entry nor a completion event.
      if (call.call.function.name.empty()) continue;
      out_.result.tool_calls.push_back(call.call);
      out_.events.push_back(ai::event::ToolCallComplete{call.call.id});
    }
    // Only the last usage any chunk carried is reported, once, after every completed call.
    if (usage_) out_.events.push_back(ai::event::Usage{*usage_});
    auto& details = out_.result.details;
    if (!reasoning_.empty()) {
      details.reasoning = reasoning_;
      details.reasoning_ms = 0;
    }
    details.usage = usage_;
    return std::move(out_);
  }

 private:
  struct Call {
    std::optional<std::uint64_t> index;
    std::uint64_t position;
    records::ToolCall call;
  };

  // A chunk with an error contributes nothing else, not even its usage.
  void apply(const ai::StreamChunk& chunk) {
    if (chunk.error) {
      out_.error = ai::error_text(*chunk.error);
      return;
    }
    if (chunk.usage) usage_ = chunk.usage;
    for (const auto& choice : chunk.choices) {
      const auto& delta = choice.delta;
      // A non-empty reasoning_content wins; e.g. reasoning_content "" with reasoning "x" yields
      // "x".
      const auto& reasoning = delta.reasoning_content && !delta.reasoning_content->empty()
                                  ? delta.reasoning_content
                                  : delta.reasoning;
      if (reasoning && !reasoning->empty()) send_pieces({*reasoning, ""});
      // An empty content still yields one empty Token event; non-empty content goes through the
      // think splitter.
      if (delta.content && delta.content->empty()) {
        out_.events.push_back(ai::event::Token{});
      } else if (delta.content) {
        // The think block's own rules are checked against a whole content elsewhere.
        send_pieces(think_.feed(*delta.content));
      }
      if (!choice.delta.tool_calls) continue;
      for (const auto& piece : *choice.delta.tool_calls) apply(piece);
    }
  }

  void send_pieces(const ai::ThinkSplitter::Output& out) {
    if (!out.reasoning.empty()) {
      reasoning_ += out.reasoning;
      out_.events.push_back(ai::event::Reasoning{out.reasoning});
    }
    if (!out.text.empty()) {
      out_.result.text += out.text;
      out_.events.push_back(ai::event::Token{out.text});
    }
  }

  // Searches newest first, by index when the piece has one and by id otherwise, so a repeated id
  // joins the latest call with that id.
  Call* find(const ai::StreamToolCall& piece) {
    for (auto call = calls_.rbegin(); call != calls_.rend(); ++call) {
      if (piece.index ? call->index == piece.index : call->call.id == *piece.id) return &*call;
    }
    return nullptr;
  }

  void apply(const ai::StreamToolCall& piece) {
    if (piece.index && *piece.index >= ai::kMaxToolCalls) return;
    // A piece with neither an index nor a non-empty id always starts a new call.
    Call* found = piece.index || (piece.id && !piece.id->empty()) ? find(piece) : nullptr;
    if (!found) {
      if (calls_.size() >= ai::kMaxToolCalls) return;
      // The next unindexed call goes after every position used so far: indexes 0 and 5, then an
      // unindexed piece, gives position 6.
      const std::uint64_t position = piece.index.value_or(next_position_);
      next_position_ = std::max(next_position_, position + 1);
      found = &calls_.emplace_back(Call{piece.index, position, {}});
    }
    records::ToolCall& call = found->call;
    if (piece.id) call.id = *piece.id;
    if (!piece.function) return;
    const auto& name = piece.function->name;
    // A ToolCallStart is sent for the first name and again for each change of name; empty names
    // are ignored.
    if (name && !name->empty() && *name != call.function.name) {
      const bool first_name = call.function.name.empty();
      call.function.name = *name;
      out_.events.push_back(ai::event::ToolCallStart{call.id, *name});
      // Arguments that came before the name are sent as one ToolCallArg once the first name
      // arrives.
      if (first_name && !call.function.arguments.empty()) {
        out_.events.push_back(ai::event::ToolCallArg{call.id, call.function.arguments});
      }
    }
    if (const auto& arguments = piece.function->arguments) {
      call.function.arguments += *arguments;
      if (!call.function.name.empty()) {
        out_.events.push_back(ai::event::ToolCallArg{call.id, *arguments});
      }
    }
  }

  // None of this state is reset, so each Model decodes one body only.
  Outcome out_;
  ai::ThinkSplitter think_;
  std::string reasoning_;
  std::optional<records::TokenUsage> usage_;
  std::vector<Call> calls_;
  std::uint64_t next_position_ = 0;
};

std::string describe(const Outcome& outcome) {
  std::string out = "text: " + fuzz::printable(outcome.result.text) +
                    "\nerror: " + fuzz::printable(outcome.error.value_or("-")) + "\nevents:";
  for (const auto& event : outcome.events) out += "\n  " + fuzz::printable(ai::to_json_text(event));
  return out;
}

}  // namespace

// The decoder warns of every nameless call it drops; a fuzzer makes thousands a second.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Logging stays off for the whole fuzzing run, not just one input.
  spdlog::set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto cut = fuzz::cut_into_pieces(fuzz::as_text(data, size));

  const Outcome whole = decode(std::vector<std::string_view>{cut.body});
  const Outcome in_pieces = decode(cut.pieces);
  FUZZ_CHECK(in_pieces == whole,
             "in pieces:\n" + describe(in_pieces) + "\nwhole:\n" + describe(whole));
  std::vector<std::string_view> bytes;
  // One-byte pieces split every multibyte character and every line across feeds.
  for (std::size_t i = 0; i < cut.body.size(); ++i) bytes.push_back(cut.body.substr(i, 1));
  const Outcome byte_by_byte = decode(bytes);
  FUZZ_CHECK(byte_by_byte == whole,
             "byte by byte:\n" + describe(byte_by_byte) + "\nwhole:\n" + describe(whole));

  // Only the whole-body decode is compared with the model; the other two already equal it.
  const Outcome model = Model().decode(cut.body);
  FUZZ_CHECK(whole == model, "decoder:\n" + describe(whole) + "\nmodel:\n" + describe(model));
  return 0;
}
