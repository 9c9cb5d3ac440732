/*
 * Turns the bytes of a streamed answer into events on the channel and into an assembled
 * StreamResult. `feed` appends decoded UTF-8 to `buffer_`, cuts out complete lines and passes each
 * one to `handle_line`. That reads "data:" payloads into the reused `chunk_` and hands them to
 * `apply`, which routes reasoning, content (through the ThinkSplitter) and tool-call pieces to the
 * send and assemble helpers. `done_` is set by "[DONE]", by a service error or by a limit, and
 * every loop checks it again after each step that can set it. `finish` comes last: it releases
 * what the splitter held, orders the calls and returns the text, the calls and the details.
 */
#include "ai/stream_decoder.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "ai/chunk_reader.hpp"
#include "platform/json_reader.hpp"
#include "platform/text.hpp"

namespace pavonix::ai {

namespace {

constexpr std::string_view kDataField = "data:";
constexpr std::string_view kDoneMarker = "[DONE]";

// The first line feed in [p, end), or `end`. Lines are short, so this looks at eight bytes at a
// time instead of paying for a library call per line.
const char* find_line_feed(const char* p, const char* end) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  // Whole eight-byte words are tested here; the last fewer than eight bytes, and the word that
  // holds a hit, are left to the byte loop below.
  while (end - p >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    // XOR with a line feed in every byte makes exactly the line-feed bytes zero.
    const std::uint64_t x = word ^ (kOnes * '\n');
    // This is the usual zero-byte test: it is nonzero exactly when some byte of `x` is zero. For
    // "ab\ncdefg" it breaks, and the byte loop then stops two bytes in.
    if ((x - kOnes) & ~x & kHighs) break;  // some byte of the word is a line feed
    p += 8;
  }
  while (p < end && *p != '\n') ++p;
  return p;
}

}  // namespace

bool StreamDecoder::feed(std::string_view bytes) {
  if (done_) return false;
  // What one piece produces goes on to the channel together.
  const EventBatch batch(channel_);
  // Earlier calls kept only the text after their last line feed, so the search for a line feed can
  // start at the new bytes, while the line itself still starts at 0.
  const std::size_t scanned = buffer_.size();  // the text before holds no line feed
  utf8_.decode(bytes, buffer_);
  std::size_t line_start = 0;
  std::size_t search_from = scanned;
  const char* end = buffer_.data() + buffer_.size();
  while (!done_) {
    const char* found = find_line_feed(buffer_.data() + search_from, end);
    if (found == end) break;
    const auto line_end = static_cast<std::size_t>(found - buffer_.data());
    // Breaking here leaves `line_start` at the overlong line, so the check below fails the answer.
    if (line_end - line_start > kMaxStreamLineBytes) break;
    handle_line(std::string_view(buffer_.data() + line_start, line_end - line_start));
    line_start = search_from = line_end + 1;
  }
  // This also catches a line that is still waiting for its line feed, for example 16 MiB and one
  // byte with no line feed yet.
  if (!done_ && buffer_.size() - line_start > kMaxStreamLineBytes) {
    fail_at_limit("Stream error: a line of the stream is longer than 16 MiB");
  }
  if (done_) {
    buffer_ = std::string();  // nothing more is read: its storage goes now
  } else {
    // Only the unfinished last line is kept for the next piece.
    buffer_.erase(0, line_start);
  }
  return !done_;
}

void StreamDecoder::fail_at_limit(std::string text) {
  limit_error_ = std::move(text);
  done_ = true;
}

bool StreamDecoder::take_answer_bytes(std::size_t bytes) {
  // Written as a subtraction because `answer_bytes_` never passes the limit, so the right side
  // cannot wrap, while `answer_bytes_ + bytes` could overflow.
  if (bytes > kMaxStreamAnswerBytes - answer_bytes_) {
    fail_at_limit("Stream error: the answer is longer than 64 MiB");
    return false;
  }
  answer_bytes_ += bytes;
  return true;
}

void StreamDecoder::handle_line(std::string_view raw) {
  const std::string_view line = platform::trim_whitespace(raw);
  // Trimming first means a CR at the end or a leading space does not stop a "data:" line from
  // being recognized.
  if (!line.starts_with(kDataField)) return;  // also empty lines
  saw_data_ = true;
  std::string_view payload = line.substr(kDataField.size());
  // At most one space is dropped; any further white space is part of the payload.
  if (payload.starts_with(' ')) payload.remove_prefix(1);
  if (payload == kDoneMarker) {
    done_ = true;
    return;
  }
  // A payload that does not read still counts as data, since `saw_data_` was set above.
  if (!read_stream_chunk_into(payload, chunk_)) return;
  if (chunk_.error) {
    service_error_ = error_text(*chunk_.error);
    done_ = true;
    return;
  }
  apply(chunk_);
}

void StreamDecoder::apply(StreamChunk& chunk) {
  // A later usage report replaces an earlier one, so the last one wins.
  if (chunk.usage) usage_ = chunk.usage;
  for (auto& choice : chunk.choices) {
    // Every send helper can hit the answer limit, so `done_` is checked again before each further
    // step.
    if (done_) return;
    auto& delta = choice.delta;
    // Reasoning comes before the answer it leads to, when a piece holds both.
    auto& reasoning = delta.reasoning_content && !delta.reasoning_content->empty()
                          ? delta.reasoning_content
                          : delta.reasoning;
    // `reasoning_content` is used when it is non-empty, else `reasoning`, and neither is used when
    // both are empty.
    if (reasoning && !reasoning->empty()) {
      send_reasoning(std::move(*reasoning));
      if (done_) return;
    }
    if (auto& content = delta.content) apply_content(*content);
    if (done_) return;
    if (auto& pieces = delta.tool_calls) {
      // A tool call ends the reasoning time even when no text came before it.
      answer_begins();
      for (auto& piece : *pieces) {
        if (done_) return;
        apply_tool_call(piece);
      }
    }
  }
}

void StreamDecoder::apply_content(std::string& content) {
  // Once the splitter passes content through, the piece is moved on whole with no copy.
  if (think_.passes_through()) return send_text(std::move(content));
  // An empty piece says nothing of a think block; it goes on as it always did.
  if (content.empty()) return send_event(channel_, event::Token{});
  auto split = think_.feed(std::move(content));
  if (!split.reasoning.empty()) send_reasoning(std::move(split.reasoning));
  // `send_reasoning` may have just failed the answer at its limit, and then the text must not go
  // out.
  if (!split.text.empty() && !done_) send_text(std::move(split.text));
}

void StreamDecoder::send_text(std::string text) {
  // An empty piece does not count as the start of the answer.
  if (!text.empty()) answer_begins();
  // The bytes are counted before they are appended, so `text_` never holds more than the limit
  // allows.
  if (!take_answer_bytes(text.size())) return;
  text_ += text;
  send_event(channel_, event::Token{std::move(text)});
}

void StreamDecoder::send_reasoning(std::string text) {
  if (!take_answer_bytes(text.size())) return;
  // Only the first reasoning piece sets the start time.
  if (!reasoning_began_) reasoning_began_ = std::chrono::steady_clock::now();
  reasoning_ += text;
  send_event(channel_, event::Reasoning{std::move(text)});
}

void StreamDecoder::answer_begins() {
  // Only the first start of the answer is kept as the end time, even if more reasoning arrives
  // later.
  if (reasoning_began_ && !reasoning_ended_) reasoning_ended_ = std::chrono::steady_clock::now();
}

records::AnswerDetails StreamDecoder::details() const {
  records::AnswerDetails details;
  if (!reasoning_.empty()) {
    details.reasoning = reasoning_;
    // While no answer has begun, the reasoning is timed up to now. `reasoning_began_` is always
    // set here, because `reasoning_` only grows in `send_reasoning`.
    const auto ended = reasoning_ended_.value_or(std::chrono::steady_clock::now());
    details.reasoning_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(ended - *reasoning_began_).count();
  }
  details.usage = usage_;
  return details;
}

// The call that `piece` continues, or a new one; null when the piece is skipped. The pieces of
// one call come one after the other, so the search starts at the newest call.
StreamDecoder::PendingCall* StreamDecoder::call_for(const StreamToolCall& piece) {
  if (piece.index) {
    // A piece with an index at or above kMaxToolCalls is dropped, which keeps positions small.
    if (*piece.index >= kMaxToolCalls) return nullptr;
    for (auto pending = calls_.rbegin(); pending != calls_.rend(); ++pending) {
      if (pending->index == piece.index) return &*pending;
    }
  } else if (piece.id && !piece.id->empty()) {
    // A piece without an index is matched by id against every call, including calls that have an
    // index.
    for (auto pending = calls_.rbegin(); pending != calls_.rend(); ++pending) {
      if (pending->call.id == *piece.id) return &*pending;
    }
  }
  if (calls_.size() >= kMaxToolCalls) return nullptr;
  // `next_position_` stays above every index seen so far. After indices 0 and 3, a call without an
  // index gets position 4 and sorts after both.
  const std::uint64_t position = piece.index.value_or(next_position_);
  next_position_ = std::max(next_position_, position + 1);
  return &calls_.emplace_back(PendingCall{piece.index, position, ToolCall{}});
}

void StreamDecoder::apply_tool_call(StreamToolCall& piece) {
  PendingCall* pending = call_for(piece);
  if (!pending) return;
  // The id, name and arguments of every piece count toward the limit, including a name that is
  // sent again.
  const std::size_t piece_bytes =
      (piece.id ? piece.id->size() : 0) +
      (piece.function && piece.function->name ? piece.function->name->size() : 0) +
      (piece.function && piece.function->arguments ? piece.function->arguments->size() : 0);
  if (!take_answer_bytes(piece_bytes)) return;
  ToolCall& call = pending->call;
  if (piece.id) call.id = std::move(*piece.id);
  if (!piece.function) return;
  // An empty name names nothing, and a name the call already has is no news.
  if (auto& name = piece.function->name; name && !name->empty() && *name != call.function.name) {
    const bool first_name = call.function.name.empty();
    call.function.name = std::move(*name);
    send_event(channel_, event::ToolCallStart{call.id, call.function.name});
    // Arguments that came before the first name go out in one piece right after the start event; a
    // call that is renamed gets only the new start event.
    if (first_name && !call.function.arguments.empty()) {
      send_event(channel_, event::ToolCallArg{call.id, call.function.arguments});
    }
  }
  if (auto& arguments = piece.function->arguments) {
    // Arguments are kept even before the call has a name; they are sent out when the name arrives.
    call.function.arguments += *arguments;
    if (!call.function.name.empty()) {
      send_event(channel_, event::ToolCallArg{call.id, std::move(*arguments)});
    }
  }
}

StreamResult StreamDecoder::finish() {
  // The splitter's held-back text is sent before `text_` is moved into the result, so it is
  // included.
  auto held = think_.finish();
  if (!held.reasoning.empty()) send_reasoning(std::move(held.reasoning));
  if (!held.text.empty()) send_text(std::move(held.text));
  // Positions can be equal, for example an unindexed call at 0 and a later piece with index 0. The
  // stable sort keeps such calls in arrival order.
  std::stable_sort(calls_.begin(), calls_.end(), [](const PendingCall& a, const PendingCall& b) {
    return a.position < b.position;
  });
  // The details are taken after the held reasoning has been sent, so they include it.
  StreamResult result{std::move(text_), {}, false, details()};
  result.tool_calls.reserve(calls_.size());
  for (auto& pending : calls_) {
    ToolCall& call = pending.call;
    // A nameless call never had a start or argument event, so it gets no completion event either.
    if (call.function.name.empty()) {
      spdlog::warn(
          "Dropped a tool call without a name from the model's answer (id {}, {} bytes of "
          "arguments)",
          platform::json_string(call.id), call.function.arguments.size());
      continue;
    }
    send_event(channel_, event::ToolCallComplete{call.id});
    result.tool_calls.push_back(std::move(call));
  }
  calls_.clear();
  if (usage_) send_event(channel_, event::Usage{*usage_});
  return result;
}

}  // namespace pavonix::ai
