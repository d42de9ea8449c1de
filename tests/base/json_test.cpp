/*
 * Covers the JSON layer in both directions: writing values with fixed escaping and number forms,
 * reading the first value of a body, and binding object keys to the members of a record through
 * JsonFields. A field set is described first, by chained calls that name a key and the variable to
 * fill, and then decodes one body into those variables. Most tests share the UploadRequest record;
 * later ones add nested records, lists with a bound, filtered maps and very long texts. One test
 * holds decoding from text and decoding from a parsed value to the same results and errors.
 */
#include "base/json.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fernlow {
namespace {

namespace json = boost::json;

TEST(JsonWriteTest, EscapesTexts) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain text", R"("plain text")"},
      {"", R"("")"},
      {"quote \" backslash \\ slash /", R"("quote \" backslash \\ slash /")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("\x00\x01\x08\x0c\x1f\x7f", 6), R"("\u0000\u0001\u0008\u000c\u001f)"
                                                   "\x7f\""},
      {"<script>&amp;</script>", R"("\u003cscript\u003e\u0026amp;\u003c/script\u003e")"},
      {"line\u2028para\u2029end", R"("line\u2028para\u2029end")"},
      {"中文 é 😀", "\"中文 é 😀\""},
      // Each byte that is not part of valid UTF-8 becomes one \ufffd.
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xe4\xb8", R"("\ufffd\ufffd")"},                      // cut-off sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong '/'
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
      {"\xe2\x80\xa8\xe2\x80", R"("\u2028\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WriteJson(json::value(c.in)), c.out) << c.in;
  }
  // Keys are escaped the same way.
  EXPECT_EQ(WriteJson(json::object{{"<k>", 1}}), R"({"\u003ck\u003e":1})");
}

TEST(JsonWriteTest, Numbers) {
  struct Case {
    json::value in;
    const char* out;
  };
  // Doubles use plain digits up to 1e20 and an exponent from 1e21 on; at the small end 0.000001 is
  // still plain and 1e-7 is not. A whole double loses its fraction, so 2.0 is written as "2" and
  // cannot be told from an integer afterwards.
  const Case cases[] = {
      {json::value(int64_t{0}), "0"},
      {json::value(INT64_MIN), "-9223372036854775808"},
      {json::value(UINT64_MAX), "18446744073709551615"},
      {json::value(1.5), "1.5"},
      {json::value(-0.25), "-0.25"},
      {json::value(2.0), "2"},
      {json::value(0.1), "0.1"},
      {json::value(100.0), "100"},
      {json::value(1e20), "100000000000000000000"},
      {json::value(1e21), "1e+21"},
      {json::value(1.5e300), "1.5e+300"},
      {json::value(0.000001), "0.000001"},
      {json::value(1e-7), "1e-7"},
      {json::value(1.25e-10), "1.25e-10"},
      {json::value(5e-324), "5e-324"},
      {json::value(0.0), "0"},
      {json::value(true), "true"},
      {json::value(nullptr), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(WriteJson(c.in), c.out);
}

TEST(JsonWriteTest, KeepsInsertionOrderAndNests) {
  json::object o;
  o["zeta"] = 1;
  o["alpha"] = json::array{1, "two", nullptr, json::object{}};
  o["mid"] = json::object{{"b", false}, {"a", json::array{}}};
  EXPECT_EQ(WriteJson(o), R"({"zeta":1,"alpha":[1,"two",null,{}],"mid":{"b":false,"a":[]}})");
  // An object gives the same text whether passed directly or wrapped in a value.
  EXPECT_EQ(WriteJson(json::value(o)), WriteJson(o));
  EXPECT_EQ(WriteJson(json::array{}), "[]");

  // Starts from a text that is not empty to show that the function appends, and that it adds the
  // quotes itself.
  std::string out = "x";
  AppendJsonString(out, "a&b");
  EXPECT_EQ(out, R"(x"a\u0026b")");
}

TEST(JsonParseTest, ReadsOnlyTheFirstValue) {
  struct Case {
    std::string body;
    std::string value;  // written back, "" when the body fails
    std::string error;
  };
  // "EOF" means that no value began, as with a blank body; "unexpected EOF" means that the body
  // ended inside one. A value ends where it is complete, so "123abc" gives 123 and the rest is not
  // looked at.
  const Case cases[] = {
      {R"({"a":1}{"b":2})", R"({"a":1})", ""},
      {R"({"a":1} trailing junk)", R"({"a":1})", ""},
      {" \r\n\t[1, 2] ]", "[1,2]", ""},
      {"123abc", "123", ""},
      {R"("text")", R"("text")", ""},
      {"null", "null", ""},
      {"", "", "EOF"},
      {" \n\t ", "", "EOF"},
      {R"({"a":)", "", "unexpected EOF"},
      {R"({"a" 1})", "", "*"},
      {R"({"a":1,})", "", "*"},
      {"// comment\n{}", "", "*"},
  };
  for (const Case& c : cases) {
    auto v = ParseFirstJsonValue(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(v.has_value()) << c.body << ": " << v.error().message;
      EXPECT_EQ(WriteJson(*v), c.value) << c.body;
    } else {
      ASSERT_FALSE(v.has_value()) << c.body;
      EXPECT_EQ(v.error().kind, ErrorKind::Invalid);
      // "*" stands for any message: for these syntax errors only the kind is fixed, not the
      // wording.
      if (c.error != "*") {
        EXPECT_EQ(v.error().message, c.error);
      }
    }
  }
}

TEST(JsonParseTest, DeepNestingIsAccepted) {
  // 200 levels are far beyond the 32 that Boost.JSON allows by default, so the parser has to be
  // given a higher limit.
  std::string body(200, '[');
  body.append(200, ']');
  EXPECT_TRUE(ParseFirstJsonValue(body).has_value());
}

struct UploadRequest {
  std::string FolderID;
  std::string Path;
  std::string Hash;
  int64_t Size = 0;
  bool Overwrite = false;
  std::optional<std::string> BaseHash;
  std::vector<std::string> Tags;
};

Status DecodeUpload(std::string_view body, UploadRequest& r) {
  // The field set writes straight into the members of r, so r has to live until DecodeBody
  // returns. Keys the body does not mention leave their members as they were.
  JsonFields f;
  f.Text("folder_id", r.FolderID)
      .Text("path", r.Path)
      .Text("hash", r.Hash)
      .Integer("size", r.Size)
      .Boolean("overwrite", r.Overwrite)
      .OptionalText("base_hash", r.BaseHash)
      .TextList("tags", r.Tags);
  return f.DecodeBody(body);
}

TEST(JsonFieldsTest, BindsKeysExactlyThenIgnoringCase) {
  UploadRequest r;
  ASSERT_TRUE(DecodeUpload(R"({"FOLDER_ID":"f1","Path":"/a.txt","hash":"h","SIZE":12,)"
                           R"("overwrite":true,"base_hash":"b","tags":["x","y"],"unknown":{"deep":[1]}})",
                           r));
  EXPECT_EQ(r.FolderID, "f1");
  EXPECT_EQ(r.Path, "/a.txt");
  EXPECT_EQ(r.Hash, "h");
  EXPECT_EQ(r.Size, 12);
  EXPECT_TRUE(r.Overwrite);
  EXPECT_EQ(r.BaseHash, "b");
  EXPECT_EQ(r.Tags, (std::vector<std::string>{"x", "y"}));
}

TEST(JsonFieldsTest, LaterKeysForOneFieldWin) {
  UploadRequest r;
  // Position in the body decides, not how well a key matches: "Path" comes last and wins over
  // "path", although that one is the exact name.
  ASSERT_TRUE(DecodeUpload(R"({"path":"/first","PATH":"/second","Path":"/third"})", r));
  EXPECT_EQ(r.Path, "/third");
  ASSERT_TRUE(DecodeUpload(R"({"Size":1,"size":2})", r));
  EXPECT_EQ(r.Size, 2);
}

TEST(JsonFieldsTest, ExactNamePreferredOverCaseInsensitiveMatch) {
  // Two fields whose names differ only in case: each key goes to its own
  // field, and a key matching neither exactly goes to the first one declared.
  std::string lower, upper;
  auto decode = [&](std::string_view body) {
    // Both are emptied by hand because decoding does not reset a field whose key is absent; the
    // value of an earlier call would otherwise show up in the next check.
    lower.clear();
    upper.clear();
    JsonFields f;
    f.Text("name", lower).Text("Name", upper);
    return f.DecodeBody(body);
  };
  ASSERT_TRUE(decode(R"({"Name":"U","name":"L"})"));
  EXPECT_EQ(lower, "L");
  EXPECT_EQ(upper, "U");
  ASSERT_TRUE(decode(R"({"NAME":"first declared"})"));
  EXPECT_EQ(lower, "first declared");
  EXPECT_EQ(upper, "");
}

TEST(JsonFieldsTest, NullLeavesFieldsAndClearsOptionals) {
  UploadRequest r;
  r.Path = "/kept";
  r.Size = 7;
  r.Overwrite = true;
  r.BaseHash = "old";
  r.Tags = {"old"};
  // Null acts by the type of the field: plain texts, numbers and booleans keep what they had,
  // whereas the optional and the list are emptied.
  ASSERT_TRUE(DecodeUpload(R"({"path":null,"size":null,"overwrite":null,"base_hash":null,"tags":null})", r));
  EXPECT_EQ(r.Path, "/kept");
  EXPECT_EQ(r.Size, 7);
  EXPECT_TRUE(r.Overwrite);
  EXPECT_EQ(r.BaseHash, std::nullopt);
  EXPECT_TRUE(r.Tags.empty());

  // A null body decodes to nothing; an empty object likewise.
  UploadRequest untouched;
  EXPECT_TRUE(DecodeUpload("null", untouched));
  EXPECT_TRUE(DecodeUpload("{}", untouched));
  EXPECT_EQ(untouched.Path, "");
}

TEST(JsonFieldsTest, WrongKindsFail) {
  // An integer must be written as one: 1.0 and 1e3 are refused although their values are whole.
  // Nothing is converted between kinds either, so "12" is no number and 1 is no boolean.
  const char* bodies[] = {
      R"({"size":"12"})",  // string into integer
      R"({"size":1.5})",   // fraction
      R"({"size":1.0})",
      R"({"size":1e3})",                  // exponent
      R"({"size":9223372036854775808})",  // beyond int64
      R"({"size":-9223372036854775809})",
      R"({"size":true})",
      R"({"path":12})",  // number into text
      R"({"path":["/a"]})",
      R"({"path":{}})",
      R"({"overwrite":"true"})",
      R"({"overwrite":1})",
      R"({"base_hash":5})",
      R"({"tags":"x"})",
      R"({"tags":[1]})",
      R"([{"path":"/a"}])",  // not an object
      R"("text")",
      "42",
      "",
      "{",
  };
  for (const char* body : bodies) {
    UploadRequest r;
    auto st = DecodeUpload(body, r);
    ASSERT_FALSE(st.has_value()) << body;
    EXPECT_EQ(st.error().kind, ErrorKind::Invalid) << body;
  }
  UploadRequest r;
  auto st = DecodeUpload(R"({"size":"12"})", r);
  // The message names the field, the kind it wanted and the kind it got.
  EXPECT_EQ(st.error().message, R"(json: field "size": expected integer, got string)");
  // Integers at the edges of the range are fine.
  ASSERT_TRUE(DecodeUpload(R"({"size":-9223372036854775808})", r));
  EXPECT_EQ(r.Size, INT64_MIN);
  ASSERT_TRUE(DecodeUpload(R"({"size":-0})", r));
  EXPECT_EQ(r.Size, 0);
}

TEST(JsonFieldsTest, UnknownKeysOfAnyShapeAreIgnored) {
  UploadRequest r;
  // "path_" must not be taken for "path": letter case is the only difference that matching
  // forgives.
  ASSERT_TRUE(DecodeUpload(R"({"extra":1.5,"more":[{"x":null}],"path_":"no","path":"/p"})", r));
  EXPECT_EQ(r.Path, "/p");
}

TEST(JsonFieldsTest, SecondNameUsedOnlyWhenFirstIsEmpty) {
  struct Req {
    std::string Hash;
    bool IsText = false;
    std::vector<std::string> Ops;
  };
  struct Case {
    const char* body;
    const char* hash;
    bool isText;
    size_t ops;
  };
  // Empty means an empty text, a false boolean or a list without elements. So "is_text":false
  // gives way to "isText":true, but a true first name is not undone by a false second one. The
  // order of the keys in the body makes no difference.
  const Case cases[] = {
      {R"({"hash":"h","old_hash":"o"})", "h", false, 0},   {R"({"old_hash":"o","hash":"h"})", "h", false, 0},
      {R"({"hash":"","old_hash":"o"})", "o", false, 0},    {R"({"OLD_HASH":"o"})", "o", false, 0},
      {R"({"is_text":false,"isText":true})", "", true, 0}, {R"({"is_text":true,"isText":false})", "", true, 0},
      {R"({"operations":["a","b"]})", "", false, 2},       {R"({"ops":["a"],"operations":["a","b"]})", "", false, 1},
  };
  for (const Case& c : cases) {
    Req r;
    JsonFields f;
    f.Text("hash", r.Hash, "old_hash").Boolean("is_text", r.IsText, "isText").TextList("ops", r.Ops, "operations");
    ASSERT_TRUE(f.DecodeBody(c.body)) << c.body;
    EXPECT_EQ(r.Hash, c.hash) << c.body;
    EXPECT_EQ(r.IsText, c.isText) << c.body;
    EXPECT_EQ(r.Ops.size(), c.ops) << c.body;
  }
  // The second name is checked for its kind like the first.
  Req r;
  JsonFields f;
  f.Text("hash", r.Hash, "old_hash");
  EXPECT_FALSE(f.DecodeBody(R"({"old_hash":1})"));
}

TEST(JsonFieldsTest, NestedRecordsListsAndMaps) {
  struct Op {
    std::string Type;
    std::vector<std::string> Lines;
    int64_t Line = 0;
  };
  struct Req {
    std::vector<Op> Ops;
    std::map<std::string, std::string> Hashes;
  } r;
  // Describes the fields of one list element. It receives the field set of that element and the
  // element to fill, and is applied to each object in the list.
  auto describeOp = [](JsonFields& g, Op& op) {
    g.Text("type", op.Type).TextList("lines", op.Lines).Integer("line", op.Line);
  };
  auto decode = [&](std::string_view body) {
    JsonFields f;
    f.RecordList("ops", r.Ops, describeOp, "operations").TextMap("hashes", r.Hashes);
    return f.DecodeBody(body);
  };
  // "Ops" and "LINES" show that case is ignored inside nested records too. The keys of a map are
  // data and not field names, so "f1" and "F1" remain two entries.
  ASSERT_TRUE(decode(R"({"Ops":[{"type":"insert","LINES":["a"],"line":3},null,{"type":"delete"}],)"
                     R"("hashes":{"f1":"h1","F1":"h2"}})"));
  ASSERT_EQ(r.Ops.size(), 3u);
  EXPECT_EQ(r.Ops[0].Type, "insert");
  EXPECT_EQ(r.Ops[0].Lines, (std::vector<std::string>{"a"}));
  EXPECT_EQ(r.Ops[0].Line, 3);
  EXPECT_EQ(r.Ops[1].Type, "");  // a null element is a default record
  EXPECT_EQ(r.Ops[2].Type, "delete");
  // Map keys are taken as they are.
  EXPECT_EQ(r.Hashes, (std::map<std::string, std::string>{{"F1", "h2"}, {"f1", "h1"}}));

  auto bad = decode(R"({"ops":[{"type":1}]})");
  ASSERT_FALSE(bad);
  // The error is built from the outside in, each level putting its own field name in front, so the
  // path to the bad value can be read off.
  EXPECT_EQ(bad.error().message, R"(json: field "ops": field "type": expected string, got number)");
  EXPECT_FALSE(decode(R"({"ops":{"type":"x"}})"));
  EXPECT_FALSE(decode(R"({"hashes":["x"]})"));
  EXPECT_FALSE(decode(R"({"hashes":{"a":1}})"));
}

TEST(JsonFieldsTest, CustomAndRecordFields) {
  struct Inner {
    std::string Name;
  };
  // Given a name beforehand so the test can tell merging from replacing: the body has "inner" but
  // no "name" in it, and a fresh record would leave the name empty.
  Inner inner{"before"};
  json::value seen;
  JsonFields f;
  f.Record("inner", inner, [](JsonFields& g, Inner& i) {
     g.Text("name", i.Name);
   }).Custom("raw", [&](const json::value& v) -> Status {
    // Copied, because seen is read after decoding has ended.
    seen = v;
    return {};
  });
  ASSERT_TRUE(f.DecodeBody(R"({"raw":{"k":[1,2]},"inner":{"other":1}})"));
  EXPECT_EQ(inner.Name, "before");  // members merge into the existing record
  EXPECT_EQ(WriteJson(seen), R"({"k":[1,2]})");
}

TEST(JsonFieldsTest, InvalidUtf8InTextsIsRepaired) {
  UploadRequest r;
  ASSERT_TRUE(
      DecodeUpload("{\"path\":\"/a\xff"
                   "b\",\"tags\":[\"\xc3\"]}",
                   r));
  // The byte \xff cannot occur in UTF-8 and is replaced by the three bytes of U+FFFD. Further
  // down, \xc3 opens a two-byte character that never comes to its second byte and is replaced
  // likewise.
  EXPECT_EQ(r.Path,
            "/a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(r.Tags, (std::vector<std::string>{"\xEF\xBF\xBD"}));
  // Escapes are decoded.
  ASSERT_TRUE(DecodeUpload(R"({"path":"\u003c\u4e2d\n"})", r));
  EXPECT_EQ(r.Path, "<中\n");
  EXPECT_EQ(RepairUtf8("ok \xe4\xb8\xad"), "ok 中");
}

TEST(JsonFieldsTest, ListsKeepAtMostTheirBoundAndStillCheckTheRest) {
  struct Item {
    std::string Name;
  };
  std::vector<std::string> tags;
  std::vector<Item> items;
  auto decode = [&](std::string_view body) {
    // The old entry shows that a list in the body replaces what was there and is not added to it.
    tags = {"before"};
    items.clear();
    JsonFields f;
    // The empty braces say that there is no second name; the 2 is the greatest number of elements
    // kept.
    f.TextList("tags", tags, {}, 2)
        .RecordList("items", items, [](JsonFields& g, Item& i) { g.Text("name", i.Name); }, {}, 2);
    return f.DecodeBody(body);
  };
  // A null element takes up a place like any other: [null,"b",null] keeps "" and "b", and the
  // third is dropped.
  const struct {
    const char* body;
    std::vector<std::string> tags, items;
  } kept[] = {
      {R"({"tags":["a","b","c","d"],"items":[{"name":"x"},null,{"name":"z"}]})", {"a", "b"}, {"x", ""}},
      {R"({"tags":["a"],"items":[{"name":"x"}]})", {"a"}, {"x"}},
      {R"({"tags":[null,"b",null]})", {"", "b"}, {}},
      // A later list replaces an earlier one, and is bounded the same.
      {R"({"tags":["a","b","c"],"TAGS":["d","e","f"]})", {"d", "e"}, {}},
  };
  for (const auto& c : kept) {
    ASSERT_TRUE(decode(c.body)) << c.body;
    EXPECT_EQ(tags, c.tags) << c.body;
    // Only the names are compared, since Item has no equality of its own.
    std::vector<std::string> names;
    for (const Item& i : items) names.push_back(i.Name);
    EXPECT_EQ(names, c.items) << c.body;
  }
  // Dropped elements are decoded all the same: one of the wrong kind, or a
  // syntax error after the list, fails the body as it would unbounded.
  const struct {
    const char* body;
    const char* message;
  } refused[] = {
      {R"({"tags":["a","b","c",1]})", R"(json: field "tags": expected string, got number)"},
      {R"({"items":[{},{},{},{"name":[]}]})", R"(json: field "items": field "name": expected string, got array)"},
      {R"({"items":[{},{},"x"]})", R"(json: field "items": expected object, got string)"},
      {R"({"tags":["a","b","c"],)", "unexpected EOF"},
  };
  for (const auto& c : refused) {
    // The faulty element comes after the second one in the first three bodies, so a decoder that
    // stopped looking once the list was full would wrongly succeed.
    auto st = decode(c.body);
    ASSERT_FALSE(st) << c.body;
    EXPECT_EQ(st.error().message, c.message) << c.body;
  }
  // However long the list, two are kept.
  std::string many = R"({"items":[)";
  // The comma goes before each element but the first, which keeps the list valid JSON.
  for (int i = 0; i < 200000; ++i) many += i ? R"(,{"name":"n"})" : R"({"name":"n"})";
  ASSERT_TRUE(decode(many + "]}"));
  EXPECT_EQ(items.size(), 2u);
}

TEST(JsonFieldsTest, LongTextsAndKeysThatComeInPieces) {
  // Escapes make the parser hand texts over in pieces of its buffer's size;
  // a text or key many times that size must come out whole.
  std::string text, escaped;
  // After 20000 rounds text has 228890 bytes: 88890 digits plus 7 other bytes per round. In
  // escaped the line break takes two characters, which adds 20000 bytes.
  for (int i = 0; i < 20000; ++i) {
    text += "line " + std::to_string(i) + "\n\xff";
    escaped += "line " + std::to_string(i) + "\\n\xff";
  }
  std::string repaired;
  for (int i = 0; i < 20000; ++i) repaired += "line " + std::to_string(i) + "\n\xEF\xBF\xBD";
  const std::string key = std::string(9000, 'k') + "\\u0041";

  std::string repairedField, rawField, keyedField;
  std::vector<std::string> list;
  JsonFields f;
  f.Text("text", repairedField)
      .RawText("raw", rawField)
      .Text(std::string(9000, 'k') + "A", keyedField)
      .TextList("list", list);
  const std::string body = R"({"text":")" + escaped + R"(","raw":")" + escaped + R"(",")" + key + R"(":")" + escaped +
                           R"(","list":[")" + escaped + R"(","short"]})";
  ASSERT_TRUE(f.DecodeBody(body));
  EXPECT_EQ(repairedField, repaired);
  // A raw text has its escapes decoded as well but keeps its invalid bytes, where the ordinary
  // text field puts U+FFFD in their place.
  EXPECT_EQ(rawField, text);
  EXPECT_EQ(keyedField, repaired);
  EXPECT_EQ(list, (std::vector<std::string>{repaired, "short"}));
}

TEST(JsonFieldsTest, AParsedValueDecodesAsItsText) {
  // Decode (of a value) and DecodeBody (of its text) take one path through
  // the fields: the same records and the same refusals.
  struct Op {
    std::string Type;
    std::vector<std::string> Lines;
    int64_t Line = 0;
  };
  struct Req {
    UploadRequest Upload;
    std::vector<Op> Ops;
    std::map<std::string, std::string> Hashes;
    std::string Raw;
  };
  // One description serves both decoders, so any difference in the results comes from the way the
  // body is read and not from the fields.
  auto describe = [](JsonFields& f, Req& r) {
    f.Text("folder_id", r.Upload.FolderID)
        .Text("path", r.Upload.Path, "file_path")
        .Integer("size", r.Upload.Size)
        .Boolean("overwrite", r.Upload.Overwrite)
        .OptionalText("base_hash", r.Upload.BaseHash)
        .TextList("tags", r.Upload.Tags, {}, 3)
        .RecordList(
            "ops", r.Ops,
            [](JsonFields& g, Op& op) { g.Text("type", op.Type).TextList("lines", op.Lines).Integer("line", op.Line); })
        .TextMap("hashes", r.Hashes)
        .Custom("raw", [&r](const json::value& v) -> Status {
          r.Raw = WriteJson(v);
          return {};
        });
  };
  auto text = [](const Req& r) {
    std::string out = r.Upload.FolderID + "|" + r.Upload.Path + "|" + std::to_string(r.Upload.Size) + "|" +
                      (r.Upload.Overwrite ? "t" : "f") + "|" + r.Upload.BaseHash.value_or("<none>") + "|";
    for (const auto& t : r.Upload.Tags) out += t + ",";
    for (const auto& op : r.Ops) {
      out += "[" + op.Type + "@" + std::to_string(op.Line);
      for (const auto& l : op.Lines) out += ":" + l;
      out += "]";
    }
    for (const auto& [k, v] : r.Hashes) out += k + "=" + v + ";";
    return out + "|" + r.Raw;
  };
  // Each body must be readable as JSON, or the ASSERT on parsing would end the test; the bad ones
  // fail only when their values meet the fields.
  const char* bodies[] = {
      R"({"folder_id":"f","PATH":"/p","size":-3,"overwrite":true,"base_hash":null,"tags":["a","b","c","d"]})",
      R"({"file_path":"/alias","ops":[{"type":"insert","lines":["x",null],"LINE":2},null,{}],"extra":[[{}]]})",
      R"({"hashes":{"a":"1","b":null,"A":"3"},"raw":{"k":[1,2.5,"s",null,true]},"path":"\u00e9\ud83d\ude00"})",
      "{\"path\":\"/a\xff\"}",
      "null",
      R"({"size":1.5})",
      R"({"ops":[{"lines":[1]}]})",
      R"({"hashes":{"a":{}}})",
      R"({"tags":["a","b","c",false]})",
      R"({"base_hash":7})",
      R"(["not an object"])",
      R"("text")",
  };
  for (const char* body : bodies) {
    auto value = ParseFirstJsonValue(body);
    ASSERT_TRUE(value) << body;
    Req fromText, fromValue;
    JsonFields f, g;
    describe(f, fromText);
    describe(g, fromValue);
    auto st = f.DecodeBody(body);
    auto sv = g.Decode(*value);
    // Once both are known to agree on success, looking at st alone is enough to read either both
    // errors or both records.
    ASSERT_EQ(st.has_value(), sv.has_value()) << body;
    if (!st) {
      EXPECT_EQ(st.error().message, sv.error().message) << body;
      continue;
    }
    EXPECT_EQ(text(fromText), text(fromValue)) << body;
  }
}

// A map read with a filter holds only the members it accepts, yet every
// member is still read and checked.
TEST(JsonFieldsTest, AFilteredMapKeepsOnlyTheKeysItAccepts) {
  // With "x" twice and nothing accepted, the result is an empty map and still a success. A null
  // member counts as an empty text, as in lists.
  const struct {
    const char* body;
    bool ok;
    std::map<std::string, std::string> kept;
  } cases[] = {
      {R"({"hashes":{"a":"1","x":"2","b":"3"}})", true, {{"a", "1"}, {"b", "3"}}},
      {R"({"hashes":{"x":"2","x":"3"}})", true, {}},
      {R"({"hashes":{"x":7,"a":"1"}})", false, {}},  // a member not kept is still checked
      {R"({"hashes":{"a":null}})", true, {{"a", ""}}},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> hashes;
    JsonFields f;
    f.TextMap("hashes", hashes, [](std::string_view key) { return key == "a" || key == "b"; });
    EXPECT_EQ(f.DecodeBody(c.body).has_value(), c.ok) << c.body;
    // The map is compared only after a success; what it holds after a refused body is left open.
    if (c.ok) EXPECT_EQ(hashes, c.kept) << c.body;
  }
}

}  // namespace
}  // namespace fernlow
