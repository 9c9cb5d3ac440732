/*
 * Decides where an HTTP tool request would go before it is sent. It reads the URL as libcurl does,
 * picks the proxy libcurl would take from the environment, and classifies the host: by its own
 * text when a proxy will resolve it, or by every address a resolver answers, which runs on a
 * detached thread so a stop or a time limit can end the wait. A link-local destination is refused,
 * and a local one is marked. ConnectionPin then ties the request to what was checked: the chosen
 * proxy alone, or the checked addresses given to libcurl as its resolution, with every socket it
 * opens compared against them. A replaceable resolver hook, guarded by a mutex, stands in for the
 * system resolver.
 */
#include "tools/http_destination.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "tools/common.hpp"

namespace pavonix::tools {

namespace {

// ---- addresses ----

bool in_network(std::uint32_t address, std::uint32_t network, int bits) {
  return (address >> (32 - bits)) == (network >> (32 - bits));
}

AddressKind ipv4_kind(std::uint32_t a) {
  // Link-local is tested first, since it is refused outright while the other local ranges are only
  // marked.
  if (in_network(a, 0xA9FE0000, 16)) return AddressKind::link_local;  // 169.254.0.0/16
  const bool local = in_network(a, 0x7F000000, 8)                     // loopback
                     || in_network(a, 0x00000000, 8)    // "this host": 0.0.0.0 reaches loopback
                     || in_network(a, 0x0A000000, 8)    // 10.0.0.0/8
                     || in_network(a, 0xAC100000, 12)   // 172.16.0.0/12
                     || in_network(a, 0xC0A80000, 16)   // 192.168.0.0/16
                     || in_network(a, 0x64400000, 10);  // 100.64.0.0/10, shared by carriers
  return local ? AddressKind::local : AddressKind::public_address;
}

// The bytes are in network order, most significant first.
std::uint32_t ipv4_at(const unsigned char* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

bool all_zero(const unsigned char* bytes, std::size_t count) {
  return std::all_of(bytes, bytes + count, [](unsigned char b) { return b == 0; });
}

AddressKind ipv6_kind(const unsigned char* b) {
  // The 0xc0 mask on the second byte covers fe80 through febf.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return AddressKind::link_local;  // fe80::/10
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return AddressKind::local;  // fec0::/10, site-local
  if ((b[0] & 0xfe) == 0xfc) return AddressKind::local;                  // fc00::/7, unique local
  // An IPv4 address inside (::ffff:a.b.c.d, ::a.b.c.d with :: and ::1 among them, and NAT64's
  // 64:ff9b::a.b.c.d) leads where that address leads.
  if (all_zero(b, 10) && ((b[10] == 0xff && b[11] == 0xff) || (b[10] == 0 && b[11] == 0))) {
    return ipv4_kind(ipv4_at(b + 12));
  }
  // 64:ff9b::/96: four fixed bytes, eight zero bytes, then the IPv4 address.
  if (b[0] == 0 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && all_zero(b + 4, 8)) {
    return ipv4_kind(ipv4_at(b + 12));
  }
  return AddressKind::public_address;
}

// "[::1]" and "fe80::1%eth0" as the bare address.
std::string_view bare_address(std::string_view text) {
  // Example: "[::1]" becomes "::1" and "fe80::1%eth0" becomes "fe80::1"; the zone is dropped.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  return text.substr(0, text.find('%'));
}

struct ParsedAddress {
  int family = AF_UNSPEC;
  std::array<unsigned char, 16> bytes{};
};

std::optional<ParsedAddress> parse_address(std::string_view text) {
  const std::string bare(bare_address(text));
  ParsedAddress parsed;
  // inet_pton takes only the four-part dotted form for IPv4, so shorthand like "127.1" is not an
  // address here and goes to the resolver.
  if (::inet_pton(AF_INET, bare.c_str(), parsed.bytes.data()) == 1) {
    parsed.family = AF_INET;
    return parsed;
  }
  if (::inet_pton(AF_INET6, bare.c_str(), parsed.bytes.data()) == 1) {
    parsed.family = AF_INET6;
    return parsed;
  }
  return std::nullopt;
}

std::string address_text(int family, const void* bytes) {
  char text[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(family, bytes, text, sizeof text) == nullptr) return {};
  return text;
}

// The one spelling of a numeric address that is compared.
std::optional<std::string> canonical_address(std::string_view text) {
  // Example: "0:0::1" and "::1" both come out as "::1", so the checked list and the socket's
  // address compare as text.
  auto parsed = parse_address(text);
  if (!parsed) return std::nullopt;
  return address_text(parsed->family, parsed->bytes.data());
}

std::optional<std::string> socket_address_text(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    return address_text(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
  }
  if (address->sa_family == AF_INET6) {
    return address_text(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
  }
  return std::nullopt;
}

// ---- the URL and its proxy ----

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  // Only ASCII letters are lowered, whatever the locale.
  std::ranges::transform(out, out.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return out;
}

struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

struct UrlParts {
  std::string scheme;
  std::string host;  // without brackets
  std::uint16_t port = 0;
};

Result<std::string> url_part(CURLU* url, CURLUPart part, unsigned int flags = 0) {
  char* text = nullptr;
  const CURLUcode rc = curl_url_get(url, part, &text, flags);
  if (rc != CURLUE_OK) return fail(curl_url_strerror(rc));
  std::string out(text);
  // libcurl's strings are freed with curl_free.
  curl_free(text);
  return out;
}

// Read as the request itself reads it (tools/http_ops.cpp).
Result<UrlParts> url_parts(const std::string& text) {
  if (has_nul(text)) return fail("URL contains a NUL byte");
  std::unique_ptr<CURLU, CurlUrlDeleter> url(curl_url());
  if (!url) return fail(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  const CURLUcode rc =
      curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_ALLOW_SPACE | CURLU_URLENCODE);
  if (rc != CURLUE_OK) return fail(curl_url_strerror(rc));
  UrlParts parts;
  parts.scheme = lower_ascii(PAVONIX_TRY(url_part(url.get(), CURLUPART_SCHEME)));
  if (parts.scheme != "http" && parts.scheme != "https") {
    return fail(fmt::format("Protocol \"{}\" not supported", parts.scheme));
  }
  // The name as it goes to the resolver: international names in their ASCII form.
  const std::string host = PAVONIX_TRY(url_part(url.get(), CURLUPART_HOST, CURLU_PUNYCODE));
  // curl gives an IPv6 host in brackets; they are stripped here.
  parts.host = std::string(bare_address(host));
  // CURLU_DEFAULT_PORT fills in the scheme's port, 80 or 443, when the URL names none.
  const std::string port = PAVONIX_TRY(url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT));
  parts.port = static_cast<std::uint16_t>(std::stoul(port));
  return parts;
}

std::optional<std::string> env_value(const platform::EnvLookup& env, const char* name) {
  auto value = env(name);
  // An empty variable counts as unset.
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// Whether `host` is inside the network "address/bits".
bool in_cidr(const ParsedAddress& host, std::string_view cidr) {
  const auto slash = cidr.find('/');
  auto network = parse_address(cidr.substr(0, slash));
  if (!network || network->family != host.family) return false;
  const int width = host.family == AF_INET ? 32 : 128;
  int bits = width;
  if (slash != std::string_view::npos) {
    const std::string count(cidr.substr(slash + 1));
    if (count.empty() || count.find_first_not_of("0123456789") != std::string::npos) return false;
    // At most four digits are read, so stoi cannot overflow; example: "/33" on an IPv4 network is
    // cut to 32. Without a slash, all bits must match.
    bits = std::min(width, std::stoi(count.substr(0, 4)));
  }
  for (int i = 0; i < bits; ++i) {
    // Bit i sits in byte i/8, counted from the most significant bit.
    const unsigned char mask = static_cast<unsigned char>(0x80 >> (i % 8));
    if ((host.bytes[i / 8] & mask) != (network->bytes[i / 8] & mask)) return false;
  }
  return true;
}

// The no_proxy rules as libcurl has them: "*" is every host; a name matches itself and the
// names beneath it (a leading dot is optional); an address matches itself or its network.
bool bypasses_proxy(std::string_view list, const std::string& host) {
  const std::string name = lower_ascii(host);
  const auto address = parse_address(host);
  // `at <= size` visits a final empty entry after a trailing comma, which is skipped; the loop
  // ends once `at` passes the end.
  for (std::size_t at = 0; at <= list.size();) {
    const std::size_t end = std::min(list.find(',', at), list.size());
    std::string entry = lower_ascii(platform::trim_whitespace(list.substr(at, end - at)));
    at = end + 1;
    if (entry == "*") return true;
    if (entry.empty()) continue;
    // An address host is matched only as an address or network, never as a name suffix.
    if (address) {
      if (in_cidr(*address, bare_address(entry))) return true;
      continue;
    }
    if (entry.starts_with('.')) entry.erase(0, 1);
    // Example: host "db.lan" matches the entry ".lan" (now "lan") by its suffix ".lan"; "mylan"
    // does not, because the dot is required.
    if (name == entry || (name.size() > entry.size() && name.ends_with("." + entry))) {
      return true;
    }
  }
  return false;
}

// The proxy libcurl would take for this URL from the environment (it leaves HTTP_PROXY in
// capitals alone: a CGI program gets it from a request header).
std::optional<std::string> proxy_for(const UrlParts& url, const platform::EnvLookup& env) {
  // For http only the lowercase name is read; for https the lowercase name comes first, then the
  // capitals.
  auto proxy =
      url.scheme == "http"
          ? env_value(env, "http_proxy")
          : env_value(env, "https_proxy").or_else([&] { return env_value(env, "HTTPS_PROXY"); });
  if (!proxy)
    proxy = env_value(env, "all_proxy").or_else([&] { return env_value(env, "ALL_PROXY"); });
  if (!proxy) return std::nullopt;
  auto no_proxy = env_value(env, "no_proxy").or_else([&] { return env_value(env, "NO_PROXY"); });
  // A bypassed host is reached directly, so it is resolved and checked below like any other.
  if (no_proxy && bypasses_proxy(*no_proxy, url.host)) return std::nullopt;
  return proxy;
}

// "localhost" and the names beneath it never leave the machine.
bool is_localhost_name(const std::string& host) {
  const std::string name = lower_ascii(host);
  return name == "localhost" || name.ends_with(".localhost");
}

// ---- resolving ----

std::mutex resolver_mutex;

HostResolver& resolver_hook() {
  // Empty until set_host_resolver gives it a function; while empty, system_resolve is used.
  static HostResolver hook;
  return hook;
}

HostResolver current_resolver() {
  std::lock_guard lock(resolver_mutex);
  // A copy is taken under the lock, so the resolver thread keeps its function even if the hook is
  // replaced.
  return resolver_hook();
}

Result<std::vector<std::string>> system_resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // SOCK_STREAM keeps getaddrinfo from listing each address once per socket type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    return fail("Could not resolve host: " + host);
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
  std::vector<std::string> addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    auto text = socket_address_text(entry->ai_addr);
    // Duplicates are dropped and the order is kept.
    if (text && std::ranges::find(addresses, *text) == addresses.end()) addresses.push_back(*text);
  }
  if (addresses.empty()) return fail("Could not resolve host: " + host);
  return addresses;
}

// Resolves on a thread of its own, since the system resolver can neither be stopped nor given a
// time limit: a stop or the limit ends the wait, and the answer, when it comes, goes nowhere.
Result<std::vector<std::string>> resolve(const std::string& host, std::uint64_t timeout_seconds,
                                         std::stop_token stop) {
  struct Wait {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<Result<std::vector<std::string>>> answer;
  };
  // Shared so the Wait outlives this function when a stop or the time limit returns first and the
  // thread answers later.
  auto wait = std::make_shared<Wait>();
  platform::spawn_detached([wait, host, resolver = current_resolver()] {
    auto answer = resolver ? resolver(host) : system_resolve(host);
    std::lock_guard lock(wait->mutex);
    wait->answer = std::move(answer);
    wait->changed.notify_all();
  });
  // Notifying under the mutex means the wake cannot fall between the waiter's predicate check and
  // its sleep.
  std::stop_callback wake(stop, [wait] {
    std::lock_guard lock(wait->mutex);
    wait->changed.notify_all();
  });
  std::unique_lock lock(wait->mutex);
  wait->changed.wait_for(lock, std::chrono::seconds(timeout_seconds),
                         [&] { return wait->answer.has_value() || stop.stop_requested(); });
  // A stop wins even if an answer has already arrived.
  if (stop.stop_requested()) return fail_cancelled();
  if (!wait->answer) {
    return fail(fmt::format("HTTP request timed out after {}s", timeout_seconds));
  }
  if (!*wait->answer) return fail("HTTP request failed: " + wait->answer->error().message);
  std::vector<std::string> addresses;
  for (const auto& answered : **wait->answer) {
    // Each answer is put in canonical spelling; a hook that answers something other than a numeric
    // address fails the request.
    auto canonical = canonical_address(answered);
    if (!canonical) return fail("HTTP request failed: the resolver answered " + answered);
    addresses.push_back(std::move(*canonical));
  }
  if (addresses.empty()) return fail("HTTP request failed: Could not resolve host: " + host);
  return addresses;
}

Error link_local_refusal(const std::string& host, const std::string& address) {
  // A literal address is named once; a name is named together with the address it led to.
  if (host == address) {
    return Error(fmt::format(
        "HTTP request refused: {} is a link-local address, which tools may not reach", address));
  }
  return Error(
      fmt::format("HTTP request refused: {} leads to the link-local address {}, which "
                  "tools may not reach",
                  host, address));
}

}  // namespace

// Answers nullopt for a name, so callers can tell names from addresses.
std::optional<AddressKind> address_kind(std::string_view text) {
  auto parsed = parse_address(text);
  if (!parsed) return std::nullopt;
  if (parsed->family == AF_INET) return ipv4_kind(ipv4_at(parsed->bytes.data()));
  return ipv6_kind(parsed->bytes.data());
}

Result<HttpDestination> check_http_destination(const std::string& url,
                                               std::uint64_t timeout_seconds, std::stop_token stop,
                                               const platform::EnvLookup& env) {
  auto parts = url_parts(url);
  if (!parts) return fail("HTTP request failed: " + parts.error().message);
  HttpDestination destination;
  destination.url = url;
  destination.host = parts->host;
  destination.port = parts->port;
  destination.proxy = proxy_for(*parts, env);

  // With a proxy nothing is resolved here: a literal address is classified, "localhost" names
  // count as local, and any other name counts as public.
  if (destination.proxy) {
    // The proxy resolves the name: only what the name itself shows counts.
    const auto kind =
        address_kind(destination.host)
            .value_or(is_localhost_name(destination.host) ? AddressKind::local
                                                          : AddressKind::public_address);
    if (kind == AddressKind::link_local) {
      return std::unexpected(link_local_refusal(destination.host, destination.host));
    }
    destination.local = kind == AddressKind::local;
    return destination;
  }

  // Example: the host "0:0::1" becomes "::1", and that single address is the whole list.
  if (auto literal = canonical_address(destination.host)) {
    destination.host = *literal;
    destination.addresses = {*literal};
  } else {
    destination.addresses = PAVONIX_TRY(resolve(destination.host, timeout_seconds, stop));
  }
  // One link-local address refuses the whole request, even when the others are public; one local
  // address marks it local.
  for (const auto& address : destination.addresses) {
    const auto kind = address_kind(address);
    if (kind == AddressKind::link_local) {
      return std::unexpected(link_local_refusal(destination.host, address));
    }
    if (kind == AddressKind::local) destination.local = true;
  }
  return destination;
}

void set_host_resolver(HostResolver resolver) {
  std::lock_guard lock(resolver_mutex);
  // Replaces the hook for every later resolve; an empty function brings back the system resolver.
  resolver_hook() = std::move(resolver);
}

// ---- ConnectionPin ----

ConnectionPin::ConnectionPin(const HttpDestination& destination) : destination_(destination) {}

bool ConnectionPin::apply(CURL* curl) {
  if (destination_.proxy) {
    // This proxy and no other: the environment was read once, when the destination was checked.
    curl_easy_setopt(curl, CURLOPT_PROXY, destination_.proxy->c_str());
    // An empty no-proxy list keeps no_proxy in the environment from sending the request around the
    // proxy.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
    return true;
  }
  // An empty string turns the proxy off.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");  // none, whatever the environment says
  // A literal address needs no resolve entry.
  if (!address_kind(destination_.host)) {
    // The name resolves to the addresses checked, and only to them.
    std::string entry = fmt::format("{}:{}:", destination_.host, destination_.port);
    for (std::size_t i = 0; i < destination_.addresses.size(); ++i) {
      const std::string& address = destination_.addresses[i];
      if (i > 0) entry += ',';
      entry += address.find(':') != std::string::npos ? "[" + address + "]" : address;
    }
    if (!resolve_.append(entry)) return false;
    curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve_.get());
  }
  // And every connection is checked as its socket opens, whatever led curl there.
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &ConnectionPin::open_socket);
  // `this` is the callback's data, so the pin must outlive the transfer and stay at this address.
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, this);
  return true;
}

curl_socket_t ConnectionPin::open_socket(void* self, curlsocktype purpose, curl_sockaddr* address) {
  auto& pin = *static_cast<ConnectionPin*>(self);
  // Only sockets for a connection are checked; other purposes get a socket unchecked.
  if (purpose == CURLSOCKTYPE_IPCXN) {
    const auto text = socket_address_text(&address->addr);
    // inet_ntop spells the address the same way canonical_address does, so a text compare is
    // enough.
    if (!text ||
        std::ranges::find(pin.destination_.addresses, *text) == pin.destination_.addresses.end()) {
      // The refused address is kept in the pin, and CURL_SOCKET_BAD makes curl fail that
      // connection.
      pin.refused_address_ = text.value_or("an address of another family");
      return CURL_SOCKET_BAD;
    }
  }
  // Close-on-exec, as curl's own sockets are: a tool's child process must not inherit it.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace pavonix::tools
