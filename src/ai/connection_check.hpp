// The Settings view's "Test connection": the model list, then one tiny chat request, told in
// one sentence that says what works or what is wrong.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "ai/models_client.hpp"
#include "platform/http_client.hpp"

namespace pavonix::ai {

struct ConnectionReport {
  bool ok = false;
  std::optional<std::int64_t> latency_ms;  // how long the test answer took, when it came
  std::optional<std::size_t> models;       // how many models the service lists, when it does
  std::string message;                     // the one sentence the user reads
};

// The test question's limit on the answer's length.
inline constexpr int kTestAnswerTokens = 16;

// Lists the models (GET {base}/models), then asks `model` "Reply with OK" (non-streaming,
// `max_tokens` 16; once more with `max_completion_tokens` when the service refuses
// `max_tokens`, as reasoning models do). The message on success reads
// "Connected: 12 models, test answer in 340 ms"; on failure it names the cause: no such host,
// connection refused, TLS failure, time-out, the key refused, the base URL wrong (saying
// whether it ends in /v1), the model unknown, or an answer not in the OpenAI format.
ConnectionReport test_connection(const platform::HttpSession& http, const ServiceTarget& target,
                                 const std::string& model, std::stop_token stop = {});

}  // namespace pavonix::ai
