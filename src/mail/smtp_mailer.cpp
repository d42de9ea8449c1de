#include "mail/smtp_mailer.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

#include "net/curl_handle.h"

namespace fernlow::mail {

namespace {

// The hosts to which the password may travel without TLS: the connection
// never leaves the machine.
bool IsLocalHost(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

// An IPv6 literal needs brackets inside a URL.
std::string UrlHost(const std::string& host) {
  return host.find(':') != std::string::npos && !host.starts_with('[') ? "[" + host + "]" : host;
}

// The seven lines of the code mail, joined by CR LF; no line break of its
// own at the end (the end-of-data marker supplies it). The body's own line
// feeds go on the wire as CR LF, as SMTP requires of every line ending:
// many servers refuse bare line feeds.
std::string CodeMessage(const std::string& from, const std::string& to, const std::string& code) {
  std::string m;
  m.append("From: ").append(from).append("\r\n");
  m.append("To: ").append(to).append("\r\n");
  m.append("Subject: ").append(kCodeMailSubject).append("\r\n");
  m.append("MIME-Version: 1.0\r\n");
  m.append("Content-Type: text/plain; charset=UTF-8\r\n");
  m.append("\r\n");
  for (char c : CodeMailText(code)) {
    if (c == '\n' && !m.ends_with('\r')) m.push_back('\r');
    m.push_back(c);
  }
  return m;
}

// How far the SMTP dialogue got, followed through libcurl's protocol trace:
// the commands it sends and the replies it reads. It tells which step a
// failure belongs to and what the server answered.
struct Exchange {
  enum class Stage { Connecting, Greeted, Hello, Auth, Mail, Rcpt, Data, Writing, EndOfData };
  Stage stage = Stage::Connecting;
  bool authSent = false;
  // The reply to the last command (or the greeting): its code and its text
  // lines without the codes, joined by "\n".
  int replyCode = 0;
  std::string replyText;
  bool replyComplete = false;
  std::string partialLine;
  // Set when we end the dialogue ourselves.
  std::string abortReason;
  bool quitting = false;

  // The message, handed to libcurl in pieces.
  std::string message;
  size_t sent = 0;

  void CommandSent(std::string_view line) {
    std::string verb;
    for (char c : line.substr(0, line.find_first_of(" \r\n"))) verb.push_back(static_cast<char>(std::toupper(c)));
    if (verb == "EHLO" || verb == "HELO" || verb == "STARTTLS") {
      stage = Stage::Hello;
    } else if (verb == "AUTH") {
      stage = Stage::Auth;
      authSent = true;
    } else if (verb == "MAIL") {
      stage = Stage::Mail;
    } else if (verb == "RCPT") {
      stage = Stage::Rcpt;
    } else if (verb == "DATA") {
      stage = Stage::Data;
    } else if (verb == "QUIT") {
      // Sent on every way out, after a failure too; libcurl ignores its
      // reply, and so do we: the state stays that of the step before.
      quitting = true;
      return;
    }
    // Anything else continues the current step (an AUTH exchange line).
    replyCode = 0;
    replyText.clear();
    replyComplete = false;
    partialLine.clear();
  }

  void ReplyRead(std::string_view data) {
    if (quitting) return;
    partialLine.append(data);
    size_t end;
    while ((end = partialLine.find('\n')) != std::string::npos) {
      std::string line = partialLine.substr(0, end);
      partialLine.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      ReplyLine(line);
    }
  }

  void ReplyLine(std::string_view line) {
    if (replyComplete) {  // a new reply without a command in between
      replyText.clear();
      replyComplete = false;
    }
    if (line.size() < 3) return;
    int code = 0;
    for (char c : line.substr(0, 3)) code = std::isdigit(static_cast<unsigned char>(c)) ? code * 10 + (c - '0') : -1000;
    if (code < 0) return;
    replyCode = code;
    if (!replyText.empty()) replyText.push_back('\n');
    replyText.append(line.size() > 4 ? line.substr(4) : std::string_view());
    if (line.size() == 3 || line[3] == ' ') {
      replyComplete = true;
      if (stage == Stage::Connecting) stage = Stage::Greeted;
      if (stage == Stage::Data && code == 354) stage = Stage::Writing;
    }
  }
};

int OnTrace(CURL*, curl_infotype type, char* data, size_t size, void* userp) {
  auto* ex = static_cast<Exchange*>(userp);
  if (type == CURLINFO_HEADER_OUT) ex->CommandSent(std::string_view(data, size));
  if (type == CURLINFO_HEADER_IN) ex->ReplyRead(std::string_view(data, size));
  return 0;
}

// Runs once the connection is set up (greeting, EHLO, STARTTLS and AUTH
// done) and before MAIL FROM. libcurl skips authentication when the server
// offers none; we require it, so the mail stops here.
int OnBeforeMail(void* userp, char*, char*, int, int) {
  auto* ex = static_cast<Exchange*>(userp);
  if (ex->authSent) return CURL_PREREQFUNC_OK;
  ex->abortReason = "smtp: server doesn't support AUTH";
  return CURL_PREREQFUNC_ABORT;
}

size_t OnReadMessage(char* buffer, size_t size, size_t count, void* userp) {
  auto* ex = static_cast<Exchange*>(userp);
  size_t n = std::min(size * count, ex->message.size() - ex->sent);
  std::copy_n(ex->message.data() + ex->sent, n, buffer);
  ex->sent += n;
  if (n == 0) ex->stage = Exchange::Stage::EndOfData;
  return n;
}

// Adds the certificates of a PEM text to the store libcurl has already
// filled with the system's roots: trusted in addition, not instead.
CURLcode AddExtraCAs(CURL*, void* sslctx, void* userp) {
  const auto* pem = static_cast<const std::string*>(userp);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  if (bio == nullptr) return CURLE_OUT_OF_MEMORY;
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    // A certificate the store already holds is refused; that is fine.
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
    ++added;
  }
  BIO_free(bio);
  ERR_clear_error();  // the end of the PEM text reads as an error
  return added > 0 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

Result<std::string> ReadCaFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // strerror_r: mail is sent from handler threads, strerror's buffer is shared.
    char buf[256];
    return Fail(InternalError(fmt::format("read smtp.ca_file {}: {}", path, strerror_r(errno, buf, sizeof buf))));
  }
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool IsDialFailure(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
      return true;
    default:
      return false;
  }
}

}  // namespace

Mailer::Mailer(config::SMTPConfig settings) : settings_(std::move(settings)) { net::InitCurlOnce(); }

void Mailer::ConnectTo(const std::string& connectHost, int connectPort) {
  connectTo_ = fmt::format("{}:{}:{}:{}", UrlHost(settings_.Host), settings_.Port, UrlHost(connectHost), connectPort);
}

Status Mailer::SendVerificationCode(const std::string& to, const std::string& code) {
  const auto& s = settings_;
  // A line break in an address would end the SMTP command early and let the
  // rest of the text act as commands or headers of its own.
  for (const std::string* line : {&s.From, &to}) {
    if (line->find_first_of("\r\n") != std::string::npos) {
      return Fail(InvalidError("smtp: A line must not contain CR or LF"));
    }
  }
  const bool implicitTls = s.Port == 465;

  std::string extraCAs;
  if (!s.CAFile.empty()) {
    auto pem = ReadCaFile(s.CAFile);
    if (!pem) return Fail(pem.error());
    extraCAs = std::move(*pem);
  }

  std::unique_ptr<CURL, net::EasyDeleter> curl(curl_easy_init());
  if (!curl) return Fail(InternalError("smtp: cannot create a libcurl handle"));
  CURL* h = curl.get();

  Exchange ex;
  ex.message = CodeMessage(s.From, to, code);
  char errbuf[CURL_ERROR_SIZE] = {};

  // The URL's path is the name we greet with (EHLO localhost).
  std::string url = fmt::format("{}://{}:{}/localhost", implicitTls ? "smtps" : "smtp", UrlHost(s.Host), s.Port);
  std::unique_ptr<curl_slist, net::SlistDeleter> rcpt(curl_slist_append(nullptr, to.c_str()));
  std::unique_ptr<curl_slist, net::SlistDeleter> connectTo;
  if (!connectTo_.empty()) connectTo.reset(curl_slist_append(nullptr, connectTo_.c_str()));

  net::SetExchangeOptions(h, url, "smtp,smtps", errbuf, kMailTimeout);
  // One connection per mail, closed (with QUIT) before perform returns.
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  if (connectTo) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectTo.get());

  // TLS: the peer and its name are always verified. STARTTLS is required
  // unless the host is this machine, where it is used when offered.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!implicitTls) curl_easy_setopt(h, CURLOPT_USE_SSL, IsLocalHost(s.Host) ? CURLUSESSL_TRY : CURLUSESSL_ALL);
  if (!extraCAs.empty()) {
    // A cached store would be shared across connections and replace the one
    // the callback extends; with one connection per handle it has no use.
    curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, AddExtraCAs);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &extraCAs);
  }

  // AUTH PLAIN with an empty authorisation identity, sent with the command.
  curl_easy_setopt(h, CURLOPT_USERNAME, s.Username.c_str());
  curl_easy_setopt(h, CURLOPT_PASSWORD, s.Password.c_str());
  curl_easy_setopt(h, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
  curl_easy_setopt(h, CURLOPT_SASL_IR, 1L);

  curl_easy_setopt(h, CURLOPT_MAIL_FROM, s.From.c_str());
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcpt.get());
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, OnReadMessage);
  curl_easy_setopt(h, CURLOPT_READDATA, &ex);
  curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(ex.message.size()));

  // The protocol trace tells the steps apart; nothing of it is printed.
  curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, OnTrace);
  curl_easy_setopt(h, CURLOPT_DEBUGDATA, &ex);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, OnBeforeMail);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &ex);

  CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK) return {};

  std::string cause;
  if (!ex.abortReason.empty()) {
    cause = ex.abortReason;
  } else if (ex.replyComplete && ex.replyCode >= 400) {
    cause = fmt::format("{:03d} {}", ex.replyCode, ex.replyText);
  } else if (rc == CURLE_USE_SSL_FAILED) {
    cause = "unencrypted connection";
  } else {
    cause = net::CurlErrorText(errbuf, rc);
  }
  if (!implicitTls) return Fail(InternalError(std::move(cause)));

  std::string_view step;
  switch (ex.stage) {
    case Exchange::Stage::Connecting: {
      curl_off_t tlsDone = 0;
      curl_easy_getinfo(h, CURLINFO_APPCONNECT_TIME_T, &tlsDone);
      step = tlsDone == 0 && IsDialFailure(rc) ? "tls dial" : "smtp client";
      break;
    }
    case Exchange::Stage::Greeted:
    case Exchange::Stage::Hello:
    case Exchange::Stage::Auth:
      step = "smtp auth";
      break;
    case Exchange::Stage::Mail:
      step = "smtp mail";
      break;
    case Exchange::Stage::Rcpt:
      step = "smtp rcpt";
      break;
    case Exchange::Stage::Data:
      step = "smtp data";
      break;
    case Exchange::Stage::Writing:
      step = "smtp write";
      break;
    case Exchange::Stage::EndOfData:
      step = "smtp close data";
      break;
  }
  return Fail(InternalError(fmt::format("{}: {}", step, cause)));
}

std::unique_ptr<Mailer> NewMailer(const config::SMTPConfig& settings) { return std::make_unique<Mailer>(settings); }

}  // namespace fernlow::mail
