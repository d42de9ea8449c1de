// libcurl handles owned by RAII, and the one-time global set-up, shared by
// the two mailers.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

namespace fernlow::net {

inline void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

using CurlEasy = std::unique_ptr<CURL, EasyDeleter>;
using CurlList = std::unique_ptr<curl_slist, SlistDeleter>;

// What every mail exchange sets: the address, the protocols it may speak,
// where libcurl writes its error text, no signals from worker threads, and
// the time limit of one exchange.
inline void SetExchangeOptions(CURL* h, const std::string& url, const char* protocols, char* errbuf,
                               std::chrono::milliseconds timeout) {
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
}

// libcurl's own error text when it wrote one, else the code's description.
inline const char* CurlErrorText(const char* errbuf, CURLcode rc) {
  return errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
}

}  // namespace fernlow::net
