// Where an HTTP tool request may go, decided once before it is asked about and sent.
//
// A tool's request can be steered by whatever text the model has read, so its destination is
// checked: addresses on the link-local ranges (169.254.0.0/16, fe80::/10), where cloud
// metadata services hand out credentials, are refused whatever the name; loopback and private
// ranges are allowed but marked local, so that the user sees it before allowing the call. A
// host name is resolved once, and the request then connects only to the addresses that were
// checked, so a name that answers differently the second time cannot get around the rule.
// When a proxy is configured for the URL (http_proxy, https_proxy, all_proxy, no_proxy, as
// libcurl reads them), the proxy resolves the name: the rule then applies to the host name as
// given, and the request goes through that proxy and no other.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/curl_support.hpp"
#include "platform/data_dir.hpp"
#include "platform/result.hpp"

namespace pavonix::tools {

enum class AddressKind {
  public_address,
  local,       // loopback, "this host", private and shared networks, unique local IPv6
  link_local,  // refused
};

// The kind of a numeric IPv4 or IPv6 address (brackets allowed; an IPv4 address inside an IPv6
// one counts as itself); nullopt when `text` is no numeric address.
std::optional<AddressKind> address_kind(std::string_view text);

struct HttpDestination {
  std::string url;   // the URL that was checked
  std::string host;  // the URL's host name, or its address without brackets
  std::uint16_t port = 0;
  // The numeric addresses the request may connect to, each checked; empty when the request
  // goes through `proxy`.
  std::vector<std::string> addresses;
  std::optional<std::string> proxy;
  // Loopback or a private network: for a proxied request, as far as the name shows it.
  bool local = false;
};

// Checks the destination of `url`: the proxy it goes through, else the host's addresses,
// resolved once. Fails with "HTTP request refused: ..." for a link-local destination, with
// "HTTP request failed: ..." for a URL that does not parse or a name that does not resolve, with
// "HTTP request timed out after Ns" when resolving takes longer than `timeout_seconds`, and with
// ErrorKind::cancelled when `stop` ends the wait. `env` supplies the proxy variables.
Result<HttpDestination> check_http_destination(
    const std::string& url, std::uint64_t timeout_seconds, std::stop_token stop = {},
    const platform::EnvLookup& env = platform::process_env);

// Holds one request to its checked destination: through its proxy and no other, or to the
// checked addresses alone (libcurl's resolve override for the name, and a check of each address
// as its socket opens, whatever led libcurl there). Lives as long as the transfer.
class ConnectionPin {
 public:
  explicit ConnectionPin(const HttpDestination& destination);
  ConnectionPin(const ConnectionPin&) = delete;
  ConnectionPin& operator=(const ConnectionPin&) = delete;

  // Sets `curl` up; false when memory ran out.
  bool apply(CURL* curl);
  // The address a connection was about to go to although it was not checked; empty when none.
  const std::string& refused_address() const { return refused_address_; }

 private:
  static curl_socket_t open_socket(void* self, curlsocktype purpose, curl_sockaddr* address);

  const HttpDestination& destination_;
  platform::CurlHeaderList resolve_;  // a curl string list, as header lists are
  std::string refused_address_;
};

// Answers the numeric addresses of a host name, as the system resolver would.
using HostResolver = std::function<Result<std::vector<std::string>>(const std::string& host)>;

// Replaces the system resolver for this process (tests answer names as they choose, which then
// reach libcurl as its resolve override); an empty one brings the system's back.
void set_host_resolver(HostResolver resolver);

}  // namespace pavonix::tools
