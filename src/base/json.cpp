/*
 * Writes JSON compactly into a string, and reads it as a stream of events into bound fields. On
 * the way out AppendJson picks a writer by kind, and arrays and objects call it again for what
 * they contain; one escaper both writes strings and measures them. On the way in JsonFields is the
 * sink for an object: Member finds the binding for a key and hands out its sink, which stores into
 * the caller's field. Sinks refer to those fields directly, so the fields must stay in place until
 * decoding is done, and bindings must be added before it starts.
 */
#include "base/json.h"

#include "base/utf8.h"

#include <charconv>
#include <cmath>

namespace fernlow {

namespace json = boost::json;

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// Characters below 0x80 that are written as they are.
constexpr bool IsPlainAscii(unsigned char c) {
  // Escaping < > and & keeps the text from opening a tag or an entity when it is placed in an HTML
  // page; 0x7f passes as it is.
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
  // Zero is below 1e-6 too, but is kept in fixed notation so that it reads 0 and not 0e+00.
  bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  // At most 25 characters are needed, as for -0.00000 followed by 17 digits, so the conversion
  // cannot run out of room and ec is not tested.
  char buf[64];
  auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, d, exponent ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(end - buf);
  // to_chars writes at least two exponent digits: 1e-07 becomes 1e-7 by moving the 7 over the 0,
  // while 1e-10 has no 0 in that place and stays.
  if (exponent && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

template <typename Int>
void AppendInteger(std::string& out, Int v) {
  // The longest values, the int64_t minimum and the uint64_t maximum, take 20 characters each.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// The escaping of AppendJsonString, handing each piece of the output to
// emit(std::string_view).
template <typename Emit>
void EscapeJsonString(std::string_view s, Emit emit) {
  emit("\"");
  size_t i = 0;
  size_t start = 0;  // first byte not yet copied
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (IsPlainAscii(c)) {
        ++i;
        continue;
      }
      emit(s.substr(start, i - start));
      switch (c) {
        case '"':
          emit("\\\"");
          break;
        case '\\':
          emit("\\\\");
          break;
        case '\n':
          emit("\\n");
          break;
        case '\r':
          emit("\\r");
          break;
        case '\t':
          emit("\\t");
          break;
        default:  // other control characters and < > &
          emit("\\u00");
          emit(std::string_view(&kHexDigits[c >> 4], 1));
          emit(std::string_view(&kHexDigits[c & 0xF], 1));
      }
      start = ++i;
      continue;
    }
    // A valid sequence starting at 0x80 or above has at least two bytes, so a size of 1 marks a
    // bad byte. Only that byte is replaced, and decoding resumes at the next one.
    DecodedRune r = DecodeRune(s.substr(i));
    if (r.size == 1) {  // a byte that is not valid UTF-8
      emit(s.substr(start, i - start));
      emit("\\ufffd");
      start = ++i;
      continue;
    }
    // Line and paragraph separators end a JavaScript string literal.
    if (r.rune == 0x2028 || r.rune == 0x2029) {
      emit(s.substr(start, i - start));
      emit(r.rune == 0x2028 ? "\\u2028" : "\\u2029");
      i += r.size;
      start = i;
      continue;
    }
    i += r.size;
  }
  emit(s.substr(start));
  emit("\"");
}

}  // namespace

// ---- writing ----

void AppendJsonString(std::string& out, std::string_view s) {
  EscapeJsonString(s, [&out](std::string_view piece) { out.append(piece); });
}

// Runs the same escaper but only counts, so the size agrees with what AppendJsonString adds,
// quotes included: a< gives 1 + 1 + 6 + 1 = 9 bytes.
size_t JsonStringSize(std::string_view s) {
  size_t bytes = 0;
  EscapeJsonString(s, [&bytes](std::string_view piece) { bytes += piece.size(); });
  return bytes;
}

namespace {
// Declared ahead because AppendJson and these two call each other; the call depth follows the
// nesting of the value.
void AppendArray(std::string& out, const json::array& a);
void AppendObject(std::string& out, const json::object& o);
}  // namespace

void AppendJson(std::string& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      out.append("null");
      return;
    case json::kind::bool_:
      out.append(v.get_bool() ? "true" : "false");
      return;
    case json::kind::int64:
      AppendInteger(out, v.get_int64());
      return;
    case json::kind::uint64:
      AppendInteger(out, v.get_uint64());
      return;
    case json::kind::double_:
      AppendDouble(out, v.get_double());
      return;
    case json::kind::string:
      AppendJsonString(out, v.get_string());
      return;
    case json::kind::array:
      AppendArray(out, v.get_array());
      return;
    case json::kind::object:
      AppendObject(out, v.get_object());
      return;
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

// Members are written in the object's own iteration order, without sorting, and keys are escaped
// just as string values are.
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

// Takes the object as it is; going through the json::value overload would first copy the whole
// object into a value.
std::string WriteJson(const json::object& o) {
  std::string out;
  AppendObject(out, o);
  return out;
}

void AppendJson(std::string& out, const json::object& o) { AppendObject(out, o); }

std::string WriteJson(const json::array& a) {
  std::string out;
  AppendArray(out, a);
  return out;
}

// ---- reading ----

std::string RepairUtf8(std::string_view s) {
  std::string out;
  // Only a first estimate: a bad byte grows from one byte to three, so the three bytes a, 0xFF, b
  // become five.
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
  // Stays null until the sink delivers the finished tree. It is declared before the sink because
  // the callback refers to it.
  json::value out;
  JsonTreeSink tree([&out](json::value v) -> Status {
    out = std::move(v);
    return {};
  });
  if (auto st = StreamFirstJsonValue(body, tree); !st) return Fail(st.error());
  return out;
}

namespace {

// A string written straight into its field, piece by piece; repaired at
// the end when asked to be.
class TextSink final : public JsonSink {
 public:
  TextSink(std::string* field, bool repair) : field_(field), repair_(repair) {}
  // To be called only between strings: started_ is not reset, so a change in the middle of one
  // would append the rest to the new field without clearing it.
  void Retarget(std::string& field) { field_ = &field; }

  Status StringPart(std::string_view part, bool last) override {
    // The first part of a string drops the old content, so a repeated key replaces the text
    // instead of extending it. The parts "ab" and "c" (last) leave abc, and started_ is false
    // again for the next string.
    if (!started_) field_->clear();
    started_ = !last;
    field_->append(part);
    // Waits for the last part because a multi-byte character may be split between two parts, and
    // each half alone would look invalid.
    if (last && repair_ && !IsValidUtf8(*field_)) *field_ = RepairUtf8(*field_);
    return {};
  }

 protected:
  std::string_view Wanted() const override { return "string"; }

 private:
  std::string* field_;
  const bool repair_;
  bool started_ = false;
};

// Keeps null apart from an empty string: null leaves the optional without a value, while "" leaves
// it holding an empty text.
class OptionalTextSink final : public JsonSink {
 public:
  explicit OptionalTextSink(std::optional<std::string>& field) : field_(field) {}

  Status Null() override {
    field_.reset();
    return {};
  }
  Status StringPart(std::string_view part, bool last) override {
    if (!started_) field_.emplace();
    started_ = !last;
    field_->append(part);
    if (last && !IsValidUtf8(*field_)) *field_ = RepairUtf8(*field_);
    return {};
  }

 protected:
  std::string_view Wanted() const override { return "string"; }

 private:
  std::optional<std::string>& field_;
  bool started_ = false;
};

class IntegerSink final : public JsonSink {
 public:
  explicit IntegerSink(int64_t& field) : field_(field) {}

  Status Int64(int64_t value) override {
    field_ = value;
    return {};
  }
  // A number that arrives as unsigned, such as 9223372036854775808, one past the int64_t maximum,
  // is refused rather than wrapped to a negative value.
  Status Uint64(uint64_t value) override {
    return Fail(InvalidError("number " + std::to_string(value) + " overflows integer"));
  }
  // The value is not looked at, so a whole number that arrives as a double is refused as well; the
  // field keeps what it held.
  Status Double(double) override {
    return Fail(InvalidError("expected integer, got a number with fraction or exponent"));
  }

 protected:
  std::string_view Wanted() const override { return "integer"; }

 private:
  int64_t& field_;
};

class BooleanSink final : public JsonSink {
 public:
  explicit BooleanSink(bool& field) : field_(field) {}

  Status Bool(bool value) override {
    field_ = value;
    return {};
  }

 protected:
  std::string_view Wanted() const override { return "bool"; }

 private:
  bool& field_;
};

class TextMapSink final : public JsonSink {
 public:
  TextMapSink(std::map<std::string, std::string>& field, std::function<bool(std::string_view)> keep)
      : field_(field), keep_(std::move(keep)) {}

  Status Null() override {
    field_.clear();
    return {};
  }
  // Does not clear the map: entries already there stay unless the object names their key again,
  // whereas null above empties it.
  Status BeginObject() override { return {}; }
  // A member's value replaces what the key held; null makes it "". A member
  // not kept is read into a scratch text that the next one reuses.
  JsonMember Member(std::string_view key) override {
    std::string repaired = RepairUtf8(key);
    // Without a `keep_` every key is kept. The filter sees the repaired key, and runs before that
    // key is moved into the map. Map entries do not move on later insertions, so the sink's
    // pointer to the value stays good.
    std::string& value = !keep_ || keep_(repaired) ? field_[std::move(repaired)] : skipped_;
    value.clear();
    value_.Retarget(value);
    return {&value_, {}};
  }

 protected:
  std::string_view Wanted() const override { return "object"; }

 private:
  std::map<std::string, std::string>& field_;
  std::function<bool(std::string_view)> keep_;
  std::string skipped_;
  TextSink value_{nullptr, true};
};

// Folds only A to Z, independent of the locale; bytes of non-ASCII characters must match exactly.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

}  // namespace

// Copies the key and takes ownership of the sink. The order of the calls matters to Find, where
// the earlier of two equal matches wins.
JsonFields& JsonFields::Add(std::string_view key, std::unique_ptr<JsonSink> sink) {
  bindings_.push_back(Binding{std::string(key), std::move(sink)});
  return *this;
}

JsonFields& JsonFields::Text(std::string_view key, std::string& field, std::string_view alias) {
  return Streamed(key, field, [](std::string& f) { return std::make_unique<TextSink>(&f, true); }, alias);
}

// Stores the string's bytes as they arrive, without the UTF-8 repair that Text applies.
JsonFields& JsonFields::RawText(std::string_view key, std::string& field) {
  return Add(key, std::make_unique<TextSink>(&field, false));
}

JsonFields& JsonFields::OptionalText(std::string_view key, std::optional<std::string>& field) {
  return Add(key, std::make_unique<OptionalTextSink>(field));
}

JsonFields& JsonFields::Integer(std::string_view key, int64_t& field, std::string_view alias) {
  return Streamed(key, field, [](int64_t& f) { return std::make_unique<IntegerSink>(f); }, alias);
}

JsonFields& JsonFields::Boolean(std::string_view key, bool& field, std::string_view alias) {
  return Streamed(key, field, [](bool& f) { return std::make_unique<BooleanSink>(f); }, alias);
}

JsonFields& JsonFields::TextList(std::string_view key, std::vector<std::string>& field, std::string_view alias,
                                 size_t keepAtMost) {
  return Streamed(
      key, field,
      [keepAtMost](std::vector<std::string>& list) {
        return std::make_unique<JsonListSink<std::string>>(
            list, keepAtMost, [](std::string& text) { return std::make_unique<TextSink>(&text, true); });
      },
      alias);
}

JsonFields& JsonFields::TextMap(std::string_view key, std::map<std::string, std::string>& field,
                                std::function<bool(std::string_view)> keep) {
  return Add(key, std::make_unique<TextMapSink>(field, std::move(keep)));
}

// `decode` gets the member as one complete tree, so the whole value is held in memory first, and
// the status it returns becomes the sink's.
JsonFields& JsonFields::Custom(std::string_view key, std::function<Status(const json::value&)> decode) {
  return Add(key,
             std::make_unique<JsonTreeSink>([decode = std::move(decode)](const json::value& v) { return decode(v); }));
}

// An exact match anywhere beats a match that ignores case, hence two passes: with "Name" and then
// "name" bound, the key "name" finds the second, and "NAME" finds the first.
const JsonFields::Binding* JsonFields::Find(std::string_view key) const {
  for (const Binding& b : bindings_) {
    if (b.key == key) return &b;
  }
  for (const Binding& b : bindings_) {
    if (EqualsIgnoringAsciiCase(b.key, key)) return &b;
  }
  return nullptr;
}

JsonMember JsonFields::Member(std::string_view key) {
  const Binding* b = Find(key);
  if (b == nullptr) return {};
  // The binding keeps ownership of the sink, and the name given back is the spelling it was bound
  // under, not the one in the body.
  return {b->sink.get(), b->key};
}

Status JsonFields::EndObject() {
  // Runs at the end of the object, when a repeated key can no longer change a field, so the
  // finishers work on final values.
  for (const auto& finish : finishers_) finish();
  return {};
}

Status JsonFields::Decode(const json::value& body) { return StreamJsonValue(body, *this); }

// Uses the same bindings as Decode but reads from text, so the body is not first built into a tree
// here.
Status JsonFields::DecodeBody(std::string_view body) { return StreamFirstJsonValue(body, *this); }

}  // namespace fernlow
