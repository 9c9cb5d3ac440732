/*
 * Shared libcurl helpers: one-time global set-up, header-name and header-value checks, an owning
 * header list, and a cancellable transfer. perform_until_stopped puts the easy handle into a multi
 * handle of its own and drives it with perform/poll rounds. A stop callback wakes the poll, so a
 * stop request is seen promptly. The easy handle is detached before return, and the multi handle
 * is cleaned up.
 */
#include "platform/curl_support.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

namespace pavonix::platform {

bool curl_ready() {
  // This function-local static runs curl_global_init once, thread-safe under C++ rules; a failed
  // set-up is never retried.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

bool is_header_name(std::string_view name) {
  static constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  // An empty name fails; "X-Api-Key" passes, while "Bad Name" fails at the space.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ||
           kSymbols.find(c) != std::string_view::npos;
  });
}

bool is_header_value(std::string_view value) {
  // An empty value passes.
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b != 0x7F);
  });
}

CurlHeaderList::~CurlHeaderList() {
  curl_slist_free_all(list_);
}

bool CurlHeaderList::append(const std::string& line) {
  curl_slist* grown = curl_slist_append(list_, line.c_str());
  // On failure list_ keeps the old list, so the destructor still frees it.
  if (grown == nullptr) return false;
  list_ = grown;
  return true;
}

namespace {

struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// Multi-handle errors are mapped onto easy codes because PerformOutcome reports a CURLcode.
CURLcode easy_code(CURLMcode code) {
  return code == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
}

}  // namespace

PerformOutcome perform_until_stopped(CURL* easy, std::stop_token stop) {
  // This returns before any handle is set up, so nothing is sent.
  if (stop.stop_requested()) return {CURLE_OK, true};
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi) return {CURLE_OUT_OF_MEMORY, false};
  if (CURLMcode added = curl_multi_add_handle(multi.get(), easy); added != CURLM_OK) {
    return {easy_code(added), false};
  }
  PerformOutcome outcome;
  {
    // Runs on the thread that asks for the stop; the wakeup is safe from any thread.
    std::stop_callback wake(stop, [m = multi.get()] { curl_multi_wakeup(m); });
    int running = 1;
    while (true) {
      if (stop.stop_requested()) {
        outcome.cancelled = true;
        break;
      }
      CURLMcode code = curl_multi_perform(multi.get(), &running);
      // When running reaches 0 the transfer is over; its result comes from the CURLMSG_DONE
      // message.
      if (code == CURLM_OK && running == 0) {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
          if (message->msg == CURLMSG_DONE) outcome.code = message->data.result;
        }
        break;
      }
      // curl shortens the wait to its own next time-out.
      if (code == CURLM_OK) code = curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
      if (code != CURLM_OK) {
        outcome.code = easy_code(code);
        break;
      }
    }
  }
  // The easy handle is detached before the unique_ptr cleans up the multi handle, leaving the
  // caller free to reuse or clean it up.
  curl_multi_remove_handle(multi.get(), easy);
  return outcome;
}

}  // namespace pavonix::platform
