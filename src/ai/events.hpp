// The events of a chat turn and the channel that carries them to the interface.
//
// An event travels as one compact JSON object: "event" holds the tag, then "data" holds the
// variant's fields in their declared order ({"event":"token","data":{"text":"Hi"}}); "done"
// and "cancelled" have no data and are exactly {"event":"done"} and {"event":"cancelled"}.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "records/approval.hpp"
#include "records/chat.hpp"

namespace pavonix::ai {

namespace event {

// The next piece of the answer text; may be empty.
struct Token {
  static constexpr std::string_view tag = "token";
  std::string text;
  bool operator==(const Token&) const = default;
};

// The next piece of the model's reasoning (its "thinking"), shown apart from the answer.
struct Reasoning {
  static constexpr std::string_view tag = "reasoning";
  std::string text;
  bool operator==(const Reasoning&) const = default;
};

// What one request to the model cost, as the service counted it; sent when an answer has
// ended and the service reported it. Written as "promptTokens", "completionTokens",
// "totalTokens".
struct Usage {
  static constexpr std::string_view tag = "usage";
  records::TokenUsage usage;
  bool operator==(const Usage&) const = default;
};

// The model names a tool it calls; `id` is the call's id as known at that moment.
struct ToolCallStart {
  static constexpr std::string_view tag = "toolCallStart";
  std::string id;
  std::string name;
  bool operator==(const ToolCallStart&) const = default;
};

// The next piece of a call's arguments text.
struct ToolCallArg {
  static constexpr std::string_view tag = "toolCallArg";
  std::string id;
  std::string chunk;
  bool operator==(const ToolCallArg&) const = default;
};

// The answer has ended and this call is fully assembled.
struct ToolCallComplete {
  static constexpr std::string_view tag = "toolCallComplete";
  std::string id;
  bool operator==(const ToolCallComplete&) const = default;
};

// The result text of the executed call with that id.
struct ToolResult {
  static constexpr std::string_view tag = "toolResult";
  std::string id;
  std::string result;
  bool operator==(const ToolResult&) const = default;
};

// The skills used for this message, in the router's order; "NEW:" marks one just created.
struct SkillsMatched {
  static constexpr std::string_view tag = "skillsMatched";
  std::vector<std::string> skills;
  bool operator==(const SkillsMatched&) const = default;
};

// A skill with this name has been saved.
struct SkillCreated {
  static constexpr std::string_view tag = "skillCreated";
  std::string name;
  bool operator==(const SkillCreated&) const = default;
};

// The turn is over; always the last event of a turn.
struct Done {
  static constexpr std::string_view tag = "done";
  bool operator==(const Done&) const = default;
};

// The turn, or a step of it, failed; the text is shown to the user.
struct Error {
  static constexpr std::string_view tag = "error";
  std::string message;
  bool operator==(const Error&) const = default;
};

// Something the user should know about the turn, which goes on: for example that the tools of
// the conversation's MCP servers are not offered, and why.
struct Notice {
  static constexpr std::string_view tag = "notice";
  std::string message;
  bool operator==(const Notice&) const = default;
};

// The user stopped the turn; "done" follows (and no "error").
struct Cancelled {
  static constexpr std::string_view tag = "cancelled";
  bool operator==(const Cancelled&) const = default;
};

// A tool call waits for the user's answer (tool_approve) before it runs. The data carries
// "approvalId", "id", "name", "skill" (null when none), "toolType", "arguments" (the object
// itself, not its text), "target", "local" and, for an MCP tool, "mcp": {"server", "tool"}.
struct ToolApprovalRequest {
  static constexpr std::string_view tag = "toolApprovalRequest";
  records::ToolApprovalRequest request;
  bool operator==(const ToolApprovalRequest& other) const {
    return request.approval_id == other.request.approval_id;
  }
};

}  // namespace event

using StreamEvent =
    std::variant<event::Token, event::Reasoning, event::Usage, event::ToolCallStart,
                 event::ToolCallArg, event::ToolCallComplete, event::ToolResult,
                 event::SkillsMatched, event::SkillCreated, event::Done, event::Error,
                 event::Cancelled, event::ToolApprovalRequest, event::Notice>;

// The tag of an event as it appears under "event".
std::string_view tag_of(const StreamEvent& event);

// The compact JSON text of an event. Text is written as UTF-8; bytes that are not valid UTF-8
// become U+FFFD, so writing never fails.
std::string to_json_text(const StreamEvent& event);
// The same text appended to `out`, so a sender can reuse one buffer.
void append_json_text(std::string& out, const StreamEvent& event);

// Appends `text` as a JSON string literal, quotes included, escaped exactly as nlohmann's
// compact dump does (with invalid UTF-8 replaced).
void append_json_string(std::string& out, std::string_view text);

// The sending end of one turn's event channel.
class EventChannel {
 public:
  virtual ~EventChannel() = default;
  // Hands the event on; false when it could not be delivered (for example because the window
  // that asked has gone away).
  virtual bool send(const StreamEvent& event) = 0;

  // The events one thread sends from its begin_batch() to its flush() came from one piece of a
  // streamed answer. A channel may hold them and hand them on together at flush(), which costs
  // one write instead of one per event; events sent outside a batch go on at once. A channel
  // that delivers each event as it comes ignores both.
  virtual void begin_batch() {}
  virtual void flush() {}
};

// Makes the events sent while it lives one batch of `channel`, flushed when it ends. Like
// send_event, it never lets the channel's failure reach the sender.
class EventBatch {
 public:
  explicit EventBatch(EventChannel& channel) noexcept;
  ~EventBatch();
  EventBatch(const EventBatch&) = delete;
  EventBatch& operator=(const EventBatch&) = delete;

 private:
  EventChannel& channel_;
};

// Sends an event and carries on whatever happens: an event that cannot be delivered (or whose
// channel throws) is dropped without a message, and the turn goes on.
void send_event(EventChannel& channel, const StreamEvent& event) noexcept;

}  // namespace pavonix::ai
