// Request bodies: the first JSON value of any byte string, bound to a record
// of every field kind JsonFields offers. Decoding either succeeds with texts
// that are valid UTF-8 or fails with an Invalid error, and the one JSON
// writer turns whatever was read into strict JSON that reads back and writes
// again to the same text.
#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>

#include <cstdint>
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
    FUZZ_CHECK(st.error().kind == fernlow::ErrorKind::Invalid, st.error().message);
  }
}

// The writer's text must be strict JSON: valid UTF-8, no raw control bytes.
void checkWriter(const json::value& v) {
  const std::string written = fernlow::writeJson(v);
  json::parse_options strict;
  strict.max_depth = 100000;
  json::error_code ec;
  json::value again = json::parse(written, ec, {}, strict);
  FUZZ_CHECK(!ec, "written JSON does not parse (" + ec.message() + "): " + written);
  const std::string rewritten = fernlow::writeJson(again);
  FUZZ_CHECK(rewritten == written, "writing again changed the text: " + written + " -> " + rewritten);
  if (v.is_object()) FUZZ_CHECK(fernlow::writeJson(v.get_object()) == written, written);
  if (v.is_array()) FUZZ_CHECK(fernlow::writeJson(v.get_array()) == written, written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto value = fernlow::parseFirstJsonValue(body);
  if (!value) {
    FUZZ_CHECK(value.error().kind == fernlow::ErrorKind::Invalid, value.error().message);
  } else {
    checkWriter(*value);
  }
  decodeRecord(body);
  return 0;
}
