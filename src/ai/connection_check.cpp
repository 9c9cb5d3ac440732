/*
 * Checks whether a chat service can be reached and used, and returns a ConnectionReport with a
 * sentence for the user. test_connection first checks the base URL, then asks for the model list
 * (a key refusal there ends the check), and then sends a short test question to the chat endpoint.
 * If that first question is refused over `max_tokens`, it is asked once more with
 * `max_completion_tokens`. judge_answer turns the final answer's status and body into the report,
 * using whether the list answered to tell a missing model from a wrong base URL.
 */
#include "ai/connection_check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <utility>

#include "ai/wire.hpp"
#include "platform/json_reader.hpp"
#include "platform/text.hpp"

namespace pavonix::ai {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kTestQuestion = "Reply with OK";

// Lowers byte by byte; the cast to unsigned char keeps bytes above 0x7F valid input for
// std::tolower.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// A failed report never carries a latency, but it may still carry the count of listed models.
ConnectionReport failed(std::string message, std::optional<std::size_t> models = std::nullopt) {
  return ConnectionReport{false, std::nullopt, models, std::move(message)};
}

// The answer-length member is named by the caller, "max_tokens" or "max_completion_tokens", and is
// set to kTestAnswerTokens.
std::string test_request(const std::string& model, std::string_view limit_member) {
  Json body = Json::object();
  body["model"] = model;
  body["messages"] = Json::array({Json{{"role", "user"}, {"content", kTestQuestion}}});
  body[std::string(limit_member)] = kTestAnswerTokens;
  return platform::to_compact(body);
}

// Only 400 and 422 count as the service rejecting what was sent.
bool is_client_refusal(int status) {
  return status == 400 || status == 422;
}

// Reasoning models refuse `max_tokens` and ask for `max_completion_tokens` instead.
bool refuses_max_tokens(const ProbeAnswer& answer) {
  if (!is_client_refusal(answer.status)) return false;
  auto message = service_message(answer.body);
  // Looks both for the quoted member anywhere in the raw body and for the bare word in the
  // service's message.
  return contains(answer.body, "\"max_tokens\"") || (message && contains(*message, "max_tokens"));
}

bool is_name_character(char c) {
  const auto b = static_cast<unsigned char>(c);
  // Bytes of 0x80 and above count as name characters, so a UTF-8 model name is not split in the
  // middle.
  return std::isalnum(b) || c == '-' || c == '_' || c == '.' || c == ':' || c == '/' || b >= 0x80;
}

// Whether `name` stands in `text` as a whole word ("`m-1`", "m-1 is", not "m-10").
bool names(std::string_view text, std::string_view name) {
  // The search restarts one past each hit: in "m-10 or m-1", the hit at 0 is rejected because '0'
  // follows it, and the hit at 8 is accepted.
  for (auto at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
    const auto end = at + name.size();
    const bool starts = at == 0 || !is_name_character(text[at - 1]);
    // A following '.' ends the name only at the end of the text or before a space, so "m-1."
    // matches and "m-1.5" does not.
    const bool ends = end == text.size() || !is_name_character(text[end]) ||
                      (text[end] == '.' && (end + 1 == text.size() || text[end + 1] == ' '));
    if (starts && ends) return true;
  }
  return false;
}

// A refusal that is about the model: OpenAI's code "model_not_found", or a message that names
// the model asked for (as vLLM, Ollama and OpenRouter word theirs).
bool names_the_model(const ProbeAnswer& answer, const std::string& model) {
  if (contains(answer.body, "\"model_not_found\"")) return true;
  auto message = service_message(answer.body);
  return message && names(*message, model);
}

std::string model_not_found(const std::string& model, const ProbeAnswer& answer,
                            const std::optional<std::size_t>& listed) {
  auto message = service_message(answer.body);
  // The service's own message, when there is one, is added in parentheses.
  std::string text = fmt::format("Model not found: the service does not know `{}`{}.", model,
                                 message ? " (" + *message + ")" : "");
  // The hint about listed models appears only when the list has at least one.
  if (listed && *listed > 0) {
    text += fmt::format(" Pick one of the {} models it lists.", *listed);
  }
  return text;
}

std::string wrong_base_url(const std::string& base, const std::string& url) {
  const auto parts = platform::split_http_url(base);
  // A base URL that cannot be split is treated as not ending in /v1.
  const bool ends_in_v1 = parts && parts->path.ends_with("/v1");
  if (ends_in_v1) {
    return fmt::format(
        "Not found: {} answered 404 Not Found. The base URL ends in /v1 as usual, so check "
        "the host and the rest of its path.",
        url);
  }
  return fmt::format(
      "Not found: {} answered 404 Not Found. The base URL does not end in /v1, which most "
      "services need: try {}/v1.",
      url, base);
}

std::string what_the_body_is(std::string_view body) {
  // Only the first 64 bytes after trimming are lowercased for the HTML check; the JSON check
  // parses the whole body.
  const std::string start = lower(platform::trim_whitespace(body).substr(0, 64));
  if (start.empty()) return "an empty body";
  if (start.starts_with("<!doctype html") || start.starts_with("<html")) return "an HTML page";
  if (platform::JsonDocument::parse(body)) return "JSON without a chat answer";
  return "text that is not JSON";
}

std::string not_openai_shape(const std::string& base, std::string_view body) {
  return fmt::format(
      "The service at {} answers, but not in the OpenAI format ({}). Check the base URL.", base,
      what_the_body_is(body));
}

std::string connected(std::optional<std::size_t> models, std::int64_t latency_ms) {
  std::string listed = !models        ? "no model list offered"
                       : *models == 1 ? "1 model"
                                      : fmt::format("{} models", *models);
  return fmt::format("Connected: {}, test answer in {} ms", listed, latency_ms);
}

// The outcome of the test question that came back with a status.
ConnectionReport judge_answer(const std::string& base, const std::string& url,
                              const std::string& model, const ProbeAnswer& answer,
                              std::optional<std::size_t> listed, bool list_answered,
                              std::int64_t latency_ms) {
  // A refused key comes before any other status, so a 401 is never reported as a wrong URL.
  if (refuses_key(answer.status)) return failed(key_refused(answer), listed);
  if (answer.status == 404) {
    // Where the list answered, the base URL is right: what is missing is the model.
    if (list_answered || names_the_model(answer, model)) {
      return failed(model_not_found(model, answer, listed), listed);
    }
    return failed(wrong_base_url(base, url), listed);
  }
  // A 400 or 422 that names the model is reported as an unknown model and not as a general
  // refusal.
  if (is_client_refusal(answer.status) && names_the_model(answer, model)) {
    return failed(model_not_found(model, answer, listed), listed);
  }
  if (answer.status < 200 || answer.status > 299) {
    return failed(refusal_sentence(answer), listed);
  }
  auto response = read_chat_completion_response(answer.body);
  // A 2xx body may still carry the service's error object, and that error is reported before the
  // choices are checked.
  if (response && response->error) {
    return failed("The service answered with an error: " + response->error->message, listed);
  }
  // A body that cannot be read, or one with no choices, is blamed on the format, with a short
  // description of what came back.
  if (!response || response->choices.empty()) {
    return failed(not_openai_shape(base, answer.body), listed);
  }
  return ConnectionReport{true, latency_ms, listed, connected(listed, latency_ms)};
}

}  // namespace

ConnectionReport test_connection(const platform::HttpSession& http, const ServiceTarget& target,
                                 const std::string& model, std::stop_token stop) {
  // The base URL is checked before any request is sent.
  if (auto problem = base_url_problem(target.api_base)) return failed(*problem);
  const std::string base = trimmed_base(target.api_base);

  auto list_answer = probe(http, base + "/models", target, {}, stop);
  if (!list_answer) return failed(list_answer.error().message);
  if (refuses_key(list_answer->status)) return failed(key_refused(*list_answer));
  // A list the service refuses for another reason does not decide anything: the chat request
  // tells.
  std::optional<std::size_t> listed;
  bool list_answered = false;
  // The models are counted only when the list was read without a note; otherwise `listed` stays
  // empty and the chat answer decides.
  if (auto list = model_list_from(*list_answer); list && !list->note) {
    listed = list->models.size();
    list_answered = true;
  }

  const std::string trimmed_model(platform::trim_whitespace(model));
  // The model is checked after the list request, so a failure here can still report how many
  // models the service lists.
  if (trimmed_model.empty()) {
    return failed("No model is chosen: pick or type one, then test again.", listed);
  }

  const std::string url = base + "/chat/completions";
  std::string_view limit_member = "max_tokens";
  // The loop runs at most twice, because only attempt 0 can switch to `max_completion_tokens`.
  for (int attempt = 0;; ++attempt) {
    const auto started = Clock::now();
    auto answer = probe(http, url, target, test_request(trimmed_model, limit_member), stop);
    // Latency is timed per attempt, so the reported figure is that of the final request only.
    const auto latency =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    if (!answer) return failed(answer.error().message, listed);
    if (attempt == 0 && refuses_max_tokens(*answer)) {
      limit_member = "max_completion_tokens";
      continue;
    }
    return judge_answer(base, url, trimmed_model, *answer, listed, list_answered, latency);
  }
}

}  // namespace pavonix::ai
