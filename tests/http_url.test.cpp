// Reading the parts of a service's base URL that its messages name.
#include <gtest/gtest.h>

#include "platform/http_client.hpp"

namespace pavonix::platform {
namespace {

TEST(SplitHttpUrl, ReadsHttpAndHttpsAddressesOnly) {
  struct Case {
    const char* url;
    std::optional<UrlParts> parts;
    const char* why;
  };
  const auto parts = [](std::string scheme, std::string host, int port, std::string path) {
    return std::optional<UrlParts>(UrlParts{scheme, host, port, path});
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/v1", parts("http", "127.0.0.1", 8080, "/v1"), "port and path given"},
      {"https://api.example.com", parts("https", "api.example.com", 443, "/"),
       "the scheme's port, and / for no path"},
      {"HTTP://Example.com/v1/", parts("http", "Example.com", 80, "/v1/"),
       "the scheme in any case"},
      {"http://[::1]:9/v1", parts("http", "::1", 9, "/v1"), "an IPv6 address without brackets"},
      {"http://user:secret@host/v1", parts("http", "host", 80, "/v1"), "no credentials"},
      {"ftp://example.com/v1", std::nullopt, "another scheme"},
      {"example.com/v1", std::nullopt, "no scheme"},
      {"http://", std::nullopt, "no host"},
      {"", std::nullopt, "nothing"},
  };
  for (const auto& c : cases) {
    const auto got = split_http_url(c.url);
    ASSERT_EQ(got.has_value(), c.parts.has_value()) << c.why;
    if (!got) continue;
    EXPECT_EQ(got->scheme, c.parts->scheme) << c.why;
    EXPECT_EQ(got->host, c.parts->host) << c.why;
    EXPECT_EQ(got->port, c.parts->port) << c.why;
    EXPECT_EQ(got->path, c.parts->path) << c.why;
  }
}

}  // namespace
}  // namespace pavonix::platform
