/*
 * Sends small GET or POST check requests to a chat-completions service and turns the answers into
 * plain sentences or a sorted model list. probe builds the headers, collects the body through
 * ProbeCollector up to 16 MiB, and turns a request that got no answer into describe_unreachable's
 * sentence. list_models checks the base URL, probes {base}/models, turns 401 and 403 into "Key
 * refused" and hands any other answer to model_list_from. That function reads a 2xx body as a
 * list, gives the no-list note for 404, 405, 501 or an unreadable 2xx body, and turns any other
 * status into refusal_sentence.
 */
#include "ai/models_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "ai/client.hpp"
#include "ai/wire.hpp"
#include "platform/http_status.hpp"
#include "platform/json_reader.hpp"
#include "platform/text.hpp"

namespace pavonix::ai {

namespace {

using namespace std::chrono_literals;

// A model list with long descriptions runs to a few MiB; this leaves room and still bounds it.
constexpr std::size_t kMaxProbeBody = std::size_t{16} << 20;
// A service message longer than this is cut: the sentence must stay readable.
constexpr std::size_t kMaxMessageChars = 300;

// Collects one answer's status and body; on_body returns false once the body would pass
// kMaxProbeBody and records that, so probe can name the size instead of a transfer failure.
class ProbeCollector : public platform::HttpResponseHandler {
 public:
  void on_status(int status) override { answer_.status = status; }
  bool on_body(std::string_view bytes) override {
    // Compared against the room left rather than a sum: the body never exceeds kMaxProbeBody, so
    // the subtraction cannot wrap.
    if (bytes.size() > kMaxProbeBody - answer_.body.size()) {
      too_large_ = true;
      return false;
    }
    answer_.body.append(bytes);
    return true;
  }
  // Moves the answer out, so it is called once, after the request has ended.
  ProbeAnswer take() { return std::move(answer_); }
  bool too_large() const { return too_large_; }

 private:
  ProbeAnswer answer_;
  bool too_large_ = false;
};

std::string host_and_port(const std::string& url) {
  auto parts = platform::split_http_url(url);
  // A URL that does not split is shown as it stands.
  if (!parts) return url;
  // A host that holds ':' is written in brackets so the port reads apart: host ::1 with port 8080
  // gives "[::1]:8080".
  if (parts->host.find(':') != std::string::npos) {
    return fmt::format("[{}]:{}", parts->host, parts->port);
  }
  return fmt::format("{}:{}", parts->host, parts->port);
}

std::string host_of(const std::string& url) {
  auto parts = platform::split_http_url(url);
  return parts ? parts->host : url;
}

std::string seconds_or_ms(std::chrono::milliseconds limit) {
  // 30000 ms gives "30 s"; 1500 ms stays "1500 ms".
  if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
  return fmt::format("{} ms", limit.count());
}

std::string shortened(std::string text) {
  text = std::string(platform::trim_whitespace(text));
  // Whitespace is trimmed first, so the 300-byte limit counts only the text itself.
  if (text.size() <= kMaxMessageChars) return text;
  // Cut on a character boundary: continuation bytes are 10xxxxxx.
  std::size_t cut = kMaxMessageChars;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "...";
}

std::optional<std::string> string_member(const platform::Json& object, const char* name) {
  auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// One entry of the list's "data"; nullopt for an entry without a string id.
std::optional<ModelInfo> read_model(const platform::Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto id = string_member(entry, "id");
  // An entry without a usable id is skipped, so one odd entry does not lose the whole list.
  if (!id || id->empty()) return std::nullopt;
  return ModelInfo{std::move(*id), string_member(entry, "owned_by")};
}

// The models of an OpenAI-shaped list ({"data":[{"id":...}]}); nullopt for any other body.
std::optional<std::vector<ModelInfo>> read_model_list(std::string_view body) {
  auto doc = platform::JsonDocument::parse(body);
  if (!doc || !doc->value().is_object()) return std::nullopt;
  auto data = doc->value().find("data");
  if (data == doc->value().end() || !data->is_array()) return std::nullopt;
  std::vector<ModelInfo> models;
  for (const auto& entry : *data) {
    if (auto model = read_model(entry)) models.push_back(std::move(*model));
  }
  // Sorted by id in byte order, as ModelList promises.
  std::sort(models.begin(), models.end(),
            [](const ModelInfo& a, const ModelInfo& b) { return a.id < b.id; });
  return models;
}

// These statuses mean the service has no list to give, which is not an error: model_list_from
// answers them with the note.
bool offers_no_list(int status) {
  return status == 404 || status == 405 || status == 501;
}

}  // namespace

platform::HttpLimits probe_limits() {
  platform::HttpLimits limits;
  limits.connect_timeout = 30s;
  limits.idle_timeout = 30s;
  limits.total_timeout = 30s;
  return limits;
}

std::string trimmed_base(std::string_view api_base) {
  std::string base(platform::trim_whitespace(api_base));
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::optional<std::string> base_url_problem(const std::string& api_base) {
  if (platform::split_http_url(trimmed_base(api_base))) return std::nullopt;
  return fmt::format("The base URL `{}` is not an http:// or https:// address.", api_base);
}

std::string status_text(int status) {
  const std::string_view phrase = platform::reason_phrase(status);
  // A phrase that starts with '<' counts as none, and only the number is shown, as in "599".
  if (phrase.starts_with('<')) return std::to_string(status);
  return fmt::format("{} {}", status, phrase);
}

std::optional<std::string> service_message(std::string_view body) {
  // The shapes that service_error_in_body reads come first; after them the top-level "message",
  // then "detail", and the first non-empty string wins.
  if (auto error = service_error_in_body(body)) return shortened(error->message);
  auto doc = platform::JsonDocument::parse(body);
  if (!doc || !doc->value().is_object()) return std::nullopt;
  for (const char* name : {"message", "detail"}) {
    if (auto text = string_member(doc->value(), name); text && !text->empty()) {
      return shortened(std::move(*text));
    }
  }
  return std::nullopt;
}

std::string describe_unreachable(const platform::HttpFailure& failure, const std::string& url,
                                 const platform::HttpLimits& limits) {
  using Kind = platform::HttpFailureKind;
  switch (failure.kind) {
    case Kind::host_not_found:
      return fmt::format("No such host: `{}` could not be found. Check the base URL.",
                         host_of(url));
    case Kind::connection_refused:
      return fmt::format(
          "Connection refused: nothing answers at {}. Check the base URL and that the service "
          "is running.",
          host_and_port(url));
    case Kind::connect_failed:
      return fmt::format("Could not connect to {}: {}.", host_and_port(url), failure.description);
    case Kind::tls:
      return fmt::format(
          "TLS failure with {}: {}. Check whether the service speaks https, and that its "
          "certificate is trusted.",
          host_and_port(url), failure.description);
    case Kind::timed_out: {
      // A total limit of zero counts as unset, so the sentence names the connect limit instead.
      const auto limit =
          limits.total_timeout.count() > 0 ? limits.total_timeout : limits.connect_timeout;
      return fmt::format("Timed out: {} did not answer within {}.", host_and_port(url),
                         seconds_or_ms(limit));
    }
    case Kind::other:
      break;
  }
  return fmt::format("The request to {} failed: {}.", host_and_port(url), failure.description);
}

std::string refusal_sentence(const ProbeAnswer& answer) {
  // Any 3xx is reported as a redirect whatever its body, because redirects are not followed.
  if (answer.status >= 300 && answer.status <= 399) {
    return fmt::format(
        "The service answered {}, sending the request elsewhere; redirects are not followed, so "
        "use the address it sends to as the base URL.",
        status_text(answer.status));
  }
  auto message = service_message(answer.body);
  if (!message) return "The service answered " + status_text(answer.status) + ".";
  return fmt::format("The service answered {}: {}", status_text(answer.status), *message);
}

std::string key_refused(const ProbeAnswer& answer) {
  auto message = service_message(answer.body);
  return fmt::format("Key refused: the service answered {}{}. Check the API key.",
                     status_text(answer.status), message ? " (" + *message + ")" : "");
}

Result<ProbeAnswer> probe(const platform::HttpSession& http, const std::string& url,
                          const ServiceTarget& target, const std::optional<std::string>& body,
                          std::stop_token stop) {
  const auto headers =
      body ? request_headers(target.api_key,
                             {"Accept: application/json", "Content-Type: application/json"},
                             target.headers)
           : request_headers(target.api_key, {"Accept: application/json"}, target.headers);
  ProbeCollector collector;
  auto sent = body ? http.post(url, headers, *body, collector, std::move(stop))
                   : http.get(url, headers, collector, std::move(stop));
  // Checked first, so a stopped request fails as cancelled and never with a sentence about the
  // service.
  if (!sent && sent.error().cancelled) return fail_cancelled();
  // Checked before the request's own failure: once on_body refuses more bytes the request can
  // fail, and without this order the user would read a transfer error instead of the size.
  if (collector.too_large()) {
    return fail(fmt::format("The answer of {} is larger than 16 MiB.", host_and_port(url)));
  }
  if (!sent) {
    // A header value the client refuses is reported as a control character in the key, with
    // invalid_argument rather than unavailable.
    if (sent.error().description.starts_with("invalid value for header")) {
      return fail("The API key holds a line break or another control character.",
                  ErrorKind::invalid_argument);
    }
    return fail(describe_unreachable(sent.error(), url, http.limits()), ErrorKind::unavailable);
  }
  return collector.take();
}

Result<ModelList> list_models(const platform::HttpSession& http, const ServiceTarget& target,
                              std::stop_token stop) {
  // The URL is checked before anything is sent, so a malformed base fails with invalid_argument
  // and not with a connection sentence.
  if (auto problem = base_url_problem(target.api_base)) {
    return fail(*problem, ErrorKind::invalid_argument);
  }
  auto answer = PAVONIX_TRY(
      probe(http, trimmed_base(target.api_base) + "/models", target, {}, std::move(stop)));
  // 401 and 403 are split off here; model_list_from expects an answer that did not refuse the key.
  if (refuses_key(answer.status)) return fail(key_refused(answer), ErrorKind::unavailable);
  return model_list_from(answer);
}

Result<ModelList> model_list_from(const ProbeAnswer& answer) {
  const bool success = answer.status >= 200 && answer.status <= 299;
  // A 2xx or a no-list status goes on; any other status, 500 for example, fails with the service's
  // own message.
  if (!success && !offers_no_list(answer.status)) {
    return fail(refusal_sentence(answer), ErrorKind::unavailable);
  }
  ModelList list;
  // For 404, 405 or 501 the body is not parsed at all, so those always give the note.
  auto models = success ? read_model_list(answer.body) : std::nullopt;
  if (models) {
    list.models = std::move(*models);
  } else {
    list.note = std::string(kNoModelListNote);
  }
  return list;
}

}  // namespace pavonix::ai
