// ResendMailer: delivers login codes through the HTTP API of the Resend
// e-mail service, one POST to <base_url>/emails per code with a 30-second
// limit. A reply status of 400 or more fails with "resend API error
// <status>: <reply body>"; a transport failure with "http do: <cause>".
//
// Thread-safe: each call makes its own request; the settings never change.
#pragma once

#include <memory>
#include <string>

#include "config/config.h"
#include "mail/mailer.h"

namespace fernlow::mail {

class ResendMailer final : public EmailSender {
 public:
  // api_key, from and base_url of the resend section.
  explicit ResendMailer(config::ResendConfig settings);

  Status SendVerificationCode(const std::string& to, const std::string& code) override;

 private:
  config::ResendConfig settings_;
};

// The JSON body posted for one code: from, html, subject and to (a list of
// the one address), in this order.
std::string ResendRequestBody(const std::string& from, const std::string& to, const std::string& code);

std::unique_ptr<ResendMailer> NewResendMailer(const config::ResendConfig& settings);

}  // namespace fernlow::mail
