#include <gtest/gtest.h>

#include "base/json_record.h"

#include <fmt/format.h>

namespace {

struct Inner {
  std::string Name;
  static constexpr auto jsonFields() { return std::make_tuple(base::field("name", &Inner::Name)); }
};

struct Rec {
  std::string Text = "default";
  int64_t Num = 7;
  bool Flag = true;
  std::vector<std::string> List;
  std::map<std::string, std::string> Map;
  std::optional<Inner> Ref;
  std::string Opt;
  static constexpr auto jsonFields() {
    return std::make_tuple(base::field("text", &Rec::Text), base::field("num", &Rec::Num),
                           base::field("flag", &Rec::Flag), base::field("list", &Rec::List),
                           base::field("map", &Rec::Map), base::field("ref", &Rec::Ref),
                           base::field("opt", &Rec::Opt, base::kOmitEmpty));
  }
};

TEST(JsonRecord, WritesDeclaredOrderSortedMapsNullRefsAndOmitsEmpty) {
  Rec r;
  r.Map = {{"z", "1"}, {"a", "2"}};
  EXPECT_EQ(base::dumpCompact(base::toJson(r)),
            R"({"text":"default","num":7,"flag":true,"list":[],"map":{"a":"2","z":"1"},"ref":null})");
  r.Opt = "x";
  r.Ref = Inner{"n"};
  EXPECT_EQ(base::dumpCompact(base::toJson(r)),
            R"({"text":"default","num":7,"flag":true,"list":[],"map":{"a":"2","z":"1"},"ref":{"name":"n"},"opt":"x"})");
}

TEST(JsonRecord, ReadsOverDefaults) {
  Rec r;
  ASSERT_TRUE(base::decodeText(R"({"flag": false, "unknown": [1,2], "ref": {"name": "q"}})", r));
  EXPECT_EQ(r.Text, "default");
  EXPECT_EQ(r.Num, 7);
  EXPECT_FALSE(r.Flag);
  ASSERT_TRUE(r.Ref);
  EXPECT_EQ(r.Ref->Name, "q");
  ASSERT_TRUE(base::decodeText(R"({"ref": null, "text": null})", r));
  EXPECT_FALSE(r.Ref);
  EXPECT_EQ(r.Text, "default");
}

TEST(JsonRecord, WrongTypesAreErrors) {
  const char* bad[] = {R"({"num": "7"})", R"({"num": 1.5})", R"({"text": 3})", R"({"flag": 1})",
                       R"({"list": {}})", R"({"num": 99999999999999999999})", R"([])", R"({"text": )"};
  for (const char* text : bad) {
    Rec r;
    EXPECT_FALSE(base::decodeText(text, r)) << text;
  }
}

TEST(JsonRecord, InvalidUtf8IsReplacedNotThrown) {
  Rec r;
  r.Text = "a\xff";
  std::string out = base::dumpCompact(base::toJson(r));
  EXPECT_NE(out.find("a\xef\xbf\xbd"), std::string::npos);
}

std::string nested(int depth, const std::string& open, const std::string& inner, const std::string& close) {
  std::string out;
  for (int i = 0; i < depth; i++) out += open;
  out += inner;
  for (int i = 0; i < depth; i++) out += close;
  return out;
}

// Nesting is refused past the limit before anything is built: a document nested
// tens of thousands deep would otherwise run the stack out as soon as the value
// is copied. Brackets inside strings are text, not nesting.
TEST(JsonRecord, NestingDeeperThanTheLimitIsAnError) {
  const int limit = 256;
  struct Case {
    const char* what;
    std::string text;
    bool ok;
  } cases[] = {
      {"arrays at the limit", nested(limit, "[", "1", "]"), true},
      {"arrays one over", nested(limit + 1, "[", "1", "]"), false},
      {"objects at the limit", nested(limit - 1, R"({"a":)", "{}", "}"), true},
      {"objects one over", nested(limit, R"({"a":)", "{}", "}"), false},
      {"mixed one over", "{\"x\":" + nested(limit, "[", "", "]") + "}", false},
      {"80,000 levels inside a record", R"({"x":)" + nested(80000, "[", "", "]") + R"(,"product":"spiel"})", false},
      {"80,000 levels never closed", nested(80000, "[", "", ""), false},
      {"siblings each at the limit", "[" + nested(limit - 1, "[", "", "]") + "," + nested(limit - 1, "{\"a\":", "1", "}") + "]",
       true},
      {"brackets in strings", "[" + std::string("\"") + std::string(2 * limit, '[') + R"(\"{{\\)" + "\"]", true},
      {"an escaped quote does not end the string", nested(limit, "[", R"("\"[[[[")", "]"), true},
  };
  for (const auto& c : cases) {
    auto j = base::parseJson(c.text);
    EXPECT_EQ(j.has_value(), c.ok) << c.what;
    if (!j) {
      EXPECT_NE(j.error().message().find("zu tief verschachtelt"), std::string::npos) << c.what << ": " << j.error().message();
      Rec r;
      EXPECT_FALSE(base::decodeText(c.text, r)) << c.what;
    } else {
      base::Json copy = *j;  // copying recurses: what passes must be shallow enough
      EXPECT_EQ(copy, *j) << c.what;
    }
  }
}

}  // namespace

// Objects keep the order of the text; a repeated key keeps its first place and
// takes its last value, at any size of object (small ones are checked pair by
// pair, large ones by sorting).
TEST(JsonRecord, ParsedObjectsKeepTheirOrderAndTheLastOfARepeatedKey) {
  std::string many = "{", manyWant = "{";
  for (int i = 3000; i > 0; i--) {
    many += fmt::format("\"k{}\":{},", i, i);
    if (i != 7) manyWant += fmt::format("\"k{}\":{},", i, i == 2999 ? -1 : i);
    else manyWant += "\"k7\":-7,";
  }
  many += R"("k2999":-1,"k7":-7})";
  manyWant.back() = '}';
  struct Case {
    const char* what;
    std::string text, want;
  } cases[] = {
      {"order of the text", R"({"b":1,"a":{"z":[1,{"y":2,"x":3}],"c":null}})",
       R"({"b":1,"a":{"z":[1,{"y":2,"x":3}],"c":null}})"},
      {"repeated key in a small object", R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {"three times, nested", R"([{"b":{"q":1,"q":[2],"q":{"r":3}},"a":0}])", R"([{"b":{"q":{"r":3}},"a":0}])"},
      {"repeated keys in a large object", many, manyWant},
      {"scalars", R"([true,false,-5,18446744073709551615,1.5,"ä"])", R"([true,false,-5,18446744073709551615,1.5,"ä"])"},
  };
  for (const auto& c : cases) {
    auto j = base::parseJson(c.text);
    ASSERT_TRUE(j.has_value()) << c.what << ": " << j.error().message();
    EXPECT_EQ(base::dumpCompact(*j), c.want) << c.what;
  }
  for (const char* bad : {R"({"a":1,})", R"({"a" 1})", "[1,2", "{} x", ""}) {
    auto j = base::parseJson(bad);
    ASSERT_FALSE(j.has_value()) << bad;
    EXPECT_EQ(j.error().message().rfind("json: [json.exception.parse_error", 0), 0u) << j.error().message();
  }
}
