#include "base/json.h"

#include "base/utf8.h"

#include <boost/json/parser.hpp>

#include <charconv>
#include <cmath>
#include <exception>

namespace fernlow {

namespace json = boost::json;

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// Characters below 0x80 that are written as they are.
constexpr bool isPlainAscii(unsigned char c) {
  return c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// Shortest text that reads back as the same double, in fixed notation for
// magnitudes in [1e-6, 1e21) and in exponent notation outside, with a
// negative exponent written without a leading zero (1e-7, 1e+21).
// Non-finite values have no JSON form and are written as null.
void appendDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out.append("null");
    return;
  }
  double a = std::fabs(d);
  bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d,
                                 exponent ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(end - buf);
  if (exponent && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

template <typename Int>
void appendInteger(std::string& out, Int v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

std::string_view kindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "number";
    case json::kind::string: return "string";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
  }
  return "value";
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

Status decodeText(const json::value& v, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return fail(InvalidError("expected string, got " + std::string(kindName(v))));
  out = repairUtf8(v.get_string());
  return {};
}

Status decodeInteger(const json::value& v, int64_t& out) {
  if (v.is_null()) return {};
  if (v.is_int64()) {
    out = v.get_int64();
    return {};
  }
  if (v.is_uint64()) return fail(InvalidError("number " + std::to_string(v.get_uint64()) + " overflows integer"));
  if (v.is_double()) return fail(InvalidError("expected integer, got a number with fraction or exponent"));
  return fail(InvalidError("expected integer, got " + std::string(kindName(v))));
}

Status decodeBoolean(const json::value& v, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_bool()) return fail(InvalidError("expected bool, got " + std::string(kindName(v))));
  out = v.get_bool();
  return {};
}

Status decodeTextList(const json::value& v, std::vector<std::string>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return fail(InvalidError("expected array, got " + std::string(kindName(v))));
  std::vector<std::string> items(v.get_array().size());
  for (size_t i = 0; i < items.size(); ++i) {
    if (auto st = decodeText(v.get_array()[i], items[i]); !st) return st;
  }
  out = std::move(items);
  return {};
}

}  // namespace

// ---- writing ----

void appendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  size_t start = 0;  // first byte not yet copied
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (isPlainAscii(c)) {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default:  // other control characters and < > &
          out.append("\\u00");
          out.push_back(kHexDigits[c >> 4]);
          out.push_back(kHexDigits[c & 0xF]);
      }
      start = ++i;
      continue;
    }
    DecodedRune r = decodeRune(s.substr(i));
    if (r.size == 1) {  // a byte that is not valid UTF-8
      out.append(s.substr(start, i - start));
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    // Line and paragraph separators end a JavaScript string literal.
    if (r.rune == 0x2028 || r.rune == 0x2029) {
      out.append(s.substr(start, i - start));
      out.append(r.rune == 0x2028 ? "\\u2028" : "\\u2029");
      i += r.size;
      start = i;
      continue;
    }
    i += r.size;
  }
  out.append(s.substr(start));
  out.push_back('"');
}

namespace {
void appendArray(std::string& out, const json::array& a);
void appendObject(std::string& out, const json::object& o);
}  // namespace

void appendJson(std::string& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: out.append("null"); return;
    case json::kind::bool_: out.append(v.get_bool() ? "true" : "false"); return;
    case json::kind::int64: appendInteger(out, v.get_int64()); return;
    case json::kind::uint64: appendInteger(out, v.get_uint64()); return;
    case json::kind::double_: appendDouble(out, v.get_double()); return;
    case json::kind::string: appendJsonString(out, v.get_string()); return;
    case json::kind::array: appendArray(out, v.get_array()); return;
    case json::kind::object: appendObject(out, v.get_object()); return;
  }
}

namespace {

void appendArray(std::string& out, const json::array& a) {
  out.push_back('[');
  bool first = true;
  for (const json::value& item : a) {
    if (!first) out.push_back(',');
    first = false;
    appendJson(out, item);
  }
  out.push_back(']');
}

void appendObject(std::string& out, const json::object& o) {
  out.push_back('{');
  bool first = true;
  for (const json::key_value_pair& kv : o) {
    if (!first) out.push_back(',');
    first = false;
    appendJsonString(out, kv.key());
    out.push_back(':');
    appendJson(out, kv.value());
  }
  out.push_back('}');
}

}  // namespace

std::string writeJson(const json::value& v) {
  std::string out;
  appendJson(out, v);
  return out;
}

std::string writeJson(const json::object& o) {
  std::string out;
  appendObject(out, o);
  return out;
}

std::string writeJson(const json::array& a) {
  std::string out;
  appendArray(out, a);
  return out;
}

// ---- reading ----

std::string repairUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    DecodedRune r = decodeRune(s.substr(i));
    if (r.size == 1) {
      out.append(kReplacementUtf8);
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

Result<json::value> parseFirstJsonValue(std::string_view body) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return fail(InvalidError("EOF"));
  json::parse_options options;
  options.max_depth = 10000;  // nesting is bounded by the body size limit
  options.allow_invalid_utf8 = true;
  try {
    json::parser parser({}, options);
    json::error_code ec;
    parser.write_some(body.data(), body.size(), ec);
    if (ec == json::error::incomplete) return fail(InvalidError("unexpected EOF"));
    if (ec) return fail(InvalidError("invalid JSON: " + ec.message()));
    return parser.release();
  } catch (const std::exception& e) {  // allocation failure
    return fail(InternalError(std::string("parse JSON: ") + e.what()));
  }
}

JsonFields& JsonFields::add(std::string_view key, std::function<Status(const json::value&)> apply) {
  bindings_.push_back(Binding{std::string(key), std::move(apply)});
  return *this;
}

JsonFields& JsonFields::text(std::string_view key, std::string& field, std::string_view alias) {
  return bind<std::string>(key, field, decodeText, alias);
}

JsonFields& JsonFields::optionalText(std::string_view key, std::optional<std::string>& field) {
  return add(key, [&field](const json::value& v) -> Status {
    if (v.is_null()) {
      field.reset();
      return {};
    }
    std::string s;
    if (auto st = decodeText(v, s); !st) return st;
    field = std::move(s);
    return {};
  });
}

JsonFields& JsonFields::integer(std::string_view key, int64_t& field, std::string_view alias) {
  return bind<int64_t>(key, field, decodeInteger, alias);
}

JsonFields& JsonFields::boolean(std::string_view key, bool& field, std::string_view alias) {
  return bind<bool>(key, field, decodeBoolean, alias);
}

JsonFields& JsonFields::textList(std::string_view key, std::vector<std::string>& field,
                                 std::string_view alias) {
  return bind<std::vector<std::string>>(key, field, decodeTextList, alias);
}

JsonFields& JsonFields::textMap(std::string_view key, std::map<std::string, std::string>& field) {
  return add(key, [&field](const json::value& v) -> Status {
    if (v.is_null()) {
      field.clear();
      return {};
    }
    if (!v.is_object()) return fail(kindError(v, "object"));
    for (const json::key_value_pair& kv : v.get_object()) {
      std::string s;
      if (auto st = decodeText(kv.value(), s); !st) return st;
      field.insert_or_assign(repairUtf8(kv.key()), std::move(s));
    }
    return {};
  });
}

JsonFields& JsonFields::custom(std::string_view key, std::function<Status(const json::value&)> decode) {
  return add(key, std::move(decode));
}

const JsonFields::Binding* JsonFields::find(std::string_view key) const {
  for (const Binding& b : bindings_) {
    if (b.key == key) return &b;
  }
  for (const Binding& b : bindings_) {
    if (equalsIgnoringAsciiCase(b.key, key)) return &b;
  }
  return nullptr;
}

Status JsonFields::decodeMembers(const json::value& body) {
  if (body.is_null()) return {};
  if (!body.is_object()) return fail(kindError(body, "object"));
  // The parser keeps one member per distinct key (the last value), so
  // members are visited in order and a later key overwrites an earlier one.
  for (const json::key_value_pair& kv : body.get_object()) {
    const Binding* b = find(kv.key());
    if (b == nullptr) continue;
    if (auto st = b->apply(kv.value()); !st) return fail(wrapError("field \"" + b->key + "\"", st.error()));
  }
  for (const auto& finish : finishers_) finish();
  return {};
}

Status JsonFields::decode(const json::value& body) {
  if (auto st = decodeMembers(body); !st) return fail(wrapError("json", st.error()));
  return {};
}

Status JsonFields::decodeBody(std::string_view body) {
  auto value = parseFirstJsonValue(body);
  if (!value) return fail(value.error());
  return decode(*value);
}

Error JsonFields::kindError(const json::value& v, std::string_view wanted) {
  return InvalidError("expected " + std::string(wanted) + ", got " + std::string(kindName(v)));
}

}  // namespace fernlow
