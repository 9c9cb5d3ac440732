// Reasoning that arrives inside the answer text. Several local servers put a model's thinking
// at the very start of the content, as "<think>...</think>", instead of in a member of its own.
// Such a block (white space before it allowed) is reasoning; the white space after its end is
// dropped, and the rest is the answer. "<think>" anywhere else is ordinary text. A block that
// never ends (the answer was cut off while the model thought) is reasoning to the end.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pavonix::ai {

struct ThinkSplit {
  std::string reasoning;
  std::string text;
};

// The reasoning and the answer of a complete content; nullopt when it does not start with a
// think block.
std::optional<ThinkSplit> split_think_block(std::string_view content);

// The same for content that arrives in pieces. Each piece goes through `feed`, which hands
// on what is known to be answer or reasoning so far; the few bytes that could still turn out
// to be a tag wait for the next piece (or `finish`). Tags cut between pieces are found; cuts
// never fall inside a character, as only ASCII tag bytes are ever held back.
class ThinkSplitter {
 public:
  struct Output {
    std::string reasoning;
    std::string text;
  };

  // True once the content is known not to start with a think block, or the block has ended and
  // the answer has begun: from then on every piece is answer text, unchanged.
  bool passes_through() const { return state_ == State::answer; }

  // The reasoning and answer that `piece` completes.
  Output feed(std::string_view piece);
  // The same, taking over the piece's storage where it goes on whole (most pieces do).
  Output feed(std::string&& piece);
  // The end of the content: what was held back.
  Output finish();

 private:
  enum class State {
    start,        // nothing but white space yet: a block may still begin
    inside,       // within the block
    after_block,  // after the block, dropping white space
    answer,
  };

  void take_inside(Output& out);
  void take_after_block(std::string_view piece, Output& out);

  State state_ = State::start;
  std::string held_;
};

}  // namespace pavonix::ai
