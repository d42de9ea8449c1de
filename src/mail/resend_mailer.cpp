/*
 * Turns a login code into a JSON document and posts it with libcurl. SendVerificationCode prepares
 * the body, URL and header list before it sets the options, because libcurl keeps pointers to the
 * body, the headers and the reply buffer instead of copying them. Those locals must therefore stay
 * alive and unchanged until curl_easy_perform returns. The outcome is then judged twice, first by
 * libcurl's result code and then by the HTTP status.
 */
#include "mail/resend_mailer.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <utility>

#include "base/json.h"
#include "net/curl_handle.h"

namespace fernlow::mail {

namespace {

// libcurl may call this several times for one reply, with data that is not null-terminated, so the
// length is passed explicitly. Returning any other number than size * count would make libcurl
// abort the transfer.
size_t AppendBody(char* data, size_t size, size_t count, void* userp) {
  static_cast<std::string*>(userp)->append(data, size * count);
  return size * count;
}

}  // namespace

std::string ResendRequestBody(const std::string& from, const std::string& to, const std::string& code) {
  boost::json::object body;
  body["from"] = from;
  body["html"] = CodeMailHtml(code);
  body["subject"] = kCodeMailSubject;
  body["to"] = boost::json::array{boost::json::value(to)};
  return WriteJson(body);
}

ResendMailer::ResendMailer(config::ResendConfig settings) : settings_(std::move(settings)) { net::InitCurlOnce(); }

Status ResendMailer::SendVerificationCode(const std::string& to, const std::string& code) {
  std::string body = ResendRequestBody(settings_.From, to, code);
  std::string base = settings_.BaseURL;
  if (base.ends_with('/')) base.pop_back();
  std::string url = base + "/emails";

  std::unique_ptr<CURL, net::EasyDeleter> curl(curl_easy_init());
  if (!curl) return Fail(InternalError("new request: cannot create a libcurl handle"));
  CURL* h = curl.get();
  std::unique_ptr<curl_slist, net::SlistDeleter> headers;
  const std::string fields[] = {
      "Authorization: Bearer " + settings_.APIKey, "Content-Type: application/json",
      "Expect:",  // no waiting for "100 Continue"
  };
  for (const auto& field : fields) {
    // Appending returns the head of the list, or null (leaving it intact).
    curl_slist* head = curl_slist_append(headers.get(), field.c_str());
    if (head == nullptr) return Fail(InternalError("new request: out of memory"));
    (void)headers.release();  // still part of the list, now owned through head
    headers.reset(head);
  }

  std::string reply;
  char errbuf[CURL_ERROR_SIZE] = {};
  net::SetExchangeOptions(h, url, "http,https", errbuf, kMailTimeout);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);

  CURLcode rc = curl_easy_perform(h);
  // These two codes concern the URL itself, such as a base URL with a scheme other than http or
  // https, so they are reported apart from transport failures.
  if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) {
    return Fail(InternalError(fmt::format("new request: {}", net::CurlErrorText(errbuf, rc))));
  }
  if (rc != CURLE_OK) {
    return Fail(InternalError(fmt::format("http do: {}", net::CurlErrorText(errbuf, rc))));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // By default libcurl returns CURLE_OK for an exchange that ended in an HTTP error, so the status
  // needs its own test: 399 passes, 400 fails.
  if (status >= 400) return Fail(InternalError(fmt::format("resend API error {}: {}", status, reply)));
  return {};
}

std::unique_ptr<ResendMailer> NewResendMailer(const config::ResendConfig& settings) {
  return std::make_unique<ResendMailer>(settings);
}

}  // namespace fernlow::mail
