// What every user of libcurl shares: the library's one-time set-up, header lists, and the
// checks that keep a header line from smuggling in headers of its own.
#pragma once

#include <string>
#include <string_view>

struct curl_slist;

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

}  // namespace pavonix::platform
