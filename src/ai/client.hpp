// The chat-completions client: POSTs a conversation to the service and reads the answer,
// complete or streamed. The records and their JSON form are in ai/wire.hpp.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "ai/events.hpp"
#include "ai/wire.hpp"
#include "platform/http_client.hpp"
#include "platform/result.hpp"
#include "records/profile.hpp"

namespace pavonix::ai {

// What a streamed answer leaves behind: its text (every content piece, joined) and its tool
// calls in index order, each with a name. A stream stopped by the caller is `cancelled`: its
// text is what had arrived (as sent in "token" events) and it has no tool calls.
struct StreamResult {
  std::string text;
  std::vector<ToolCall> tool_calls;
  bool cancelled = false;
  // The reasoning that came with the answer (as sent in "reasoning" events), how long it
  // streamed, and the service's usage report.
  records::AnswerDetails details{};
  bool operator==(const StreamResult&) const = default;
};

// Tool-call pieces whose index is this or larger are skipped, and so are pieces that would start
// a call beyond this many: a faulty service must not make the client grow its list of calls
// without limit.
inline constexpr std::uint64_t kMaxToolCalls = 1024;

// How a client talks to its service beyond the address, key and model.
struct ClientOptions {
  platform::HttpLimits limits{};
  // Streams ask for a closing usage report (`"stream_options":{"include_usage":true}`). Off
  // unless the user turns it on: some services refuse a request with a member they do not know.
  bool request_usage = false;
  // Sent with every request after the usual ones; one named Authorization replaces the bearer
  // key (see request_headers).
  std::vector<records::ProfileHeader> headers{};
};

// "Authorization: Bearer KEY", then `fixed`, then `extra`; an extra header named like one
// before it (in any case) takes its place.
std::vector<std::string> request_headers(const std::string& api_key,
                                         std::initializer_list<std::string_view> fixed,
                                         const std::vector<records::ProfileHeader>& extra);

// The door to the model service: POSTs a conversation to `api_base` + "/chat/completions",
// either for one complete answer or as a stream whose pieces become events while they arrive.
// Immutable once built and safe to call from many threads at once; a request takes up an idle
// connection that an earlier one left. Failures come back as texts ("API request failed: ...",
// "API error 401 Unauthorized: ...", "Failed to parse response: ...", "No choices in response",
// "Stream error: ...", and "API error: ..." when a successful response or a stream carries the
// service's error object); nothing is retried, and only a tool call dropped for want of a name
// is logged (a warning). Connecting may take 30 s; a
// request that receives nothing for 10 minutes fails, with "API request failed: " while it
// waits for the status line and with "Stream error: " (streamed) or
// "Failed to parse response: " (complete) once the body has begun. Each call takes a stop
// token: a stop ends the request at once, and one requested before the call sends nothing.
// What a faulty service sends is bounded: a complete answer or a refusal's body past 64 MiB, a
// stream line past 16 MiB and a streamed answer past 64 MiB fail the call as soon as they pass
// the limit ("Failed to parse response: the answer is larger than 64 MiB", "API error 500
// Internal Server Error: the error body is larger than 64 MiB", "Stream error: a line of the
// stream is longer than 16 MiB", "Stream error: the answer is longer than 64 MiB"), and the rest
// is not read.
class AiClient {
 public:
  // Every trailing "/" of `api_base` is removed.
  AiClient(std::string api_base, std::string api_key, std::string model);
  // The same with other time limits than the usual 30 s to connect and 10 min without data.
  AiClient(std::string api_base, std::string api_key, std::string model,
           platform::HttpLimits limits);
  AiClient(std::string api_base, std::string api_key, std::string model, ClientOptions options);
  ~AiClient();
  AiClient(AiClient&&) noexcept;
  AiClient& operator=(AiClient&&) noexcept;

  const std::string& api_base() const { return api_base_; }
  const std::string& model() const { return model_; }
  bool requests_usage() const { return request_usage_; }

  // The same service, key and headers answering with `model`; it shares this client's
  // connections, so it costs no more than a copy of a few strings.
  std::shared_ptr<const AiClient> with_model(std::string model) const;

  // The first choice's message of a complete (non-streamed) answer, with its reasoning and the
  // response's usage in `details`; a stop fails it with ErrorKind::cancelled.
  Result<ResponseMessage> chat_completion(const std::vector<ChatMessage>& messages,
                                          const std::optional<std::vector<ToolDef>>& tools,
                                          std::stop_token stop = {}) const;

  // Streams the answer: each piece of text and of tool calls is sent to `channel` as soon as
  // its line has arrived ("token", "toolCallStart", "toolCallArg"), and one
  // "toolCallComplete" per call follows when the answer has ended, then "usage" when the
  // service reported it; reasoning goes out as "reasoning" (ai/stream_decoder.hpp has the
  // rules). Events that the channel cannot deliver are dropped; streaming goes on. An error
  // that the service reports in the stream fails the call; events already sent stay sent. A
  // stop is no failure: the answer so far comes back marked `cancelled`, and no
  // "toolCallComplete" is sent.
  Result<StreamResult> chat_completion_stream(const std::vector<ChatMessage>& messages,
                                              const std::optional<std::vector<ToolDef>>& tools,
                                              EventChannel& channel,
                                              std::stop_token stop = {}) const;

 private:
  std::string request_body(const std::vector<ChatMessage>& messages,
                           const std::optional<std::vector<ToolDef>>& tools, bool stream) const;
  std::vector<std::string> headers() const;

  std::string api_base_;
  std::string api_key_;
  std::string model_;
  bool request_usage_ = false;
  std::vector<records::ProfileHeader> extra_headers_;
  std::shared_ptr<const platform::HttpSession> http_;
};

}  // namespace pavonix::ai
