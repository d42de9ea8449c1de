// Request bodies: the first JSON value of any byte string, bound to a record
// of every field kind JsonFields offers. Decoding either succeeds with texts
// that are valid UTF-8 or fails with an Invalid error, and the one JSON
// writer turns whatever was read into strict JSON that reads back and writes
// again to the same text.
#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "fuzz_check.h"

namespace {

namespace json = boost::json;
using fernlow::JsonFields;

struct Member {
  std::string name;
  int64_t uid = 0;
};

struct Record {
  std::string text;
  std::optional<std::string> note;
  int64_t size = 0;
  bool flag = false;
  std::vector<std::string> list;
  std::map<std::string, std::string> labels;
  Member owner;
  std::vector<Member> members;
};

void DescribeMember(JsonFields& f, Member& m) { f.Text("name", m.name).Integer("uid", m.uid); }

bool IsValidUtf8(std::string_view s) { return fernlow::RepairUtf8(s) == s; }

void CheckTexts(const Record& r) {
  FUZZ_CHECK(IsValidUtf8(r.text), r.text);
  if (r.note) FUZZ_CHECK(IsValidUtf8(*r.note), *r.note);
  for (const auto& s : r.list) FUZZ_CHECK(IsValidUtf8(s), s);
  for (const auto& [k, v] : r.labels) FUZZ_CHECK(IsValidUtf8(k) && IsValidUtf8(v), k + ": " + v);
  FUZZ_CHECK(IsValidUtf8(r.owner.name), r.owner.name);
  for (const auto& m : r.members) FUZZ_CHECK(IsValidUtf8(m.name), m.name);
}

void DecodeRecord(std::string_view body) {
  Record r;
  JsonFields f;
  f.Text("path", r.text, "old_path")
      .OptionalText("note", r.note)
      .Integer("size", r.size, "length")
      .Boolean("flag", r.flag)
      .TextList("list", r.list, "items")
      .TextMap("labels", r.labels)
      .Record("owner", r.owner, DescribeMember)
      .RecordList("members", r.members, DescribeMember);
  auto st = f.DecodeBody(body);
  if (st) {
    CheckTexts(r);
  } else {
    FUZZ_CHECK(st.error().IsInvalid(), st.error().message);
  }
}

bool TextsValid(const json::value& v) {
  switch (v.kind()) {
    case json::kind::string:
      return IsValidUtf8(v.get_string());
    case json::kind::array:
      for (const auto& item : v.get_array())
        if (!TextsValid(item)) return false;
      return true;
    case json::kind::object:
      for (const auto& kv : v.get_object())
        if (!IsValidUtf8(kv.key()) || !TextsValid(kv.value())) return false;
      return true;
    default:
      return true;
  }
}

// Equal values, numbers compared by their value: the writer prints a double
// without a fraction as an integer ("1.0" comes back as 1), as every JSON
// writer that prints the shortest form does. Boost.JSON 1.81 reads long
// decimal texts to within a few units in the last place rather than exactly,
// so doubles compare with that tolerance; the writer itself is exact
// (std::to_chars).
bool CloseDoubles(double a, double b) {
  if (a == b) return true;
  return std::fabs(a - b) <= 4 * std::numeric_limits<double>::epsilon() * std::max(std::fabs(a), std::fabs(b));
}

bool SameValue(const json::value& a, const json::value& b) {
  // A number beyond the double range reads as infinity, which has no JSON
  // form and is written as null.
  if (a.is_double() && !std::isfinite(a.get_double())) return b.is_null();
  if (b.is_double() && !std::isfinite(b.get_double())) return a.is_null();
  if (a.is_number() && b.is_number()) {
    if (a.is_double() || b.is_double()) return CloseDoubles(a.to_number<double>(), b.to_number<double>());
    return a == b;
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto &x = a.get_array(), &y = b.get_array();
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i)
      if (!SameValue(x[i], y[i])) return false;
    return true;
  }
  if (a.is_object()) {
    const auto &x = a.get_object(), &y = b.get_object();
    if (x.size() != y.size()) return false;
    auto it = y.begin();
    for (const auto& kv : x) {
      if (kv.key() != it->key() || !SameValue(kv.value(), it->value())) return false;
      ++it;
    }
    return true;
  }
  return a == b;
}

// The writer's text must be strict JSON (valid UTF-8, no raw control bytes)
// that reads back as the value written: the same value when its texts were
// valid UTF-8, and in any case one that writes and reads back unchanged
// (an invalid byte is written as the escape \ufffd, the character itself
// as its UTF-8 bytes, so the texts themselves may differ).
void CheckWriter(const json::value& v) {
  json::parse_options strict;
  strict.max_depth = 100000;
  auto reread = [&](const std::string& written) {
    json::error_code ec;
    json::value back = json::parse(written, ec, {}, strict);
    FUZZ_CHECK(!ec, "written JSON does not parse (" + ec.message() + "): " + written);
    return back;
  };
  const std::string written = fernlow::WriteJson(v);
  const json::value again = reread(written);
  if (TextsValid(v)) FUZZ_CHECK(SameValue(again, v), "read back as another value: " + written);
  const std::string rewritten = fernlow::WriteJson(again);
  FUZZ_CHECK(SameValue(reread(rewritten), again), "second round trip changed the value: " + rewritten);
  if (v.is_object()) FUZZ_CHECK(fernlow::WriteJson(v.get_object()) == written, written);
  if (v.is_array()) FUZZ_CHECK(fernlow::WriteJson(v.get_array()) == written, written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto value = fernlow::ParseFirstJsonValue(body);
  if (!value) {
    FUZZ_CHECK(value.error().IsInvalid(), value.error().message);
  } else {
    CheckWriter(*value);
  }
  DecodeRecord(body);
  return 0;
}
