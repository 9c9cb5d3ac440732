// Where an HTTP tool request may go: the kind of each address, the proxy taken from the
// environment, and a name resolved once.
#include "tools/http_destination.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <string>

#include "support/resolver_override.hpp"

namespace pavonix::tools {
namespace {

TEST(HttpDestination, AddressKinds) {
  struct Case {
    const char* address;
    std::optional<AddressKind> kind;
    const char* why;
  };
  using enum AddressKind;
  const Case cases[] = {
      {"169.254.169.254", link_local, "cloud metadata services"},
      {"169.254.0.1", link_local, "the whole 169.254.0.0/16"},
      {"fe80::1", link_local, "fe80::/10"},
      {"[febf::1]", link_local, "the top of fe80::/10, in brackets"},
      {"fe80::1%eth0", link_local, "with a zone"},
      {"::ffff:169.254.169.254", link_local, "an IPv4-mapped IPv6 address is its IPv4 address"},
      {"64:ff9b::a9fe:a9fe", link_local, "so is NAT64's form"},
      {"127.0.0.1", local, "loopback"},
      {"127.255.0.9", local, "all of 127.0.0.0/8"},
      {"0.0.0.0", local, "reaches this machine on Linux"},
      {"::1", local, "IPv6 loopback"},
      {"::", local, "the unspecified IPv6 address"},
      {"::ffff:127.0.0.1", local, "mapped loopback"},
      {"10.20.30.40", local, "10.0.0.0/8"},
      {"172.16.0.1", local, "172.16.0.0/12"},
      {"172.31.255.255", local, "its last address"},
      {"192.168.1.1", local, "192.168.0.0/16"},
      {"100.64.0.1", local, "shared by carriers"},
      {"fd12:3456::1", local, "unique local fc00::/7"},
      {"fec0::1", local, "the old site-local range"},
      {"172.32.0.1", public_address, "just past 172.16.0.0/12"},
      {"169.253.255.255", public_address, "just below 169.254.0.0/16"},
      {"93.184.216.34", public_address, "an ordinary address"},
      {"2001:db8::1", public_address, "an ordinary IPv6 address"},
      {"fec0", std::nullopt, "no address"},
      {"example.com", std::nullopt, "a name"},
      {"", std::nullopt, "nothing"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(address_kind(c.address), c.kind) << c.address << ": " << c.why;
  }
}

// The proxy comes from the variables libcurl reads; with one, the name is left to it and only
// what the URL itself shows is checked.
TEST(HttpDestination, AProxyTakesTheNameAsGiven) {
  std::atomic<int> resolved = 0;
  // Every name resolves to one public address, and each lookup is counted, so the proxied cases
  // can show that no lookup happened.
  test::ResolverOverride names([&](const std::string&) -> Result<std::vector<std::string>> {
    ++resolved;
    return std::vector<std::string>{"93.184.216.34"};
  });
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    const char* url;
    std::optional<std::string> proxy;
    bool local;
    const char* why;
  };
  // Each case gives the variables that are set, the URL, the proxy expected to be picked, whether
  // the destination counts as local, and the reason shown by SCOPED_TRACE.
  const Case cases[] = {
      {{{"http_proxy", "http://proxy:3128"}},
       "http://example.test/",
       "http://proxy:3128",
       false,
       "http takes http_proxy"},
      {{{"HTTP_PROXY", "http://proxy:3128"}},
       "http://example.test/",
       std::nullopt,
       false,
       "but not HTTP_PROXY in capitals"},
      {{{"HTTPS_PROXY", "http://proxy:3128"}},
       "https://example.test/",
       "http://proxy:3128",
       false,
       "https takes either spelling"},
      {{{"ALL_PROXY", "socks5h://proxy:1080"}},
       "https://example.test/",
       "socks5h://proxy:1080",
       false,
       "all_proxy is the fallback"},
      {{{"all_proxy", "http://proxy:3128"}, {"no_proxy", "*"}},
       "http://example.test/",
       std::nullopt,
       false,
       "no_proxy=* turns it off"},
      {{{"all_proxy", "http://proxy:3128"}, {"NO_PROXY", "other.test, .example.test"}},
       "http://www.example.test/",
       std::nullopt,
       false,
       "a domain and the names beneath it"},
      {{{"all_proxy", "http://proxy:3128"}, {"no_proxy", "example.test"}},
       "http://notexample.test/",
       "http://proxy:3128",
       false,
       "but not a longer name"},
      {{{"all_proxy", "http://proxy:3128"}, {"no_proxy", "10.0.0.0/8"}},
       "http://10.1.2.3/",
       std::nullopt,
       true,
       "an address inside a network"},
      {{{"all_proxy", "http://proxy:3128"}},
       "http://localhost:8080/",
       "http://proxy:3128",
       true,
       "localhost is local by its name"},
      {{{"all_proxy", "http://proxy:3128"}},
       "http://[::1]:8080/",
       "http://proxy:3128",
       true,
       "an address written in the URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Stands in for the environment: only the case's own map is read, and a missing variable gives
    // nullopt, so real variables cannot leak into a case.
    const auto env = [&](const char* name) -> std::optional<std::string> {
      auto found = c.env.find(name);
      if (found == c.env.end()) return std::nullopt;
      return found->second;
    };
    // Reset for each case, so the check below sees only this case's lookups.
    resolved = 0;
    // The arguments are the URL, a time limit in seconds, a default stop token and the variable
    // lookup.
    auto destination = check_http_destination(c.url, 5, {}, env);
    ASSERT_TRUE(destination) << destination.error().message;
    EXPECT_EQ(destination->proxy, c.proxy);
    EXPECT_EQ(destination->local, c.local);
    // A proxied name is never resolved here.
    if (c.proxy) {
      EXPECT_EQ(resolved, 0);
      EXPECT_TRUE(destination->addresses.empty());
    }
  }

  const auto proxied = [](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "http_proxy") return "http://proxy:3128";
    return std::nullopt;
  };
  // Even behind a proxy, an address written in the URL is checked, and a link-local one is
  // refused.
  auto metadata = check_http_destination("http://169.254.169.254/latest/", 5, {}, proxied);
  ASSERT_FALSE(metadata);
  EXPECT_EQ(metadata.error().message,
            "HTTP request refused: 169.254.169.254 is a link-local address, which tools may not "
            "reach");
}

// A name is resolved once, into every address it has; one link-local address among them refuses
// the destination, and one local address makes it local.
TEST(HttpDestination, ANameIsResolvedOnceAndEveryAddressCounts) {
  std::map<std::string, int> asked;
  // Counts the lookups for each host, so the check at the end can show that no name was resolved
  // twice.
  test::ResolverOverride names([&](const std::string& host) -> Result<std::vector<std::string>> {
    ++asked[host];
    if (host == "mixed.test") return std::vector<std::string>{"93.184.216.34", "10.0.0.5"};
    if (host == "sneaky.test") return std::vector<std::string>{"93.184.216.34", "fe80::2"};
    // The mapped address is written in full here, but the refusal below names it in compressed
    // form.
    if (host == "mapped.test") return std::vector<std::string>{"0:0:0:0:0:ffff:a9fe:a9fe"};
    return fail("Could not resolve host: " + host);
  });
  const auto none = [](const char*) -> std::optional<std::string> { return std::nullopt; };

  // One private address among public ones makes the whole destination local; the addresses keep
  // the resolver's order, and https without a port gives 443.
  auto mixed = check_http_destination("https://mixed.test/x", 5, {}, none);
  ASSERT_TRUE(mixed) << mixed.error().message;
  EXPECT_EQ(mixed->addresses, (std::vector<std::string>{"93.184.216.34", "10.0.0.5"}));
  EXPECT_EQ(mixed->port, 443);
  EXPECT_TRUE(mixed->local);

  struct Refusal {
    const char* url;
    const char* message;
  };
  // A failed lookup or an unsupported scheme is reported as "failed" rather than "refused".
  const Refusal refusals[] = {
      {"http://sneaky.test/",
       "HTTP request refused: sneaky.test leads to the link-local address fe80::2, which tools "
       "may not reach"},
      {"http://mapped.test/",
       "HTTP request refused: mapped.test leads to the link-local address ::ffff:169.254.169.254, "
       "which tools may not reach"},
      {"http://unknown.test/", "HTTP request failed: Could not resolve host: unknown.test"},
      {"ftp://mixed.test/", "HTTP request failed: Protocol \"ftp\" not supported"},
  };
  for (const auto& refusal : refusals) {
    auto refused = check_http_destination(refusal.url, 5, {}, none);
    ASSERT_FALSE(refused) << refusal.url;
    EXPECT_EQ(refused.error().message, refusal.message);
  }
  // mixed.test counts one lookup even though the ftp URL names it too, so the scheme is refused
  // before any lookup.
  EXPECT_EQ(asked,
            (std::map<std::string, int>{
                {"mapped.test", 1}, {"mixed.test", 1}, {"sneaky.test", 1}, {"unknown.test", 1}}));
}

// The system resolver can be neither stopped nor limited, so the wait for it is: a resolver that
// never answers ends in the request's time limit, or at once on a stop.
TEST(HttpDestination, TheWaitForTheResolverEndsAtTheLimitOrAStop) {
  // The resolver blocks until this promise is set at the very end, so neither request can get an
  // answer.
  std::promise<void> answer;
  std::shared_future<void> answered = answer.get_future().share();
  test::ResolverOverride names([answered](const std::string&) -> Result<std::vector<std::string>> {
    answered.wait();
    return std::vector<std::string>{"93.184.216.34"};
  });
  const auto none = [](const char*) -> std::optional<std::string> { return std::nullopt; };

  // With a 1-second limit, the wait ends in a timeout while the resolver is still blocked.
  auto late = check_http_destination("http://slow.test/", 1, {}, none);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "HTTP request timed out after 1s");

  // The 600-second limit leaves only the stop to end this call, and the 20-second wait shows that
  // it ended early.
  std::stop_source stop;
  auto stopped = std::async(std::launch::async, [&] {
    return check_http_destination("http://slow.test/", 600, stop.get_token(), none);
  });
  stop.request_stop();
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto result = stopped.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(is_cancelled(result.error()));
  // Releases the resolver calls that are still blocked, so they can return before the test ends.
  answer.set_value();
}

}  // namespace
}  // namespace pavonix::tools
