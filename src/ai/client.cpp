// The chat-completions client: request bodies, error texts, and streamed answers handed to
// the stream decoder.
#include "ai/client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <string_view>
#include <utility>

#include "ai/stream_decoder.hpp"
#include "ai/think_block.hpp"
#include "platform/http_status.hpp"

namespace pavonix::ai {

namespace {

constexpr std::string_view kCompletionsPath = "/chat/completions";

bool is_success(int status) {
  return status >= 200 && status <= 299;
}

Error api_error(int status, std::string_view body) {
  return Error(fmt::format("API error {} {}: {}", status, platform::reason_phrase(status),
                           platform::decode_utf8_lossy(body)));
}

Error request_failed(const platform::HttpFailure& failure) {
  return Error("API request failed: " + failure.description);
}

// The most of a complete answer, or of a refusal's body, that is kept; reading stops past it.
constexpr std::size_t kMaxBodyBytes = std::size_t{64} << 20;

Error answer_too_large() {
  return Error("Failed to parse response: the answer is larger than 64 MiB");
}

Error error_body_too_large(int status) {
  return api_error(status, "the error body is larger than 64 MiB");
}

// A body kept whole up to kMaxBodyBytes; past that it is dropped and reading stops.
class BoundedBody {
 public:
  // False once the body has passed the limit.
  bool append(std::string_view bytes) {
    if (bytes.size() > kMaxBodyBytes - body_.size()) {
      too_large_ = true;
      body_ = std::string();
      return false;
    }
    body_.append(bytes);
    return true;
  }
  bool too_large() const { return too_large_; }
  const std::string& text() const { return body_; }

 private:
  std::string body_;
  bool too_large_ = false;
};

// Collects a complete body; a refused request's body is collected the same way.
class BodyCollector : public platform::HttpResponseHandler {
 public:
  void on_status(int status) override { status_ = status; }
  bool on_body(std::string_view bytes) override { return body_.append(bytes); }
  int status() const { return status_; }
  const std::string& body() const { return body_.text(); }
  bool too_large() const { return body_.too_large(); }

 private:
  int status_ = 0;
  BoundedBody body_;
};

// Enough for any error a service sends in place of a stream.
constexpr std::size_t kMaxPlainBodyBytes = 64 * 1024;

// Feeds a successful stream to the decoder; keeps the body of a refused one for the error, and
// the start of an accepted one until it shows itself to be an event stream.
class StreamCollector : public platform::HttpResponseHandler {
 public:
  explicit StreamCollector(EventChannel& channel) : decoder_(channel) {}
  void on_status(int status) override { status_ = status; }
  bool on_body(std::string_view bytes) override {
    if (!is_success(status_)) return refusal_body_.append(bytes);
    if (!decoder_.saw_data() && error_body_.size() < kMaxPlainBodyBytes) {
      error_body_.append(bytes.substr(0, kMaxPlainBodyBytes - error_body_.size()));
    }
    return decoder_.feed(bytes);
  }
  int status() const { return status_; }
  // The body of a refused request.
  const BoundedBody& refusal_body() const { return refusal_body_; }
  StreamDecoder& decoder() { return decoder_; }
  // The error of a 2xx body that was plain JSON rather than an event stream.
  std::optional<std::string> plain_error() const {
    if (decoder_.saw_data()) return std::nullopt;
    auto error = service_error_in_body(error_body_);
    if (!error) return std::nullopt;
    return error_text(*error);
  }

 private:
  int status_ = 0;
  BoundedBody refusal_body_;
  std::string error_body_;  // the start of an accepted body, until it shows itself a stream
  StreamDecoder decoder_;
};

// A complete answer's reasoning and usage put where callers look for them; a think block at
// the start of the content is taken out of it.
ResponseMessage with_details(ResponseMessage message, std::optional<TokenUsage> usage) {
  message.details.usage = usage;
  if (const auto& member = reasoning_of(message.reasoning_content, message.reasoning);
      member && !member->empty()) {
    message.details.reasoning = *member;
  } else if (message.content) {
    if (auto split = split_think_block(*message.content)) {
      if (!split->reasoning.empty()) message.details.reasoning = std::move(split->reasoning);
      message.content = std::move(split->text);
    }
  }
  return message;
}

std::string without_trailing_slashes(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

}  // namespace

AiClient::AiClient(std::string api_base, std::string api_key, std::string model)
    : AiClient(std::move(api_base), std::move(api_key), std::move(model), platform::HttpLimits{}) {}

AiClient::AiClient(std::string api_base, std::string api_key, std::string model,
                   platform::HttpLimits limits)
    : AiClient(std::move(api_base), std::move(api_key), std::move(model), ClientOptions{limits}) {}

AiClient::AiClient(std::string api_base, std::string api_key, std::string model,
                   ClientOptions options)
    : api_base_(without_trailing_slashes(std::move(api_base))),
      api_key_(std::move(api_key)),
      model_(std::move(model)),
      request_usage_(options.request_usage),
      extra_headers_(std::move(options.headers)),
      http_(std::make_shared<const platform::HttpSession>(options.limits)) {}

AiClient::~AiClient() = default;
AiClient::AiClient(AiClient&&) noexcept = default;
AiClient& AiClient::operator=(AiClient&&) noexcept = default;

std::string AiClient::request_body(const std::vector<ChatMessage>& messages,
                                   const std::optional<std::vector<ToolDef>>& tools,
                                   bool stream) const {
  Json body = Json::object();
  body["model"] = model_;
  Json list = Json::array();
  for (const auto& message : messages) list.push_back(to_json(message));
  body["messages"] = std::move(list);
  if (stream) body["stream"] = true;
  if (stream && request_usage_) body["stream_options"] = Json{{"include_usage", true}};
  if (tools && !tools->empty()) {
    Json defs = Json::array();
    for (const auto& def : *tools) defs.push_back(to_json(def));
    body["tools"] = std::move(defs);
  }
  return platform::to_compact(body);
}

std::shared_ptr<const AiClient> AiClient::with_model(std::string model) const {
  auto copy =
      std::make_shared<AiClient>(api_base_, api_key_, std::move(model),
                                 ClientOptions{http_->limits(), request_usage_, extra_headers_});
  copy->http_ = http_;
  return copy;
}

std::vector<std::string> AiClient::headers() const {
  return request_headers(api_key_, {"Content-Type: application/json"}, extra_headers_);
}

std::vector<std::string> request_headers(const std::string& api_key,
                                         std::initializer_list<std::string_view> fixed,
                                         const std::vector<records::ProfileHeader>& extra) {
  std::vector<std::string> lines;
  lines.push_back("Authorization: Bearer " + api_key);
  for (std::string_view line : fixed) lines.emplace_back(line);
  for (const auto& header : extra) {
    const std::string prefix = header.name + ":";
    std::erase_if(lines, [&](const std::string& line) {
      return line.size() >= prefix.size() &&
             std::equal(prefix.begin(), prefix.end(), line.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
             });
    });
  }
  for (const auto& header : extra) lines.push_back(header.name + ": " + header.value);
  return lines;
}

Result<ResponseMessage> AiClient::chat_completion(const std::vector<ChatMessage>& messages,
                                                  const std::optional<std::vector<ToolDef>>& tools,
                                                  std::stop_token stop) const {
  const std::string body = request_body(messages, tools, false);
  BodyCollector collector;
  auto sent = http_->post(api_base_ + std::string(kCompletionsPath), headers(), body, collector,
                          std::move(stop));
  if (!sent && sent.error().cancelled) return fail_cancelled();
  if (!sent && !sent.error().response_started) return std::unexpected(request_failed(sent.error()));
  if (!is_success(collector.status())) {
    if (collector.too_large()) return std::unexpected(error_body_too_large(collector.status()));
    // A body that could not be read whole counts as empty.
    return std::unexpected(api_error(collector.status(), sent ? collector.body() : ""));
  }
  if (collector.too_large()) return std::unexpected(answer_too_large());
  if (!sent) return fail("Failed to parse response: " + sent.error().description);
  auto response = read_chat_completion_response(collector.body());
  if (!response) return fail("Failed to parse response: " + response.error().message);
  if (response->error) return fail(error_text(*response->error));
  if (response->choices.empty()) return fail("No choices in response");
  return with_details(std::move(response->choices.front().message), response->usage);
}

Result<StreamResult> AiClient::chat_completion_stream(
    const std::vector<ChatMessage>& messages, const std::optional<std::vector<ToolDef>>& tools,
    EventChannel& channel, std::stop_token stop) const {
  const std::string body = request_body(messages, tools, true);
  StreamCollector collector(channel);
  auto sent = http_->post(api_base_ + std::string(kCompletionsPath), headers(), body, collector,
                          std::move(stop));
  if (!sent && sent.error().cancelled) {
    return StreamResult{collector.decoder().text(), {}, true, collector.decoder().details()};
  }
  if (!sent && !sent.error().response_started) return std::unexpected(request_failed(sent.error()));
  if (!is_success(collector.status())) {
    const BoundedBody& refusal = collector.refusal_body();
    if (refusal.too_large()) return std::unexpected(error_body_too_large(collector.status()));
    return std::unexpected(api_error(collector.status(), sent ? refusal.text() : ""));
  }
  // The service's own words first: reading stopped at its error, or at a limit.
  if (const auto& reported = collector.decoder().service_error()) return fail(*reported);
  if (const auto& limit = collector.decoder().limit_error()) return fail(*limit);
  if (auto plain = collector.plain_error()) return fail(std::move(*plain));
  if (!sent) return fail("Stream error: " + sent.error().description);
  return collector.decoder().finish();
}

}  // namespace pavonix::ai
