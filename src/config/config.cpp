#include "config/config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "base/duration.h"

namespace fernlow::config {
namespace {

// ---- reading the file -------------------------------------------------------

// "open /etc/fernlow.yaml: no such file or directory": the operation, the path
// and the system's text for errno, first letter lower-cased to read as one
// sentence after the colon.
Error OsError(std::string_view operation, const std::string& path, int err) {
  char buf[256];
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  std::string message;
  message.append(operation).append(" ").append(path).append(": ").append(text);
  return err == ENOENT ? NotFoundError(std::move(message)) : InternalError(std::move(message));
}

Result<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(OsError("open", path, errno));
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Fail(OsError("read", path, err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

// ---- decoding errors --------------------------------------------------------

// A scalar as shown in an error: double-quoted, control bytes escaped, long
// values cut short.
std::string ShowScalar(const std::string& value) {
  static constexpr size_t kShown = 64;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < value.size() && i < kShown; ++i) {
    const unsigned char c = static_cast<unsigned char>(value[i]);
    if (c < 0x20 || c == 0x7f) {
      out.append("\\x").push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    } else {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(static_cast<char>(c));
    }
  }
  if (value.size() > kShown) out += "...";
  out += '"';
  return out;
}

std::string DescribeNode(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map:
      return "a mapping";
    case YAML::NodeType::Sequence:
      return "a list";
    case YAML::NodeType::Null:
      return "null";
    case YAML::NodeType::Scalar:
      return node.Tag() == "!" ? "the quoted text " + ShowScalar(node.Scalar()) : ShowScalar(node.Scalar());
    case YAML::NodeType::Undefined:
      break;
  }
  return "nothing";
}

// "line 3, column 9: smtp.port: <problem>", without the position when the
// node has none.
Error DecodeError(const YAML::Mark& mark, std::string_view key, std::string_view problem) {
  std::string message;
  if (!mark.is_null()) {
    message += "line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1) + ": ";
  }
  if (!key.empty()) message.append(key).append(": ");
  message.append(problem);
  return InvalidError(std::move(message));
}

Error WrongKind(const YAML::Node& node, std::string_view key, std::string_view expected) {
  return DecodeError(node.Mark(), key, std::string("expected ").append(expected) + ", found " + DescribeNode(node));
}

// ---- values -----------------------------------------------------------------

bool IsAbsent(const YAML::Node& node) { return !node.IsDefined() || node.IsNull(); }

Status ReadText(const YAML::Node& node, const std::string& key, std::string& out) {
  if (IsAbsent(node)) return {};
  // Any scalar is taken as written: `from: 12` is the text "12".
  if (!node.IsScalar()) return Fail(WrongKind(node, key, "a text"));
  out = node.Scalar();
  return {};
}

std::optional<int> DigitValue(char c, int base) {
  int v = -1;
  if (c >= '0' && c <= '9') v = c - '0';
  else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
  if (v < 0 || v >= base) return std::nullopt;
  return v;
}

// YAML's plain integer forms: optional sign, then decimal digits, 0x hex,
// 0o or leading-zero octal, or 0b binary; underscores are separators.
// nullopt for anything else, or for a value outside int64.
std::optional<int64_t> ParseYamlInt(std::string_view raw) {
  std::string text;
  for (char c : raw) {
    if (c != '_') text.push_back(c);
  }
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 1 && s[0] == '0') {
    const char p = s[1];
    if (p == 'x' || p == 'X') base = 16, s.remove_prefix(2);
    else if (p == 'o' || p == 'O') base = 8, s.remove_prefix(2);
    else if (p == 'b' || p == 'B') base = 2, s.remove_prefix(2);
    else base = 8, s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  constexpr uint64_t kLimit = uint64_t{1} << 63;  // magnitude of INT64_MIN
  uint64_t magnitude = 0;
  for (char c : s) {
    const std::optional<int> d = DigitValue(c, base);
    if (!d) return std::nullopt;
    if (magnitude > (kLimit - static_cast<uint64_t>(*d)) / static_cast<uint64_t>(base)) return std::nullopt;
    magnitude = magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(*d);
  }
  if (negative) return static_cast<int64_t>(uint64_t{0} - magnitude);
  if (magnitude == kLimit) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

Status ReadInt(const YAML::Node& node, const std::string& key, int64_t& out) {
  if (IsAbsent(node)) return {};
  // A quoted "465" is a text, not a number; only plain scalars (tag "?") and
  // ones tagged !!int are read as integers.
  const std::string& tag = node.Tag();
  if (!node.IsScalar() || (tag != "?" && tag != "tag:yaml.org,2002:int")) {
    return Fail(WrongKind(node, key, "an integer"));
  }
  const std::optional<int64_t> value = ParseYamlInt(node.Scalar());
  if (!value) {
    const std::string& text = node.Scalar();
    const size_t digitsFrom = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
    const bool allDigits =
        text.size() > digitsFrom && text.find_first_not_of("0123456789_", digitsFrom) == std::string::npos;
    if (allDigits) {
      return Fail(DecodeError(node.Mark(), key, ShowScalar(text) + " is outside the 64-bit integer range"));
    }
    return Fail(WrongKind(node, key, "an integer"));
  }
  out = *value;
  return {};
}

Status ReadTextList(const YAML::Node& node, const std::string& key, std::vector<std::string>& out) {
  if (IsAbsent(node)) return {};
  if (!node.IsSequence()) return Fail(WrongKind(node, key, "a list of texts"));
  std::vector<std::string> items;
  items.reserve(node.size());
  for (size_t i = 0; i < node.size(); ++i) {
    const YAML::Node item = node[i];
    std::string text;  // a null item is an empty text
    if (auto st = ReadText(item, key + "[" + std::to_string(i) + "]", text); !st) return st;
    items.push_back(std::move(text));
  }
  out = std::move(items);  // the file's list replaces the default whole
  return {};
}

// Calls field(name, value, dotted key) for every scalar key of a mapping.
// Null (a section written with nothing under it) keeps every default; keys
// the record does not know are the callee's to ignore; a key given twice is
// refused, since which one wins would be a guess.
//
// Merge keys ("<<: *defaults", or a list of such mappings) are read first, so
// the mapping's own keys override what they bring; of several merged
// mappings the first wins. yaml-cpp leaves them to the application.
using FieldReader = std::function<Status(std::string_view name, const YAML::Node& value, const std::string& key)>;

// Merges nest through aliases and may even refer to themselves.
constexpr int kMaxMergeDepth = 16;

bool IsMergeKey(const YAML::Node& name) {
  return name.IsScalar() && name.Scalar() == "<<" && (name.Tag() == "?" || name.Tag() == "tag:yaml.org,2002:merge");
}

Status ReadMapping(const YAML::Node& node, const std::string& key, const FieldReader& field, int mergeDepth = 0) {
  if (IsAbsent(node)) return {};
  if (!node.IsMap()) return Fail(WrongKind(node, key, "a mapping"));

  std::vector<YAML::Node> merged;
  std::map<std::string, int, std::less<>> seenOnLine;
  for (const auto& entry : node) {
    const YAML::Node& name = entry.first;
    if (!name.IsScalar()) continue;  // a complex or null key names no field
    if (IsMergeKey(name)) {
      const YAML::Node& source = entry.second;
      if (source.IsMap()) {
        merged.push_back(source);
      } else if (source.IsSequence()) {
        for (const auto& item : source) {
          if (!item.IsMap()) return Fail(WrongKind(item, key, "a mapping to merge"));
          merged.push_back(item);
        }
      } else if (!IsAbsent(source)) {
        return Fail(WrongKind(source, key, "a mapping or a list of mappings to merge"));
      }
      continue;
    }
    const auto [first, fresh] = seenOnLine.emplace(name.Scalar(), name.Mark().line + 1);
    if (!fresh) {
      return Fail(DecodeError(name.Mark(), key,
                              "key " + ShowScalar(name.Scalar()) + " is given twice (first on line " +
                                  std::to_string(first->second) + ")"));
    }
  }

  if (!merged.empty() && mergeDepth >= kMaxMergeDepth) {
    return Fail(DecodeError(node.Mark(), key, "merge keys nest too deeply"));
  }
  for (auto it = merged.rbegin(); it != merged.rend(); ++it) {
    if (auto st = ReadMapping(*it, key, field, mergeDepth + 1); !st) return st;
  }
  for (const auto& entry : node) {
    const YAML::Node& name = entry.first;
    if (!name.IsScalar() || IsMergeKey(name)) continue;
    const std::string childKey = key.empty() ? name.Scalar() : key + "." + name.Scalar();
    if (auto st = field(name.Scalar(), entry.second, childKey); !st) return st;
  }
  return {};
}

// ---- checks on the server section's own settings ----------------------------

// "10.0.0.1", "::1", "10.0.0.0/8" or "fd00::/8"; host bits beside the prefix
// are allowed (the range is what the prefix covers).
bool IsAddressOrRange(const std::string& text) {
  // inet_pton stops at a NUL, so "1.2.3.4\0junk" would pass for 1.2.3.4.
  if (text.find('\0') != std::string::npos) return false;
  const size_t slash = text.find('/');
  const std::string address = text.substr(0, slash);
  unsigned char bytes[16];
  int maxPrefix = 0;
  if (::inet_pton(AF_INET, address.c_str(), bytes) == 1) maxPrefix = 32;
  else if (::inet_pton(AF_INET6, address.c_str(), bytes) == 1) maxPrefix = 128;
  else return false;
  if (slash == std::string::npos) return true;
  const std::string_view prefix = std::string_view(text).substr(slash + 1);
  if (prefix.empty() || prefix.size() > 3) return false;
  int bits = 0;
  for (char c : prefix) {
    if (c < '0' || c > '9') return false;
    bits = bits * 10 + (c - '0');
  }
  return bits <= maxPrefix;
}

Status ReadTrustedProxies(const YAML::Node& node, const std::string& key, std::vector<std::string>& out) {
  std::vector<std::string> list = out;
  if (auto st = ReadTextList(node, key, list); !st) return st;
  for (size_t i = 0; i < list.size(); ++i) {
    if (!IsAddressOrRange(list[i])) {
      return Fail(DecodeError(node[i].Mark(), key + "[" + std::to_string(i) + "]",
                              ShowScalar(list[i]) + " is not an IP address or CIDR range"));
    }
  }
  out = std::move(list);
  return {};
}

// Far above what a SQLite-backed server can use; beyond it a typo, not a plan.
constexpr int64_t kMaxHandlerThreads = 1024;

Status ReadHandlerThreads(const YAML::Node& node, const std::string& key, int64_t& out) {
  int64_t value = out;
  if (auto st = ReadInt(node, key, value); !st) return st;
  if (value < 0 || value > kMaxHandlerThreads) {
    return Fail(DecodeError(node.Mark(), key,
                            "must be 0 (let the server choose) or 1 to " + std::to_string(kMaxHandlerThreads) +
                                ", got " + std::to_string(value)));
  }
  out = value;
  return {};
}

Status ReadPositiveInt(const YAML::Node& node, const std::string& key, int64_t& out) {
  int64_t value = out;
  if (auto st = ReadInt(node, key, value); !st) return st;
  if (value <= 0) return Fail(DecodeError(node.Mark(), key, "must be positive, got " + std::to_string(value)));
  out = value;
  return {};
}

// An integer setting kept within [low, high].
Status ReadBoundedInt(const YAML::Node& node, const std::string& key, int64_t low, int64_t high, int64_t& out) {
  int64_t value = out;
  if (auto st = ReadInt(node, key, value); !st) return st;
  if (value < low || value > high) {
    return Fail(DecodeError(
        node.Mark(), key,
        "must be " + std::to_string(low) + " to " + std::to_string(high) + ", got " + std::to_string(value)));
  }
  out = value;
  return {};
}

Status ReadPositiveDuration(const YAML::Node& node, const std::string& key, std::chrono::nanoseconds& out) {
  if (IsAbsent(node)) return {};
  std::string text;
  if (auto st = ReadText(node, key, text); !st) return st;
  auto d = ParseDuration(text);
  if (!d) return Fail(DecodeError(node.Mark(), key, d.error().message));
  if (d->count() <= 0) return Fail(DecodeError(node.Mark(), key, "must be positive, got " + ShowScalar(text)));
  out = *d;
  return {};
}

// ---- sections ---------------------------------------------------------------

Status ReadServer(const YAML::Node& node, const std::string& key, ServerConfig& s) {
  return ReadMapping(node, key, [&](std::string_view name, const YAML::Node& v, const std::string& k) -> Status {
    if (name == "addr") return ReadText(v, k, s.Addr);
    if (name == "allowed_origins") return ReadTextList(v, k, s.AllowedOrigins);
    if (name == "trusted_proxies") return ReadTrustedProxies(v, k, s.TrustedProxies);
    if (name == "handler_threads") return ReadHandlerThreads(v, k, s.HandlerThreads);
    if (name == "max_body_bytes") return ReadPositiveInt(v, k, s.MaxBodyBytes);
    if (name == "ws_read_deadline") return ReadPositiveDuration(v, k, s.WSReadDeadline);
    if (name == "ws_ticket_ttl") return ReadPositiveDuration(v, k, s.WSTicketTTL);
    if (name == "read_header_timeout") return ReadPositiveDuration(v, k, s.ReadHeaderTimeout);
    if (name == "idle_timeout") return ReadPositiveDuration(v, k, s.IdleTimeout);
    if (name == "body_timeout") return ReadPositiveDuration(v, k, s.BodyTimeout);
    if (name == "max_header_bytes") return ReadBoundedInt(v, k, int64_t{1} << 10, int64_t{1} << 20, s.MaxHeaderBytes);
    if (name == "max_connections") return ReadBoundedInt(v, k, 1, 1000000, s.MaxConnections);
    if (name == "shutdown_timeout") return ReadPositiveDuration(v, k, s.ShutdownTimeout);
    return {};
  });
}

Status ReadS3(const YAML::Node& node, const std::string& key, S3Config& s) {
  return ReadMapping(node, key, [&](std::string_view name, const YAML::Node& v, const std::string& k) -> Status {
    if (name == "endpoint") return ReadText(v, k, s.Endpoint);
    if (name == "region") return ReadText(v, k, s.Region);
    if (name == "bucket") return ReadText(v, k, s.Bucket);
    if (name == "access_key") return ReadText(v, k, s.AccessKey);
    if (name == "secret_key") return ReadText(v, k, s.SecretKey);
    if (name == "low_speed_timeout") return ReadPositiveDuration(v, k, s.LowSpeedTimeout);
    return {};
  });
}

Status ReadStorage(const YAML::Node& node, const std::string& key, StorageConfig& s) {
  return ReadMapping(node, key, [&](std::string_view name, const YAML::Node& v, const std::string& k) -> Status {
    if (name == "type") return ReadText(v, k, s.Type);
    if (name == "path") return ReadText(v, k, s.Path);
    if (name == "s3") return ReadS3(v, k, s.S3);
    return {};
  });
}

Status ReadUploads(const YAML::Node& node, const std::string& key, UploadsConfig& s) {
  return ReadMapping(node, key, [&](std::string_view name, const YAML::Node& v, const std::string& k) -> Status {
    if (name == "max_pending_per_user") return ReadPositiveInt(v, k, s.MaxPendingPerUser);
    if (name == "max_pending_total") return ReadPositiveInt(v, k, s.MaxPendingTotal);
    return {};
  });
}

Status ReadDatabase(const YAML::Node& node, const std::string& key, DatabaseConfig& s) {
  return ReadMapping(node, key, [&](std::string_view name, const YAML::Node& v, const std::string& k) -> Status {
    if (name == "path") return ReadText(v, k, s.Path);
    return {};
  });
}

// Two bytes a level at the least ("/" and a one-byte name) in a path of at
// most 4096 bytes.
constexpr int64_t kMaxFolderDepth = 2048;

Status ReadFolders(const YAML::Node& node, const std::string& key, FoldersConfig& s) {
  return ReadMapping(node, key, [&](std::string_view name, const YAML::Node& v, const std::string& k) -> Status {
    if (name == "max_depth") return ReadBoundedInt(v, k, 1, kMaxFolderDepth, s.MaxDepth);
    return {};
  });
}

Status ReadAuth(const YAML::Node& node, const std::string& key, AuthConfig& s) {
  return ReadMapping(node, key, [&](std::string_view name, const YAML::Node& v, const std::string& k) -> Status {
    if (name == "jwt_secret") return ReadText(v, k, s.JWTSecret);
    return {};
  });
}

Status ReadSmtp(const YAML::Node& node, const std::string& key, SMTPConfig& s) {
  return ReadMapping(node, key, [&](std::string_view name, const YAML::Node& v, const std::string& k) -> Status {
    if (name == "host") return ReadText(v, k, s.Host);
    if (name == "port") return ReadInt(v, k, s.Port);
    if (name == "username") return ReadText(v, k, s.Username);
    if (name == "password") return ReadText(v, k, s.Password);
    if (name == "from") return ReadText(v, k, s.From);
    if (name == "ca_file") return ReadText(v, k, s.CAFile);
    return {};
  });
}

Status ReadResend(const YAML::Node& node, const std::string& key, ResendConfig& s) {
  return ReadMapping(node, key, [&](std::string_view name, const YAML::Node& v, const std::string& k) -> Status {
    if (name == "api_key") return ReadText(v, k, s.APIKey);
    if (name == "from") return ReadText(v, k, s.From);
    if (name == "base_url") return ReadText(v, k, s.BaseURL);
    return {};
  });
}

Status ReadAdmin(const YAML::Node& node, const std::string& key, AdminConfig& s) {
  return ReadMapping(node, key, [&](std::string_view name, const YAML::Node& v, const std::string& k) -> Status {
    if (name == "email") return ReadText(v, k, s.Email);
    return {};
  });
}

Status ReadRateLimitEndpoint(const YAML::Node& node, const std::string& key, RateLimitEndpoint& s) {
  return ReadMapping(node, key, [&](std::string_view name, const YAML::Node& v, const std::string& k) -> Status {
    if (name == "rate") return ReadInt(v, k, s.Rate);
    if (name == "interval") return ReadText(v, k, s.Interval);
    if (name == "burst") return ReadInt(v, k, s.Burst);
    return {};
  });
}

Status ReadRateLimit(const YAML::Node& node, const std::string& key, RateLimitConfig& s) {
  return ReadMapping(node, key, [&](std::string_view name, const YAML::Node& v, const std::string& k) -> Status {
    if (name == "auth") return ReadRateLimitEndpoint(v, k, s.Auth);
    if (name == "api") return ReadRateLimitEndpoint(v, k, s.API);
    return {};
  });
}

Status ReadConfig(const YAML::Node& root, Config& c) {
  return ReadMapping(root, "", [&](std::string_view name, const YAML::Node& v, const std::string& k) -> Status {
    if (name == "server") return ReadServer(v, k, c.Server);
    if (name == "storage") return ReadStorage(v, k, c.Storage);
    if (name == "uploads") return ReadUploads(v, k, c.Uploads);
    if (name == "database") return ReadDatabase(v, k, c.Database);
    if (name == "folders") return ReadFolders(v, k, c.Folders);
    if (name == "auth") return ReadAuth(v, k, c.Auth);
    if (name == "smtp") return ReadSmtp(v, k, c.SMTP);
    if (name == "resend") return ReadResend(v, k, c.Resend);
    if (name == "admin") return ReadAdmin(v, k, c.Admin);
    if (name == "rate_limit") return ReadRateLimit(v, k, c.RateLimit);
    return {};
  });
}

// ---- a gap in the YAML reader -------------------------------------------------

// yaml-cpp takes a quoted scalar whose closing quote is missing as running to
// the end of the input: `jwt_secret: "abc` would silently swallow every line
// after it, and those settings would fall back to their defaults. Each quoted
// scalar is therefore checked in the source text for its closing quote.

// True when the quoted scalar opening at text[p] is closed before the end.
bool QuoteIsClosed(std::string_view text, size_t p) {
  const char quote = text[p];
  for (size_t i = p + 1; i < text.size(); ++i) {
    if (quote == '"' && text[i] == '\\') {
      ++i;  // the escaped character cannot close the scalar
    } else if (text[i] == quote) {
      if (quote == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
        ++i;  // '' is an escaped single quote
      } else {
        return true;
      }
    }
  }
  return false;
}

// Where the content of the node starting at `p` begins: after its tag and
// anchor properties ("!!str &a "), which the node's mark includes.
size_t SkipProperties(std::string_view text, size_t p) {
  while (p < text.size() && (text[p] == '!' || text[p] == '&')) {
    while (p < text.size() && !std::isspace(static_cast<unsigned char>(text[p]))) ++p;
    for (;;) {
      while (p < text.size() && std::isspace(static_cast<unsigned char>(text[p]))) ++p;
      if (p >= text.size() || text[p] != '#') break;
      while (p < text.size() && text[p] != '\n') ++p;  // a comment between properties and content
    }
  }
  return p;
}

Status CheckQuotesClosed(const YAML::Node& root, std::string_view text) {
  // Marks count bytes of the UTF-8 text after a byte order mark, if any. For
  // other encodings the positions do not match and no quote is found.
  const size_t offset = text.starts_with("\xef\xbb\xbf") ? 3 : 0;
  std::vector<YAML::Node> pending{root};
  // Nodes by start position and type (a block mapping starts where its first
  // key does); aliases repeat nodes and may even form cycles.
  std::set<std::pair<int, int>> seen;
  while (!pending.empty()) {
    const YAML::Node node = pending.back();
    pending.pop_back();
    const YAML::Mark mark = node.Mark();
    if (mark.is_null() || !seen.insert({mark.pos, static_cast<int>(node.Type())}).second) continue;
    if (node.IsMap()) {
      for (const auto& entry : node) {
        pending.push_back(entry.first);
        pending.push_back(entry.second);
      }
    } else if (node.IsSequence()) {
      for (const auto& item : node) pending.push_back(item);
    } else if (node.IsScalar()) {
      const size_t p = SkipProperties(text, offset + static_cast<size_t>(mark.pos));
      if (p < text.size() && (text[p] == '"' || text[p] == '\'') && !QuoteIsClosed(text, p)) {
        return Fail(DecodeError(mark, "", "quoted text is not closed"));
      }
    }
  }
  return {};
}

// yaml-cpp reports malformed input by exception; it is turned into an error
// value here, the module's edge.
Result<Config> Decode(const std::string& text) {
  try {
    const YAML::Node root = YAML::Load(text);  // the first document only
    if (root.IsDefined() && !root.IsNull() && !root.IsMap()) {
      return Fail(DecodeError(root.Mark(), "", "expected a mapping of sections, found " + DescribeNode(root)));
    }
    if (auto st = CheckQuotesClosed(root, text); !st) return Fail(st.error());
    Config c;  // the defaults of a loaded file
    if (auto st = ReadConfig(root, c); !st) return Fail(st.error());
    return c;
  } catch (const YAML::Exception& e) {
    return Fail(DecodeError(e.mark, "", e.msg));
  } catch (const std::exception& e) {
    return Fail(InternalError(e.what()));
  }
}

}  // namespace

std::chrono::nanoseconds RateLimitEndpoint::ParseInterval() const {
  const Result<std::chrono::nanoseconds> d = ParseDuration(Interval);
  if (!d || d->count() <= 0) return std::chrono::seconds{1};
  return *d;
}

RateLimitConfig DefaultRateLimitConfig() {
  return RateLimitConfig{
      .Auth = {.Rate = 1, .Interval = "1m", .Burst = 5},
      .API = {.Rate = 10, .Interval = "1s", .Burst = 100},
  };
}

Result<Config> Load(const std::string& path) {
  Result<std::string> text = ReadWholeFile(path);
  if (!text) return Fail(text.error());
  Result<Config> c = Decode(*text);
  if (!c) return Fail(WrapError("parse " + path, c.error()));
  return c;
}

Config Default() {
  Config c;
  c.Storage.Path = "./data/storage";
  c.Database.Path = "./data/fernlow.db";
  c.SMTP.Host = "smtp.gmail.com";
  c.SMTP.Port = 465;
  return c;
}

bool IsRefusedJWTSecret(std::string_view secret) {
  return secret.empty() || secret == "placeholder-jwt-key-for-lab-box" || secret == "replace-with-unique-value-01";
}

}  // namespace fernlow::config
