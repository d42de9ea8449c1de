// libcurl handles owned by RAII, and the one-time global set-up, shared by
// the two mailers.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace fernlow::auth {

inline void initCurlOnce() {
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

}  // namespace fernlow::auth
