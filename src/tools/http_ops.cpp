/*
 * Turns a tool call's JSON arguments into one HTTP request made through libcurl, and answers the
 * response as compact JSON. http_request checks the URL and method, builds a RequestPlan with
 * plan_request and reads the time limit. It then either reuses a destination already checked for
 * the same URL or checks it now, and passes both to send. send pins curl to that destination with
 * ConnectionPin, gathers the final response head and body into a Reception through curl's
 * callbacks, and turns curl's result into one of several error texts. http_arguments_sendable
 * makes the same early checks as http_request but sends nothing.
 */
#include "tools/http_ops.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/curl_support.hpp"
#include "platform/text.hpp"
#include "tools/charset.hpp"
#include "tools/common.hpp"
#include "tools/http_destination.hpp"

namespace pavonix::tools {

namespace {

using platform::Json;

// Compared only after requested_method has uppercased the name, so "delete" matches; any other
// method, such as "HEAD", is refused by both http_request and http_arguments_sendable.
constexpr std::string_view kAcceptedMethods[] = {"GET", "POST", "PUT", "PATCH", "DELETE"};

char ascii_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

// Falls back to GET when string_argument finds no "method" text; the ASCII uppercasing does not
// depend on the locale.
std::string requested_method(const Json& arguments) {
  const std::string* given = string_argument(arguments, "method");
  std::string method = given != nullptr ? *given : "GET";
  std::transform(method.begin(), method.end(), method.begin(), ascii_upper);
  return method;
}

// Visible ASCII and tabs are kept; any other value is reported as "".
bool is_printable_value(std::string_view value) {
  // An empty value passes all_of and is kept as it is.
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 32 && b <= 126);
  });
}

struct CurlHandleDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CurlHandle = std::unique_ptr<CURL, CurlHandleDeleter>;
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// The request as curl will send it.
struct RequestPlan {
  std::string method;
  std::vector<std::string> header_lines;
  std::optional<std::string> body;
};

// GET and DELETE carry a body only when the call gives one.
bool carries_body(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

// A header whose value is not a string is skipped, but a bad name or value fails the whole plan.
// For example, body {"a":1} with no Content-Type header gives the text {"a":1} and "Content-Type:
// application/json". A GET with no body gets neither a body nor a Content-Type line, but it still
// gets "Expect:".
Result<RequestPlan> plan_request(const Json& arguments, std::string method) {
  RequestPlan plan{std::move(method), {}, {}};
  bool names_content_type = false;
  bool names_expect = false;
  auto headers = arguments.find("headers");
  if (headers != arguments.end() && headers->is_object()) {
    for (const auto& [name, value] : headers->items()) {
      if (!value.is_string()) continue;
      const auto& text = value.get_ref<const std::string&>();
      if (!platform::is_header_name(name))
        return fail(fmt::format("invalid HTTP header name '{}'", name));
      if (!platform::is_header_value(text)) {
        return fail(fmt::format("invalid HTTP header value for '{}'", name));
      }
      // Lowercased so that "Content-Type" and "CONTENT-TYPE" both count as naming the header,
      // whichever spelling the call used.
      const std::string key = lower(name);
      names_content_type = names_content_type || key == "content-type";
      names_expect = names_expect || key == "expect";
      // "Name:" with nothing after it would tell curl to drop the header; "Name;" sends it empty.
      plan.header_lines.push_back(text.empty() ? name + ";" : name + ": " + text);
    }
  }
  auto body = arguments.find("body");
  // Every non-string JSON value is serialized, null and numbers included, so a body of null sends
  // the text null.
  if (body != arguments.end() && !body->is_string()) {
    plan.body = platform::to_compact(*body);
    if (!names_content_type) plan.header_lines.emplace_back("Content-Type: application/json");
  } else {
    if (body != arguments.end()) {
      plan.body = body->get<std::string>();
    } else if (carries_body(plan.method)) {
      plan.body = std::string();  // sent with "Content-Length: 0", as servers expect
    }
    // Otherwise curl would label the body as a submitted form.
    if (plan.body && !names_content_type) plan.header_lines.emplace_back("Content-Type:");
  }
  // curl would wait for a "100 Continue" before sending large bodies.
  if (!names_expect) plan.header_lines.emplace_back("Expect:");
  return plan;
}

// What arrives: the head of the final response and its body, both bounded.
class Reception {
 public:
  // curl hands over size*count bytes together with the Reception registered as its data pointer.
  // Returning fewer bytes than it handed over makes curl abort the transfer.
  static size_t on_header(char* data, size_t size, size_t count, void* self) {
    return static_cast<Reception*>(self)->header_line({data, size * count});
  }
  static size_t on_body(char* data, size_t size, size_t count, void* self) {
    return static_cast<Reception*>(self)->body_bytes({data, size * count});
  }

  bool head_complete() const { return head_complete_; }
  bool head_too_large() const { return head_too_large_; }
  bool body_too_large() const { return body_too_large_; }
  std::string_view body() const { return body_; }
  const Json& headers() const { return headers_; }
  const std::string& content_type() const { return content_type_; }

 private:
  size_t header_line(std::string_view raw) {
    // Counts the lines of every head, interim heads and trailers included, so the limit bounds
    // everything received before and after the body.
    head_bytes_ += raw.size();
    if (head_bytes_ > kMaxCollectedBytes) {
      head_too_large_ = true;
      return 0;  // aborts the transfer
    }
    const std::string_view line = platform::trim_whitespace(raw);
    if (line.starts_with("HTTP/")) {
      // A new response head (after a 1xx answer): only the last one counts.
      headers_ = Json::object();
      content_type_.clear();
      const auto space = line.find(' ');
      // "HTTP/1.1 100 Continue" gives "100 Continue" after the first space, which starts with '1',
      // so that head is interim. Its blank line then leaves head_complete_ false, and the next
      // head is collected instead.
      interim_ = space != std::string_view::npos && line.substr(space + 1).starts_with('1');
      head_complete_ = false;
    } else if (line.empty()) {
      if (!interim_) head_complete_ = true;
    } else if (!head_complete_) {  // lines after the head are trailers
      add_header(line);
    }
    return raw.size();
  }

  void add_header(std::string_view line) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return;
    const std::string name = lower(platform::trim_whitespace(line.substr(0, colon)));
    const std::string_view value = platform::trim_whitespace(line.substr(colon + 1));
    // A repeated name keeps the last value.
    headers_[name] = is_printable_value(value) ? std::string(value) : std::string();
    // Keeps the raw value even when headers_ stored "" because the value was not printable, so
    // charset_of still sees the charset.
    if (name == "content-type") content_type_ = value;
  }

  size_t body_bytes(std::string_view bytes) {
    // Checked before appending, so body_ never grows past kMaxCollectedBytes.
    if (body_.size() + bytes.size() > kMaxCollectedBytes) {
      body_too_large_ = true;
      return 0;  // aborts the transfer
    }
    body_.append(bytes);
    return bytes.size();
  }

  Json headers_ = Json::object();
  std::string content_type_;
  std::string body_;
  std::size_t head_bytes_ = 0;
  // Whether the head being read belongs to a 1xx response.
  bool interim_ = false;
  bool head_complete_ = false;
  bool head_too_large_ = false;
  bool body_too_large_ = false;
};

// The "charset" parameter of a Content-Type value ("" when it names none).
std::string charset_of(std::string_view content_type) {
  // Trace of "text/html; charset=\"ISO-8859-1\"": the parameter after the first ';' has the name
  // "charset", and the quotes are removed, which gives ISO-8859-1. For the last parameter, next is
  // npos and substr stops at the end. The first charset parameter wins.
  std::size_t at = content_type.find(';');
  while (at != std::string_view::npos) {
    const std::size_t next = content_type.find(';', at + 1);
    const std::string_view parameter =
        platform::trim_whitespace(content_type.substr(at + 1, next - at - 1));
    const auto equals = parameter.find('=');
    if (equals != std::string_view::npos &&
        lower(platform::trim_whitespace(parameter.substr(0, equals))) == "charset") {
      std::string_view value = platform::trim_whitespace(parameter.substr(equals + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
    at = next;
  }
  return {};
}

Result<CurlUrl> parse_url(const std::string& text) {
  // Checked first because c_str would end the text at the NUL and curl would parse a different
  // URL.
  if (has_nul(text)) return fail("URL contains a NUL byte");
  CurlUrl url(curl_url());
  if (!url) return fail(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  // No scheme guessing: "example.com" is refused rather than fetched over plain HTTP. Spaces
  // and non-ASCII characters are percent-encoded, as browsers do.
  const CURLUcode rc =
      curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_ALLOW_SPACE | CURLU_URLENCODE);
  if (rc != CURLUE_OK) return fail(curl_url_strerror(rc));
  return url;
}

Result<void> fill_header_list(platform::CurlHeaderList& list,
                              const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    if (!list.append(line)) return fail(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  }
  return {};
}

// The status is reported for every code, so a 404 comes back as an answer and not as a failure.
std::string http_result(long status, const Reception& reception) {
  Json result = Json::object();
  result["body"] = decode_text(reception.body(), charset_of(reception.content_type()));
  result["headers"] = reception.headers();
  result["status"] = status;
  return platform::to_compact(result);
}

std::string timed_out_text(std::uint64_t timeout) {
  return fmt::format("HTTP request timed out after {}s", timeout);
}

Result<std::string> send(const HttpDestination& destination, const RequestPlan& plan,
                         std::uint64_t timeout, std::stop_token stop) {
  if (!platform::curl_ready()) {
    return fail("HTTP request failed: " + std::string(curl_easy_strerror(CURLE_FAILED_INIT)));
  }
  auto url = parse_url(destination.url);
  if (!url) return fail("HTTP request failed: " + url.error().message);
  platform::CurlHeaderList headers;
  if (auto filled = fill_header_list(headers, plan.header_lines); !filled) {
    return fail("HTTP request failed: " + filled.error().message);
  }
  CurlHandle handle(curl_easy_init());
  if (!handle) {
    return fail("HTTP request failed: " + std::string(curl_easy_strerror(CURLE_FAILED_INIT)));
  }

  CURL* curl = handle.get();
  // Lives until send returns, so it covers the whole transfer in which curl consults it.
  ConnectionPin pin(destination);
  if (!pin.apply(curl)) {
    return fail("HTTP request failed: " + std::string(curl_easy_strerror(CURLE_OUT_OF_MEMORY)));
  }
  // The error buffer and the reception are targets that curl writes into during perform, so both
  // must outlive that call.
  char error_text[CURL_ERROR_SIZE] = {};
  Reception reception;
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CURLU, url->get());
  // Other schemes, such as file or ftp, are refused by curl when the transfer starts.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Reception::on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reception);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Reception::on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reception);
  if (plan.body) {
    // The size is set explicitly, so bodies that hold NUL bytes are sent whole; plan outlives the
    // transfer, so the data curl reads stays valid.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(plan.body->size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, plan.body->data());
  }
  // When a body is set, curl sends POST; CUSTOMREQUEST replaces that word with PUT, PATCH or
  // DELETE. A plain GET without a body is left as it is.
  if (plan.method != "GET" || plan.body) {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, plan.method.c_str());
  }
  // curl reads 0 as "no limit"; a limit of 0 s has passed before anything could be sent.
  if (timeout == 0) return fail(timed_out_text(timeout));
  // One limit for the whole request. Connecting counts towards it, and curl's own connect limit
  // (300 s) is set to the same value so that it can never end a request early under another
  // number.
  const long timeout_millis = static_cast<long>(timeout * 1000);
  // With the 600 s ceiling that http_request reads, the limit is at most 600000 ms and fits in a
  // long.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_millis);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeout_millis);

  const auto performed = platform::perform_until_stopped(curl, std::move(stop));
  if (performed.cancelled) return fail_cancelled();
  const CURLcode rc = performed.code;
  // Checked first, so a request that runs out of time is reported as timed out whatever else went
  // wrong.
  if (rc == CURLE_OPERATION_TIMEDOUT) return fail(timed_out_text(timeout));
  // A connection to an address that was not checked makes the transfer fail. The pin's note tells
  // that case apart from an ordinary connection error.
  if (rc != CURLE_OK && !pin.refused_address().empty()) {
    return fail(
        fmt::format("HTTP request refused: the connection would have gone to {}, which "
                    "is not the address that was checked",
                    pin.refused_address()));
  }
  if (rc != CURLE_OK) {
    const std::string description = error_text[0] != '\0' ? error_text : curl_easy_strerror(rc);
    // The size limits are tested before the general case, because both end the transfer with
    // curl's generic write error, whose text would not mention the limit. head_complete means the
    // response itself arrived, so the failure lies in reading its body.
    if (reception.body_too_large()) {
      return fail(
          fmt::format("Failed to read response body: body is larger than {}", kMaxCollectedText));
    }
    if (reception.head_too_large()) {
      return fail(
          fmt::format("HTTP request failed: response head is larger than {}", kMaxCollectedText));
    }
    if (reception.head_complete()) return fail("Failed to read response body: " + description);
    return fail("HTTP request failed: " + description);
  }
  long status = 0;
  // The code of the last response received; interim 1xx heads were replaced as they arrived.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return http_result(status, reception);
}

}  // namespace

bool http_arguments_sendable(const Json& arguments) {
  if (string_argument(arguments, "url") == nullptr) return false;
  std::string method = requested_method(arguments);
  if (std::find(std::begin(kAcceptedMethods), std::end(kAcceptedMethods), method) ==
      std::end(kAcceptedMethods)) {
    return false;
  }
  // Calls the same plan_request, so header names and values are checked exactly as http_request
  // checks them.
  return plan_request(arguments, std::move(method)).has_value();
}

Result<std::string> http_request(const Json& arguments, std::stop_token stop,
                                 const HttpDestination* checked) {
  const std::string* url = string_argument(arguments, "url");
  if (url == nullptr) return fail("Missing 'url' argument");
  std::string method = requested_method(arguments);
  if (std::find(std::begin(kAcceptedMethods), std::end(kAcceptedMethods), method) ==
      std::end(kAcceptedMethods)) {
    return fail("Unsupported HTTP method: " + method);
  }
  auto plan = plan_request(arguments, std::move(method));
  if (!plan) return fail("HTTP request failed: " + plan.error().message);
  const std::uint64_t timeout =
      timeout_seconds(arguments, kHttpDefaultTimeoutSeconds, kHttpLongestTimeoutSeconds);
  // A destination that was checked earlier is used only for exactly the same URL text; any other
  // URL is checked again here, with the same time limit bounding name resolution.
  if (checked != nullptr && checked->url == *url) {
    return send(*checked, *plan, timeout, std::move(stop));
  }
  const auto destination = PAVONIX_TRY(check_http_destination(*url, timeout, stop));
  return send(destination, *plan, timeout, std::move(stop));
}

}  // namespace pavonix::tools
