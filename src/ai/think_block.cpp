/*
 * Separates a leading "<think>...</think>" block from content, either all at once
 * (`split_think_block`) or piece by piece (ThinkSplitter). The splitter is a state machine.
 * `start` holds white space and a partial opening tag; `inside` passes on reasoning but holds any
 * tail that could begin the closing tag. `after_block` drops white space until answer text
 * appears, and `answer` passes everything through. `held_` carries bytes from one `feed` to the
 * next, and only `finish` releases them at the end.
 */
#include "ai/think_block.hpp"

#include <algorithm>

namespace pavonix::ai {

namespace {

constexpr std::string_view kOpenTag = "<think>";
constexpr std::string_view kCloseTag = "</think>";

bool is_space(char c) {
  // Only these four ASCII characters count as white space.
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

std::string_view trim_start(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  return text;
}

// How many bytes at the end of `text` begin `tag` without completing it.
std::size_t partial_tag_at_end(std::string_view text, std::string_view tag) {
  // `n` stays below the tag's length, because a complete tag would already have been found. For
  // "abc</th" it returns 4.
  for (std::size_t n = std::min(text.size(), tag.size() - 1); n > 0; --n) {
    if (text.substr(text.size() - n) == tag.substr(0, n)) return n;
  }
  return 0;
}

}  // namespace

std::optional<ThinkSplit> split_think_block(std::string_view content) {
  std::string_view rest = trim_start(content);
  if (!rest.starts_with(kOpenTag)) return std::nullopt;
  rest.remove_prefix(kOpenTag.size());
  const auto end = rest.find(kCloseTag);
  // A block with no end is reasoning to the end, with no answer text.
  if (end == std::string_view::npos) return ThinkSplit{std::string(rest), {}};
  return ThinkSplit{std::string(rest.substr(0, end)),
                    std::string(trim_start(rest.substr(end + kCloseTag.size())))};
}

ThinkSplitter::Output ThinkSplitter::feed(std::string_view piece) {
  Output out;
  switch (state_) {
    case State::answer:
      out.text.assign(piece);
      break;
    case State::start: {
      held_.append(piece);
      const std::string_view rest = trim_start(held_);
      // Still only white space, or the start of the tag: the next piece decides.
      if (rest.size() < kOpenTag.size() && kOpenTag.starts_with(rest)) break;
      if (!rest.starts_with(kOpenTag)) {
        state_ = State::answer;
        out.text = std::move(held_);
        held_.clear();
        break;
      }
      // `held_.size() - rest.size()` is the length of the leading white space, so this erases both
      // that white space and the tag.
      held_.erase(0, held_.size() - rest.size() + kOpenTag.size());
      state_ = State::inside;
      take_inside(out);
      break;
    }
    case State::inside:
      held_.append(piece);
      take_inside(out);
      break;
    case State::after_block:
      take_after_block(piece, out);
      break;
  }
  return out;
}

ThinkSplitter::Output ThinkSplitter::feed(std::string&& piece) {
  Output out;
  if (state_ == State::answer) {
    out.text = std::move(piece);
    return out;
  }
  // Within the block, a piece without a '<' can neither end it nor begin its end.
  if (state_ == State::inside && held_.empty() && piece.find('<') == std::string::npos) {
    out.reasoning = std::move(piece);
    return out;
  }
  return feed(std::string_view(piece));
}

void ThinkSplitter::take_inside(Output& out) {
  const auto end = held_.find(kCloseTag);
  if (end == std::string::npos) {
    const std::size_t keep = partial_tag_at_end(held_, kCloseTag);
    // Everything except the tail that might begin the closing tag goes out as reasoning.
    out.reasoning.append(held_, 0, held_.size() - keep);
    held_.erase(0, held_.size() - keep);
    return;
  }
  out.reasoning.append(held_, 0, end);
  // This is a copy, because `held_` is cleared before the text after the tag is used.
  const std::string after = held_.substr(end + kCloseTag.size());
  held_.clear();
  state_ = State::after_block;
  take_after_block(after, out);
}

void ThinkSplitter::take_after_block(std::string_view piece, Output& out) {
  const std::string_view rest = trim_start(piece);
  // A piece that is only white space is dropped, and the state stays after_block.
  if (rest.empty()) return;
  state_ = State::answer;
  out.text.append(rest);
}

ThinkSplitter::Output ThinkSplitter::finish() {
  Output out;
  if (state_ == State::inside) out.reasoning = std::move(held_);
  // In start, `held_` holds only white space or a partial opening tag, which turns out to be
  // answer text. In after_block nothing is held.
  if (state_ == State::start) out.text = std::move(held_);
  held_.clear();
  state_ = State::answer;
  return out;
}

}  // namespace pavonix::ai
