// Mailer: delivers login codes over SMTP with libcurl.
//
// Port 465 means implicit TLS (TLS from the first byte); any other port
// starts in plain text and upgrades with STARTTLS when the server offers it.
// Authentication is AUTH PLAIN and is required: a server that offers no
// AUTH gets no mail. The password is never sent unencrypted, except to the
// local machine ("localhost", "127.0.0.1", "::1"), so for any other host a
// server without STARTTLS fails as well. The server's certificate is always
// verified, against the system's roots plus the CAs of smtp.ca_file when it
// is set. Each delivery has a 30-second limit.
//
// Errors on port 465 name the step that failed: "tls dial: ", "smtp client: ",
// "smtp auth: ", "smtp mail: ", "smtp rcpt: ", "smtp data: ", "smtp write: ",
// "smtp close data: ", followed by the server's reply ("550 5.1.1 ...") or
// libcurl's description. On other ports the cause comes without a prefix.
//
// Thread-safe: each call makes its own connection; the settings are fixed
// once the mailer is in use.
#pragma once

#include <memory>
#include <string>

#include "config/config.h"
#include "mail/mailer.h"

namespace fernlow::mail {

class Mailer final : public EmailSender {
 public:
  // host, port, username, password, from and ca_file of the smtp section.
  explicit Mailer(config::SMTPConfig settings);

  Status SendVerificationCode(const std::string& to, const std::string& code) override;

  // Opens the TCP connection to connectHost:connectPort instead of
  // host:port, changing nothing else: the TLS mode still follows the
  // configured port and the certificate is checked against the configured
  // host. Lets tests reach a port-465 server that listens elsewhere. Call
  // before the mailer is shared.
  void ConnectTo(const std::string& connectHost, int connectPort);

 private:
  config::SMTPConfig settings_;
  std::string connectTo_;  // a libcurl CONNECT_TO entry; empty for none
};

std::unique_ptr<Mailer> NewMailer(const config::SMTPConfig& settings);

}  // namespace fernlow::mail
