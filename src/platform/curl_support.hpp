// What every user of libcurl shares: the library's one-time set-up, header lists, the checks
// that keep a header line from smuggling in headers of its own, and a transfer that stops.
#pragma once

#include <curl/curl.h>

#include <stop_token>
#include <string>
#include <string_view>

namespace pavonix::platform {

// Sets libcurl up once per process (thread-safe); false when that failed.
bool curl_ready();

// An HTTP field name: RFC 9110 token characters only.
bool is_header_name(std::string_view name);
// A field value (or a whole "Name: value" line): tabs and every byte but the control
// characters, since a CR or LF would end the header early or start another.
bool is_header_value(std::string_view value);

// A curl header list that frees itself.
class CurlHeaderList {
 public:
  CurlHeaderList() = default;
  ~CurlHeaderList();
  CurlHeaderList(const CurlHeaderList&) = delete;
  CurlHeaderList& operator=(const CurlHeaderList&) = delete;

  // False when memory ran out; the list is then unchanged.
  bool append(const std::string& line);
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

struct PerformOutcome {
  CURLcode code = CURLE_OK;  // as curl_easy_perform answers it; CURLE_OK when cancelled
  bool cancelled = false;
};

// Runs the transfer `easy` is set up for to its end, as curl_easy_perform does, unless a stop
// is requested on `stop`: that ends it at once (its connection is closed) and so does one
// requested before the call, which sends nothing.
PerformOutcome perform_until_stopped(CURL* easy, std::stop_token stop);

}  // namespace pavonix::platform
