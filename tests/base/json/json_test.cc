#include "base/json/json.h"

#include <gtest/gtest.h>
#include <pthread.h>

namespace {

TEST(Json, MarshalMatchesGoEncoding) {
  struct Case {
    base::Json in;
    const char* want;
  };
  const Case cases[] = {
      {base::Json::parse(R"({"b":1,"a":[true,null,"x"]})"), R"({"a":[true,null,"x"],"b":1})"},
      {base::Json(0.0), "0"},
      {base::Json(1.5), "1.5"},
      {base::Json(120.0), "120"},
      {base::Json(1e21), "1e+21"},
      {base::Json(1e-7), "1e-7"},
      {base::Json(0.000001), "0.000001"},
      {base::Json("<a&b>"), R"("\u003ca\u0026b\u003e")"},
      {base::Json("tab\tnl\n\x01"), R"("tab\tnl\n\u0001")"},
      {base::Json("\xe2\x80\xa8"), R"("\u2028")"},
      {base::Json(std::string("bad\xff")), R"("bad\ufffd")"},
      {base::Json::object(), "{}"},
      {base::Json::array(), "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::Marshal(c.in), c.want) << c.want;
}

// The short \b and \f form changes those two escapes alone, in values and
// keys; the default keeps Go's \u0008 and \u000c.
TEST(Json, ShortBackspaceAndFormFeedOnlyWhenAsked) {
  const base::Json v{{"k\b", "a\bb\fc\x01<\n"}};
  EXPECT_EQ(base::Marshal(v), R"({"k\u0008":"a\u0008b\u000cc\u0001\u003c\n"})");
  EXPECT_EQ(base::Marshal(v, {.short_bf = true}), R"({"k\b":"a\bb\fc\u0001\u003c\n"})");
  EXPECT_EQ(base::Marshal(v, {.escape_html = false, .short_bf = true}), R"({"k\b":"a\bb\fc\u0001<\n"})");
}

TEST(Json, OrderedKeepsInsertionOrder) {
  base::OrderedJson o;
  o["z"] = 1;
  o["a"] = 2;
  EXPECT_EQ(base::Marshal(o), R"({"z":1,"a":2})");
  EXPECT_EQ(base::Marshal(o, {.escape_html = true, .indent = 2}), "{\n  \"z\": 1,\n  \"a\": 2\n}");
}

TEST(Json, ParseReportsErrorsWithoutThrowing) {
  auto bad = base::Parse("{\"a\":");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("invalid json", 0), 0u);
  auto good = base::Parse(R"({"A":null})");
  ASSERT_TRUE(good.ok());
}

// Nesting is capped where copies, comparisons and Marshal of the value are
// still safe: deeper documents are refused by both parsers instead of
// overflowing the stack later; brackets inside strings do not count.
// Runs `fn` on a thread with a stack of `bytes`: copying and comparing a
// value 10000 levels deep recurses that deep, and sanitizer builds spend
// several times the stack per level that a normal build does.
void onBigStack(size_t bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t t;
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, run, const_cast<std::function<void()>*>(&fn)), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(Json, ParseRefusesNestingDeeperThanTenThousand) {
  onBigStack(512u << 20, [] {
  auto nested = [](size_t depth, const std::string& open, const std::string& inner, const std::string& close) {
    std::string s;
    for (size_t i = 0; i < depth; i++) s += open;
    s += inner;
    for (size_t i = 0; i < depth; i++) s += close;
    return s;
  };
  const std::string deepest = nested(10000, "[", "", "]");
  auto ok = base::Parse(deepest);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  base::Json copy = *ok;
  EXPECT_EQ(copy, *ok);
  EXPECT_EQ(base::Marshal(copy), deepest);
  EXPECT_TRUE(base::ParseOrdered(nested(9999, "{\"a\":", "\"[[[{{{\\\"[[[[\"", "}")).ok());
  EXPECT_EQ(base::RawJson{deepest}.value(), *ok);

  for (const std::string& text : {nested(10001, "[", "", "]"), nested(10001, "{\"k\":", "1", "}"),
                                  nested(200000, "[", "", "]"), nested(10001, "[", "", "")}) {
    auto j = base::Parse(text);
    ASSERT_FALSE(j.ok());
    EXPECT_EQ(j.error().message(), "invalid json: exceeded max depth (10000)");
    auto o = base::ParseOrdered(text);
    ASSERT_FALSE(o.ok());
    EXPECT_EQ(o.error().message(), "invalid json: exceeded max depth (10000)");
    EXPECT_TRUE(base::RawJson{text}.value().is_null());
  }
  });
}

TEST(Json, FindKeyPrefersExactThenFoldsCase) {
  base::Json j = base::Json::parse(R"({"Name":"x","name":"y","Other":null})");
  EXPECT_EQ(*base::FindKey(j, "name"), "y");
  EXPECT_EQ(*base::FindKey(j, "NAME"), "x");  // first case-insensitive match in key order
  const base::Json* other = base::FindKey(j, "other");
  ASSERT_NE(other, nullptr);  // present and null is not absent
  EXPECT_TRUE(other->is_null());
  EXPECT_EQ(base::FindKey(j, "missing"), nullptr);
  EXPECT_FALSE(base::GetString(j, "other").has_value());
}

TEST(Json, RawJsonAndUtf8Helpers) {
  base::RawJson raw{R"({"x":[1,2]})"};
  EXPECT_EQ(raw.value()["x"][1], 2);
  EXPECT_TRUE(base::RawJson{}.value().is_null());
  EXPECT_TRUE(base::ValidUtf8("h\xc3\xa9llo"));
  EXPECT_FALSE(base::ValidUtf8("\xc3"));
  EXPECT_EQ(base::ToValidUtf8("a\xffz"), "a\xef\xbf\xbdz");
}

}  // namespace

namespace {

// Escaped halves of a surrogate pair standing alone: each reads as U+FFFD,
// a whole pair as its character, and nothing else of the text is lost.
TEST(Json, LoneSurrogatesReadAsReplacement) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {R"(["a\ud83d"])", "a\xEF\xBF\xBD"},
      {R"(["\ude00b"])", "\xEF\xBF\xBD" "b"},
      {R"(["\ud83d\ude00"])", "\xF0\x9F\x98\x80"},
      {R"(["\ud83d\ud83d\ude00"])", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {R"(["x\uDC00\uD800y"])", "x\xEF\xBF\xBD\xEF\xBF\xBDy"},
      {R"(["\\ud83d"])", "\\ud83d"},  // an escaped backslash, no escape
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    base::Result<base::Json> j = base::Parse(c.in);
    ASSERT_TRUE(j.ok()) << j.error().message();
    EXPECT_EQ((*j)[0].get<std::string>(), c.want);
    base::Result<base::OrderedJson> o = base::ParseOrdered(c.in);
    ASSERT_TRUE(o.ok());
    EXPECT_EQ((*o)[0].get<std::string>(), c.want);
  }
  // In keys too; and text that is broken elsewhere still fails, with the
  // text of the first reading.
  base::Result<base::Json> key = base::Parse(R"({"k\udfff":1})");
  ASSERT_TRUE(key.ok());
  EXPECT_TRUE(key->contains("k\xEF\xBF\xBD"));
  base::Result<base::Json> bad = base::Parse(R"(["\ud83d",])");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("invalid json"), std::string::npos);
}

// Kept, a lone half stays in its three-byte form for a reader of pieces,
// and U+FDD0 in the same text (the form's own marker) comes through as it was.
TEST(Json, LoneSurrogatesKeptForPieces) {
  base::Result<base::Json> j =
      base::Parse(R"({"a\udc01":["\ud83d", "\ude00b", "\ufdd0 \ufdd0", ")" "\xEF\xB7\x90" R"(\ud800", "\u00e9"]})",
                  base::Surrogates::kKeep);
  ASSERT_TRUE(j.ok()) << j.error().message();
  const base::Json& list = (*j)["a\xED\xB0\x81"];
  EXPECT_EQ(list[0], "\xED\xA0\xBD");
  EXPECT_EQ(list[1], "\xED\xB8\x80" "b");
  EXPECT_EQ(list[2], "\xEF\xB7\x90 \xEF\xB7\x90");
  EXPECT_EQ(list[3], "\xEF\xB7\x90\xED\xA0\x80");
  EXPECT_EQ(list[4], "\xC3\xA9");

  // The same through a SAX handler.
  struct strings : nlohmann::json_sax<base::Json> {
    std::vector<std::string> seen;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t& v) override {
      seen.push_back(v);
      return true;
    }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t& k) override {
      seen.push_back(k);
      return true;
    }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
  };
  strings kept;
  ASSERT_TRUE(base::SaxParse(R"({"k":"x\ud83d"})", &kept, base::Surrogates::kKeep));
  EXPECT_EQ(kept.seen, (std::vector<std::string>{"k", "x\xED\xA0\xBD"}));
  strings replaced;
  ASSERT_TRUE(base::SaxParse(R"({"k":"x\ud83d"})", &replaced));
  EXPECT_EQ(replaced.seen, (std::vector<std::string>{"k", "x\xEF\xBF\xBD"}));
}

}  // namespace
