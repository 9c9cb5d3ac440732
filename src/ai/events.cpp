// Events are written straight into a string: a turn can send hundreds of thousands of token
// events a second, and building a JSON value for each would cost more than the text itself.
#include "ai/events.hpp"

#include <fmt/format.h>

#include "platform/utf8.hpp"

#include <cstddef>
#include <type_traits>

namespace pavonix::ai {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

void append_control_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '\b':
      out += "\\b";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\r':
      out += "\\r";
      return;
    default: {
      constexpr char kHex[] = "0123456789abcdef";
      const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(escaped, sizeof escaped);
    }
  }
}

void append_field(std::string& out, std::string_view name, std::string_view value) {
  out += '"';
  out += name;
  out += "\":";
  append_json_string(out, value);
}

void append_field(std::string& out, std::string_view name, const std::vector<std::string>& list) {
  out += '"';
  out += name;
  out += "\":[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    append_json_string(out, list[i]);
  }
  out += ']';
}

void append_optional_field(std::string& out, std::string_view name,
                           const std::optional<std::string>& value) {
  if (value) return append_field(out, name, std::string_view(*value));
  out += '"';
  out += name;
  out += "\":null";
}

// `json` is already compact JSON text, written as it is.
void append_raw_field(std::string& out, std::string_view name, std::string_view json) {
  out += '"';
  out += name;
  out += "\":";
  out += json;
}

void append_request(std::string& out, const records::ToolApprovalRequest& request) {
  append_field(out, "approvalId", request.approval_id);
  out += ',';
  append_field(out, "id", request.call_id);
  out += ',';
  append_field(out, "name", request.name);
  out += ',';
  append_optional_field(out, "skill", request.skill);
  out += ',';
  append_field(out, "toolType", request.tool_type);
  out += ',';
  append_raw_field(out, "arguments", request.arguments.empty() ? "{}" : request.arguments);
  out += ',';
  append_field(out, "target", request.target);
  out += request.local ? ",\"local\":true" : ",\"local\":false";
  if (request.mcp) {
    out += ",\"mcp\":{";
    append_field(out, "server", request.mcp->server);
    out += ',';
    append_field(out, "tool", request.mcp->tool);
    out += '}';
  }
}

// Writes the members of "data" in the variant's field order.
template <class Event>
void append_data(std::string& out, const Event& e) {
  using T = std::decay_t<Event>;
  if constexpr (std::is_same_v<T, event::Token> || std::is_same_v<T, event::Reasoning>) {
    append_field(out, "text", e.text);
  } else if constexpr (std::is_same_v<T, event::Usage>) {
    out += fmt::format(R"("promptTokens":{},"completionTokens":{},"totalTokens":{})",
                       e.usage.prompt_tokens, e.usage.completion_tokens, e.usage.total_tokens);
  } else if constexpr (std::is_same_v<T, event::ToolCallStart>) {
    append_field(out, "id", e.id);
    out += ',';
    append_field(out, "name", e.name);
  } else if constexpr (std::is_same_v<T, event::ToolCallArg>) {
    append_field(out, "id", e.id);
    out += ',';
    append_field(out, "chunk", e.chunk);
  } else if constexpr (std::is_same_v<T, event::ToolCallComplete>) {
    append_field(out, "id", e.id);
  } else if constexpr (std::is_same_v<T, event::ToolResult>) {
    append_field(out, "id", e.id);
    out += ',';
    append_field(out, "result", e.result);
  } else if constexpr (std::is_same_v<T, event::ToolApprovalRequest>) {
    append_request(out, e.request);
  } else if constexpr (std::is_same_v<T, event::SkillsMatched>) {
    append_field(out, "skills", e.skills);
  } else if constexpr (std::is_same_v<T, event::SkillCreated>) {
    append_field(out, "name", e.name);
  } else if constexpr (std::is_same_v<T, event::Error> || std::is_same_v<T, event::Notice>) {
    append_field(out, "message", e.message);
  } else {
    static_assert(std::is_same_v<T, event::Done> || std::is_same_v<T, event::Cancelled>,
                  "every event writes its data");
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  out.reserve(out.size() + size + 2);
  out += '"';
  std::size_t raw_from = 0;  // start of the bytes that are copied unchanged
  std::size_t i = 0;
  while (i < size) {
    const unsigned char c = bytes[i];
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      // Bad bytes become U+FFFD by the same rule as nlohmann's writer applies; a sequence cut
      // off by the end of the text is one bad part.
      const platform::Utf8Scan scan = platform::scan_utf8_sequence(bytes + i, size - i);
      if (scan.kind == platform::Utf8Sequence::complete) {
        i += scan.length;
        continue;
      }
      out.append(text.data() + raw_from, i - raw_from);
      out += kReplacement;
      i += scan.length;
      raw_from = i;
      continue;
    }
    out.append(text.data() + raw_from, i - raw_from);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else {
      append_control_escape(out, c);
    }
    ++i;
    raw_from = i;
  }
  out.append(text.data() + raw_from, size - raw_from);
  out += '"';
}

std::string_view tag_of(const StreamEvent& event) {
  return std::visit([](const auto& e) { return std::decay_t<decltype(e)>::tag; }, event);
}

void append_json_text(std::string& out, const StreamEvent& event) {
  std::visit(
      [&out](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        out += "{\"event\":\"";
        out += T::tag;
        if constexpr (std::is_same_v<T, event::Done> || std::is_same_v<T, event::Cancelled>) {
          out += "\"}";
        } else {
          out += "\",\"data\":{";
          append_data(out, e);
          out += "}}";
        }
      },
      event);
}

std::string to_json_text(const StreamEvent& event) {
  std::string out;
  append_json_text(out, event);
  return out;
}

void send_event(EventChannel& channel, const StreamEvent& event) noexcept {
  try {
    static_cast<void>(channel.send(event));
  } catch (...) {
    // A channel that cannot deliver drops the event; the turn goes on.
  }
}

EventBatch::EventBatch(EventChannel& channel) noexcept : channel_(channel) {
  try {
    channel_.begin_batch();
  } catch (...) {
    // A channel that cannot hold events sends each on its own.
  }
}

EventBatch::~EventBatch() {
  try {
    channel_.flush();
  } catch (...) {
    // As with send_event: what cannot be delivered is dropped, and the turn goes on.
  }
}

}  // namespace pavonix::ai
