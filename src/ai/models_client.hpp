// Asking a chat-completions service what it offers before anything is saved: the model list
// (GET {base}/models), and the small requests and plain sentences that the connection test
// (ai/connection_check.hpp) shares with it.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_client.hpp"
#include "platform/result.hpp"
#include "records/profile.hpp"

namespace pavonix::ai {

// Where a service is and the key it takes, as a profile holds them.
struct ServiceTarget {
  std::string api_base;  // trailing "/" are ignored
  std::string api_key;
  // Extra request headers, sent as chat requests send them.
  std::vector<records::ProfileHeader> headers{};
};

// The limits of these checks: 30 s to connect and 30 s for the whole request, so a service
// that accepts the connection and then says nothing cannot keep the Settings view waiting.
platform::HttpLimits probe_limits();

// One answer of a check request: the status and the body (kept whole up to 16 MiB).
struct ProbeAnswer {
  int status = 0;
  std::string body;
};

// Sends GET (no body) or POST `body` to `url` with the target's key as a bearer token and its
// extra headers, under the chat requests' rules (no redirects, http and https only; the key is
// never logged). A request that got no answer fails with a sentence that says why in plain
// words (`describe_unreachable`).
Result<ProbeAnswer> probe(const platform::HttpSession& http, const std::string& url,
                          const ServiceTarget& target, const std::optional<std::string>& body,
                          std::stop_token stop = {});

// "No such host: ...", "Connection refused: ...", "TLS failure ...", "Timed out: ...".
std::string describe_unreachable(const platform::HttpFailure& failure, const std::string& url,
                                 const platform::HttpLimits& limits);

// The message a refusal's body carries, from the shapes services use: {"error":{"message"}},
// {"error":"text"}, {"message"} and {"detail"}; nullopt when there is none.
std::optional<std::string> service_message(std::string_view body);

// "401 Unauthorized", "404 Not Found", ... ("599" for a status without a phrase here).
std::string status_text(int status);

// Why the base URL cannot be used, or nothing when it is an http or https URL.
std::optional<std::string> base_url_problem(const std::string& api_base);

struct ModelInfo {
  std::string id;
  std::optional<std::string> owned_by;
  bool operator==(const ModelInfo&) const = default;
};

struct ModelList {
  std::vector<ModelInfo> models;  // sorted by id
  // Set (and `models` empty) when the service offers no list: it answered 404, 405 or 501,
  // or a body that is not a list of models.
  std::optional<std::string> note;
};

// The note of a service without a list.
inline constexpr std::string_view kNoModelListNote =
    "This service does not offer a list of models; type the model's name.";

// The list in a GET {base}/models answer that did not refuse the key: models sorted, or the
// note when the service offers none; any other refusal fails with
// "The service answered STATUS: MESSAGE".
Result<ModelList> model_list_from(const ProbeAnswer& answer);

// GET {base}/models. A key the service refuses fails with "Key refused: ...", a service that
// cannot be reached with `describe_unreachable`'s sentence, any other refusal with
// "The service answered STATUS: MESSAGE".
Result<ModelList> list_models(const platform::HttpSession& http, const ServiceTarget& target,
                              std::stop_token stop = {});

// The service's base URL without trailing "/".
std::string trimmed_base(std::string_view api_base);

// "Key refused: the service answered 401 Unauthorized (MESSAGE). Check the API key."
std::string key_refused(const ProbeAnswer& answer);

// "The service answered STATUS: MESSAGE" (or "The service answered STATUS." without one); for
// a redirect, that it is not followed.
std::string refusal_sentence(const ProbeAnswer& answer);

// Whether the status means that the key was refused.
inline bool refuses_key(int status) {
  return status == 401 || status == 403;
}

}  // namespace pavonix::ai
