/*
 * Writes Boost.JSON values as compact text and reads request bodies into record fields. Writing
 * recurses through the value and appends to one string, with keys and texts passing through the
 * same escaping routine. Reading parses the first value of a body, looks up each object member
 * among the registered bindings and runs the callback found, which checks the kind and stores the
 * result. Bindings must therefore be registered before decoding. Second names decode into slots of
 * their own, merged once the members have succeeded.
 */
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
constexpr bool IsPlainAscii(unsigned char c) {
  return c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// Shortest text that reads back as the same double, in fixed notation for
// magnitudes in [1e-6, 1e21) and in exponent notation outside, with a
// negative exponent written without a leading zero (1e-7, 1e+21).
// Non-finite values have no JSON form and are written as null.
void AppendDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out.append("null");
    return;
  }
  double a = std::fabs(d);
  // The a != 0 test keeps zero in fixed notation, giving 0 rather than 0e+00.
  bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d,
                                 exponent ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(end - buf);
  // std::to_chars pads exponents to two digits: 1e-07 is shortened to 1e-7, while 1e-10 has a 1 in
  // that place and stays. Positive exponents start at 21 here, so they need no such step.
  if (exponent && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

template <typename Int>
void AppendInteger(std::string& out, Int v) {
  // Enough for both extremes: the smallest int64_t takes 20 characters with its sign, the largest
  // uint64_t 20 digits.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

std::string_view KindName(const json::value& v) {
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

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

Status DecodeText(const json::value& v, std::string& out) {
  // Null leaves out as it was: a bound field keeps its value, and a fresh list or map element
  // stays empty.
  if (v.is_null()) return {};
  if (!v.is_string()) return Fail(InvalidError("expected string, got " + std::string(KindName(v))));
  out = RepairUtf8(v.get_string());
  return {};
}

Status DecodeInteger(const json::value& v, int64_t& out) {
  if (v.is_null()) return {};
  if (v.is_int64()) {
    out = v.get_int64();
    return {};
  }
  // Parsed text gives this kind only for values above the int64_t maximum, such as
  // 9223372036854775808.
  if (v.is_uint64()) return Fail(InvalidError("number " + std::to_string(v.get_uint64()) + " overflows integer"));
  // Whole values written as 1.0 or 1e3 parse as doubles and are refused as well.
  if (v.is_double()) return Fail(InvalidError("expected integer, got a number with fraction or exponent"));
  return Fail(InvalidError("expected integer, got " + std::string(KindName(v))));
}

Status DecodeBoolean(const json::value& v, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_bool()) return Fail(InvalidError("expected bool, got " + std::string(KindName(v))));
  out = v.get_bool();
  return {};
}

Status DecodeTextList(const json::value& v, std::vector<std::string>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return Fail(InvalidError("expected array, got " + std::string(KindName(v))));
  // Decoded aside and moved over at the end, so a bad element leaves the caller's list untouched.
  std::vector<std::string> items(v.get_array().size());
  for (size_t i = 0; i < items.size(); ++i) {
    if (auto st = DecodeText(v.get_array()[i], items[i]); !st) return st;
  }
  out = std::move(items);
  return {};
}

}  // namespace

// ---- writing ----

void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  size_t start = 0;  // first byte not yet copied
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (IsPlainAscii(c)) {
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
    DecodedRune r = DecodeRune(s.substr(i));
    if (r.size == 1) {  // a byte that is not valid UTF-8
      out.append(s.substr(start, i - start));
      out.append("\\ufffd");
      // Advances a single byte, so the bytes after a broken lead byte are examined afresh and each
      // bad one gets its own escape.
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
// Declared ahead because values, arrays and objects call one another; the recursion goes as deep
// as the value is nested.
void AppendArray(std::string& out, const json::array& a);
void AppendObject(std::string& out, const json::object& o);
}  // namespace

void AppendJson(std::string& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: out.append("null"); return;
    case json::kind::bool_: out.append(v.get_bool() ? "true" : "false"); return;
    case json::kind::int64: AppendInteger(out, v.get_int64()); return;
    case json::kind::uint64: AppendInteger(out, v.get_uint64()); return;
    case json::kind::double_: AppendDouble(out, v.get_double()); return;
    case json::kind::string: AppendJsonString(out, v.get_string()); return;
    case json::kind::array: AppendArray(out, v.get_array()); return;
    case json::kind::object: AppendObject(out, v.get_object()); return;
  }
}

namespace {

void AppendArray(std::string& out, const json::array& a) {
  out.push_back('[');
  bool first = true;
  for (const json::value& item : a) {
    if (!first) out.push_back(',');
    first = false;
    AppendJson(out, item);
  }
  out.push_back(']');
}

void AppendObject(std::string& out, const json::object& o) {
  out.push_back('{');
  bool first = true;
  for (const json::key_value_pair& kv : o) {
    if (!first) out.push_back(',');
    first = false;
    AppendJsonString(out, kv.key());
    out.push_back(':');
    AppendJson(out, kv.value());
  }
  out.push_back('}');
}

}  // namespace

std::string WriteJson(const json::value& v) {
  std::string out;
  AppendJson(out, v);
  return out;
}

std::string WriteJson(const json::object& o) {
  std::string out;
  AppendObject(out, o);
  return out;
}

std::string WriteJson(const json::array& a) {
  std::string out;
  AppendArray(out, a);
  return out;
}

// ---- reading ----

std::string RepairUtf8(std::string_view s) {
  std::string out;
  // A first guess, not a bound: a replaced byte grows to three, so x, 0xFF, y becomes five bytes.
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    DecodedRune r = DecodeRune(s.substr(i));
    if (r.size == 1) {
      out.append(kReplacementUtf8);
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

Result<json::value> ParseFirstJsonValue(std::string_view body) {
  // Checked before parsing to tell a body with no value at all from one that breaks off inside a
  // value.
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return Fail(InvalidError("EOF"));
  json::parse_options options;
  options.max_depth = 10000;  // nesting is bounded by the body size limit
  options.allow_invalid_utf8 = true;
  try {
    json::parser parser({}, options);
    json::error_code ec;
    // write_some, unlike write, stops after the first complete value and accepts whatever follows:
    // {"a":1} x gives the object, while {"a": ends as incomplete.
    parser.write_some(body.data(), body.size(), ec);
    if (ec == json::error::incomplete) return Fail(InvalidError("unexpected EOF"));
    if (ec) return Fail(InvalidError("invalid JSON: " + ec.message()));
    return parser.release();
  } catch (const std::exception& e) {  // allocation failure
    return Fail(InternalError(std::string("parse JSON: ") + e.what()));
  }
}

JsonFields& JsonFields::Add(std::string_view key, std::function<Status(const json::value&)> apply) {
  bindings_.push_back(Binding{std::string(key), std::move(apply)});
  return *this;
}

JsonFields& JsonFields::Text(std::string_view key, std::string& field, std::string_view alias) {
  return Bind<std::string>(key, field, DecodeText, alias);
}

JsonFields& JsonFields::OptionalText(std::string_view key, std::optional<std::string>& field) {
  return Add(key, [&field](const json::value& v) -> Status {
    if (v.is_null()) {
      field.reset();
      return {};
    }
    // Decoded into a local first, so a value of the wrong kind leaves the field alone. An empty
    // string makes the field present but empty, unlike null.
    std::string s;
    if (auto st = DecodeText(v, s); !st) return st;
    field = std::move(s);
    return {};
  });
}

JsonFields& JsonFields::Integer(std::string_view key, int64_t& field, std::string_view alias) {
  return Bind<int64_t>(key, field, DecodeInteger, alias);
}

JsonFields& JsonFields::Boolean(std::string_view key, bool& field, std::string_view alias) {
  return Bind<bool>(key, field, DecodeBoolean, alias);
}

JsonFields& JsonFields::TextList(std::string_view key, std::vector<std::string>& field,
                                 std::string_view alias) {
  return Bind<std::vector<std::string>>(key, field, DecodeTextList, alias);
}

JsonFields& JsonFields::TextMap(std::string_view key, std::map<std::string, std::string>& field) {
  return Add(key, [&field](const json::value& v) -> Status {
    if (v.is_null()) {
      field.clear();
      return {};
    }
    if (!v.is_object()) return Fail(KindError(v, "object"));
    // Entries go straight into the map: existing keys are overwritten, others stay, and entries
    // before a failing one remain.
    for (const json::key_value_pair& kv : v.get_object()) {
      std::string s;
      if (auto st = DecodeText(kv.value(), s); !st) return st;
      // Repair can turn two different keys into the same text; the later entry then replaces the
      // earlier one.
      field.insert_or_assign(RepairUtf8(kv.key()), std::move(s));
    }
    return {};
  });
}

JsonFields& JsonFields::Custom(std::string_view key, std::function<Status(const json::value&)> decode) {
  return Add(key, std::move(decode));
}

// An exact name anywhere in the list beats a match ignoring case, hence two passes. With bindings
// Name and name in that order, the key name finds the second, while NAME finds the first.
const JsonFields::Binding* JsonFields::Find(std::string_view key) const {
  for (const Binding& b : bindings_) {
    if (b.key == key) return &b;
  }
  for (const Binding& b : bindings_) {
    if (EqualsIgnoringAsciiCase(b.key, key)) return &b;
  }
  return nullptr;
}

Status JsonFields::DecodeMembers(const json::value& body) {
  if (body.is_null()) return {};
  if (!body.is_object()) return Fail(KindError(body, "object"));
  // The parser keeps one member per distinct key (the last value), so
  // members are visited in order and a later key overwrites an earlier one.
  for (const json::key_value_pair& kv : body.get_object()) {
    const Binding* b = Find(kv.key());
    if (b == nullptr) continue;
    // The message carries the registered key, not the spelling in the body, and each nested record
    // adds its own field on the way out.
    if (auto st = b->apply(kv.value()); !st) return Fail(WrapError("field \"" + b->key + "\"", st.error()));
  }
  // Reached only when no member failed, so the order of the members does not matter to second
  // names. With old_hash "x" and hash "y", y stays; with an empty hash, x is taken.
  for (const auto& finish : finishers_) finish();
  return {};
}

Status JsonFields::Decode(const json::value& body) {
  // The json prefix is added here and not in DecodeMembers, because nested records call that
  // directly and would repeat it at every level.
  if (auto st = DecodeMembers(body); !st) return Fail(WrapError("json", st.error()));
  return {};
}

Status JsonFields::DecodeBody(std::string_view body) {
  auto value = ParseFirstJsonValue(body);
  // Parse errors go out as they are, without the json prefix that decoding errors get.
  if (!value) return Fail(value.error());
  return Decode(*value);
}

Error JsonFields::KindError(const json::value& v, std::string_view wanted) {
  return InvalidError("expected " + std::string(wanted) + ", got " + std::string(KindName(v)));
}

}  // namespace fernlow
