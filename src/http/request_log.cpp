/*
 * Turns one finished request into a line of text and writes it to standard output. The formatter
 * passes the URI through the redaction step itself, so callers hand over the URI as received.
 * Colours are terminal escape sequences picked by status class and by elapsed time, and the writer
 * asks for them only when standard output is a terminal.
 */
#include "http/request_log.h"

#include <fmt/format.h>
#include <unistd.h>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>

#include <algorithm>
#include <array>

#include "base/duration.h"
#include "base/file_io.h"
#include "base/log.h"

namespace fernlow::http {

namespace {

constexpr std::string_view kReset = "\033[0m";
constexpr std::string_view kRed = "\033[31;1m";
constexpr std::string_view kGreen = "\033[32;1m";
constexpr std::string_view kYellow = "\033[33;1m";
constexpr std::string_view kBlue = "\033[34;1m";
constexpr std::string_view kCyan = "\033[36;1m";
constexpr std::string_view kMagenta = "\033[35;1m";

std::string_view StatusColour(int status) {
  if (status < 200) return kBlue;
  if (status < 300) return kGreen;
  if (status < 400) return kCyan;
  if (status < 500) return kYellow;
  return kRed;
}

std::string_view DurationColour(std::chrono::nanoseconds d) {
  // The bounds differ: exactly 500 ms is already yellow, and exactly 5 s is still yellow.
  if (d < std::chrono::milliseconds(500)) return kGreen;
  if (d <= std::chrono::seconds(5)) return kYellow;
  return kRed;
}

// Query parameters whose values are secrets.
constexpr std::array<std::string_view, 1> kSecretParameters = {"ticket"};

// A parameter name as the handlers compare it: percent-decoded, "+" a
// blank. A name that does not decode is taken as written.
std::string DecodedName(std::string_view raw) {
  auto pct = boost::urls::make_pct_string_view(raw);
  if (!pct) return std::string(raw);
  return pct->decode(boost::urls::encoding_opts(/*space_as_plus=*/true));
}

bool IsSecretParameter(std::string_view rawName) {
  // Decoding first means that "tick%65t" is recognised as "ticket".
  const std::string name = DecodedName(rawName);
  return std::find(kSecretParameters.begin(), kSecretParameters.end(), name) != kSecretParameters.end();
}

}  // namespace

std::string RedactSecrets(std::string_view uri) {
  const size_t question = uri.find('?');
  if (question == std::string_view::npos) return std::string(uri);
  std::string out(uri.substr(0, question + 1));
  std::string_view rest = uri.substr(question + 1);
  // Each "&"-separated piece on its own, so that a malformed neighbour
  // cannot keep a secret from being found.
  for (bool first = true;; first = false) {
    const size_t amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    // Every separator is put back, so empty pieces survive: "a=1&&b=2" comes out unchanged.
    if (!first) out.push_back('&');
    const size_t eq = piece.find('=');
    // A piece without "=" has no value to hide and is copied as it stands.
    if (eq != std::string_view::npos && IsSecretParameter(piece.substr(0, eq))) {
      // The name keeps its raw spelling: "/ws?tick%65t=abc&x=1" becomes
      // "/ws?tick%65t=REDACTED&x=1".
      out.append(piece.substr(0, eq + 1)).append("REDACTED");
    } else {
      out.append(piece);
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

std::string FormatRequestLog(const RequestLogEntry& e, bool colour) {
  auto paint = [colour](std::string_view c, std::string_view text) {
    return colour ? fmt::format("{}{}{}", c, text, kReset) : std::string(text);
  };
  std::string request =
      fmt::format("\"{} {}://{}{} {}\"", e.method, e.scheme, e.host, RedactSecrets(e.uri), e.protocol);
  return fmt::format("{} from {} - {} {}B in {}", paint(kCyan, request), e.peer,
                     paint(StatusColour(e.status), fmt::format("{:03d}", e.status)), e.bytes,
                     paint(colour ? DurationColour(e.elapsed) : kMagenta, FormatDuration(e.elapsed)));
}

void WriteRequestLog(const RequestLogEntry& e) {
  // Tested once, on the first call, and kept for the life of the process; the language makes this
  // initialisation thread-safe.
  static const bool colour = isatty(STDOUT_FILENO) == 1;
  std::string line = LogClock();
  line.push_back(' ');
  line += FormatRequestLog(e, colour);
  line.push_back('\n');
  (void)WriteAll(STDOUT_FILENO, line, "stdout");
}

}  // namespace fernlow::http
