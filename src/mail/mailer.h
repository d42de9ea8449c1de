// EmailSender: the one operation the login endpoint needs from mail
// delivery, sending a login code to an address, and the texts of that mail.
// Two senders implement it: Mailer (SMTP, smtp_mailer.h) and ResendMailer
// (the Resend HTTP API, resend_mailer.h). Each call is one independent
// delivery that returns when it has succeeded or failed; nothing is retried
// or queued. Implementations hold only their settings and are safe to call
// from many threads at once.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace fernlow::mail {

class EmailSender {
 public:
  virtual ~EmailSender() = default;
  // Mails `code` to `to` (a normalised address).
  virtual Status SendVerificationCode(const std::string& to, const std::string& code) = 0;
};

// A time limit on each whole delivery, so that a silent peer cannot hold a
// login request.
inline constexpr std::chrono::seconds kMailTimeout{30};

// Subject of the code mail, for both senders.
inline constexpr std::string_view kCodeMailSubject = "Fernlow 登录验证码";

// The plain-text body of the SMTP mail (its line breaks are single LFs).
inline std::string CodeMailText(std::string_view code) {
  return "您的验证码是: " + std::string(code) + "\n\n验证码有效期为 5 分钟。如非本人操作，请忽略此邮件。";
}

// The HTML body of the Resend mail: five lines, each joined to the next by
// a line feed and three tabs.
inline std::string CodeMailHtml(std::string_view code) {
  constexpr std::string_view kBreak = "\n\t\t\t";
  std::string html = "<div style=\"font-family:sans-serif;max-width:400px;margin:0 auto;padding:20px\">";
  html.append(kBreak).append("<h2 style=\"color:#333\">Fernlow 验证码</h2>");
  html.append(kBreak).append("<p style=\"font-size:32px;font-weight:bold;color:#1a73e8;letter-spacing:4px\">");
  html.append(code).append("</p>");
  html.append(kBreak).append("<p style=\"color:#666\">验证码有效期为 5 分钟。如非本人操作，请忽略此邮件。</p>");
  html.append(kBreak).append("</div>");
  return html;
}

}  // namespace fernlow::mail
