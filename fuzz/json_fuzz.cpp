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

void describeMember(JsonFields& f, Member& m) { f.text("name", m.name).integer("uid", m.uid); }

bool isValidUtf8(std::string_view s) { return fernlow::repairUtf8(s) == s; }

void checkTexts(const Record& r) {
  FUZZ_CHECK(isValidUtf8(r.text), r.text);
  if (r.note) FUZZ_CHECK(isValidUtf8(*r.note), *r.note);
  for (const auto& s : r.list) FUZZ_CHECK(isValidUtf8(s), s);
  for (const auto& [k, v] : r.labels) FUZZ_CHECK(isValidUtf8(k) && isValidUtf8(v), k + ": " + v);
  FUZZ_CHECK(isValidUtf8(r.owner.name), r.owner.name);
  for (const auto& m : r.members) FUZZ_CHECK(isValidUtf8(m.name), m.name);
}

void decodeRecord(std::string_view body) {
  Record r;
  JsonFields f;
  f.text("path", r.text, "old_path")
      .optionalText("note", r.note)
      .integer("size", r.size, "length")
      .boolean("flag", r.flag)
      .textList("list", r.list, "items")
      .textMap("labels", r.labels)
      .record("owner", r.owner, describeMember)
      .recordList("members", r.members, describeMember);
  auto st = f.decodeBody(body);
  if (st) {
    checkTexts(r);
  } else {
    FUZZ_CHECK(st.error().IsInvalid(), st.error().message);
  }
}

bool textsValid(const json::value& v) {
  switch (v.kind()) {
    case json::kind::string: return isValidUtf8(v.get_string());
    case json::kind::array:
      for (const auto& item : v.get_array())
        if (!textsValid(item)) return false;
      return true;
    case json::kind::object:
      for (const auto& kv : v.get_object())
        if (!isValidUtf8(kv.key()) || !textsValid(kv.value())) return false;
      return true;
    default: return true;
  }
}

// Equal values, numbers compared by their value: the writer prints a double
// without a fraction as an integer ("1.0" comes back as 1), as every JSON
// writer that prints the shortest form does. Boost.JSON 1.81 reads long
// decimal texts to within a few units in the last place rather than exactly,
// so doubles compare with that tolerance; the writer itself is exact
// (std::to_chars).
bool closeDoubles(double a, double b) {
  if (a == b) return true;
  return std::fabs(a - b) <= 4 * std::numeric_limits<double>::epsilon() * std::max(std::fabs(a), std::fabs(b));
}

bool sameValue(const json::value& a, const json::value& b) {
  // A number beyond the double range reads as infinity, which has no JSON
  // form and is written as null.
  if (a.is_double() && !std::isfinite(a.get_double())) return b.is_null();
  if (b.is_double() && !std::isfinite(b.get_double())) return a.is_null();
  if (a.is_number() && b.is_number()) {
    if (a.is_double() || b.is_double()) return closeDoubles(a.to_number<double>(), b.to_number<double>());
    return a == b;
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto &x = a.get_array(), &y = b.get_array();
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i)
      if (!sameValue(x[i], y[i])) return false;
    return true;
  }
  if (a.is_object()) {
    const auto &x = a.get_object(), &y = b.get_object();
    if (x.size() != y.size()) return false;
    auto it = y.begin();
    for (const auto& kv : x) {
      if (kv.key() != it->key() || !sameValue(kv.value(), it->value())) return false;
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
void checkWriter(const json::value& v) {
  json::parse_options strict;
  strict.max_depth = 100000;
  auto reread = [&](const std::string& written) {
    json::error_code ec;
    json::value back = json::parse(written, ec, {}, strict);
    FUZZ_CHECK(!ec, "written JSON does not parse (" + ec.message() + "): " + written);
    return back;
  };
  const std::string written = fernlow::writeJson(v);
  const json::value again = reread(written);
  if (textsValid(v)) FUZZ_CHECK(sameValue(again, v), "read back as another value: " + written);
  const std::string rewritten = fernlow::writeJson(again);
  FUZZ_CHECK(sameValue(reread(rewritten), again), "second round trip changed the value: " + rewritten);
  if (v.is_object()) FUZZ_CHECK(fernlow::writeJson(v.get_object()) == written, written);
  if (v.is_array()) FUZZ_CHECK(fernlow::writeJson(v.get_array()) == written, written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto value = fernlow::parseFirstJsonValue(body);
  if (!value) {
    FUZZ_CHECK(value.error().IsInvalid(), value.error().message);
  } else {
    checkWriter(*value);
  }
  decodeRecord(body);
  return 0;
}
