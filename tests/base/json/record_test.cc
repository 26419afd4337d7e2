/*
 * Reads members of JSON records through RecordReader, copies JSON trees between the sorted Json
 * and the key-ordered OrderedJson, and compares the outcome with fixed values. A reader hands out
 * further readers for members, objects and list elements, and an error met through one of those
 * shows in the reader the chain began with, so the tests read through a chain and then look at the
 * first reader. The copy tests carry a tree one way and mostly back again, and check text, types,
 * bytes or depth after the trip.
 */
#include "base/json/record.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using base::Json;
using base::OrderedJson;
using base::RecordReader;

// The result is unwrapped without a check, so the text passed in has to be valid JSON.
Json J(const char* text) { return base::Parse(text).value(); }

// One typed read of member "v" of a record: the value it gives or the
// error it reports; `text` is the member's JSON text or the value itself.
struct ReadCase {
  Json v;                       // the member's value
  std::optional<int64_t> want;  // the value read, or nullopt for an error
  const char* err;              // the error text when want is nullopt
};

// An integer is judged by its value and not by its spelling: 3.0 and 1e3 read as 3 and 1000, while
// 3.5 is refused. Null has no row here because it counts as not given, which is no error.
TEST(RecordReader, IntegerRule) {
  const std::string kTooBig = "v: want an integer, got number";
  // The range turns at 2^63. The double -9223372036854775808.0 is exactly the int64_t minimum and
  // is read; 9223372036854775808.0 is one past the maximum 9223372036854775807 and is refused.
  // That maximum has no exact double, so a range check made on doubles has to include the lower
  // bound and exclude the upper one.
  const ReadCase cases[] = {
      {J("3"), 3, ""},
      {J("-7"), -7, ""},
      {J("0"), 0, ""},
      {J("3.0"), 3, ""},
      {J("1e3"), 1000, ""},
      {J("-0.0"), 0, ""},
      {J("9223372036854775807"), std::numeric_limits<int64_t>::max(), ""},
      {J("-9223372036854775808"), std::numeric_limits<int64_t>::min(), ""},
      {Json(-9223372036854775808.0), std::numeric_limits<int64_t>::min(), ""},
      {J("3.5"), std::nullopt, "v: want an integer, got number"},
      {J("-0.5"), std::nullopt, "v: want an integer, got number"},
      {J("1e30"), std::nullopt, "v: want an integer, got number"},
      {Json(9223372036854775808.0), std::nullopt, "v: want an integer, got number"},
      {J("9223372036854775808"), std::nullopt, "v: want an integer, got number"},
      {J("18446744073709551615"), std::nullopt, "v: want an integer, got number"},
      {J("123456789012345678901234567890"), std::nullopt, "v: want an integer, got number"},
      {Json(std::nan("")), std::nullopt, "v: want an integer, got number"},
      {Json(std::numeric_limits<double>::infinity()), std::nullopt, "v: want an integer, got number"},
      {J("\"3\""), std::nullopt, "v: want an integer, got string"},
      {J("true"), std::nullopt, "v: want an integer, got boolean"},
      {J("[3]"), std::nullopt, "v: want an integer, got array"},
      {J("{}"), std::nullopt, "v: want an integer, got object"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(base::Marshal(c.v));
    Json rec = {{"v", c.v}};
    RecordReader rd(rec);
    // No row wants 42, so a field still holding 42 was not written and any other value was.
    int64_t got = 42;
    bool set = rd.Int("v", &got);
    ASSERT_EQ(set, c.want.has_value());
    if (c.want) {
      EXPECT_EQ(got, *c.want);
      EXPECT_TRUE(rd.ok());
    } else {
      EXPECT_EQ(got, 42) << "a refused value leaves the field as it was";
      EXPECT_EQ(rd.error().message(), c.err);
    }
    // IntegerValue applies the same rule to the bare value, without a record or an error text, so
    // the two must agree on each row.
    EXPECT_EQ(base::IntegerValue(c.v), c.want);
  }
}

// The other types: what each read accepts, and the error for the rest.
TEST(RecordReader, StringBoolFloatObjectRules) {
  struct Case {
    const char* v;      // the member's JSON text
    const char* kind;   // "string", "bool", "float", "object", "list"
    const char* err;    // "" when the read succeeds
  };
  // The wanted type is worded for the reader of the message, so "bool" gives "a boolean" and
  // "float" gives "a number"; a list is wanted as "a list" but reported as "array" when found.
  // 18446744073709551615, too large for the integer read, is accepted as a float.
  const Case cases[] = {
      {R"("x")", "string", ""},
      {R"("")", "string", ""},
      {"5", "string", "v: want a string, got number"},
      {"false", "string", "v: want a string, got boolean"},
      {"[]", "string", "v: want a string, got array"},
      {"{}", "string", "v: want a string, got object"},
      {"true", "bool", ""},
      {"false", "bool", ""},
      {"0", "bool", "v: want a boolean, got number"},
      {R"("true")", "bool", "v: want a boolean, got string"},
      {"1.5", "float", ""},
      {"-2", "float", ""},
      {"1e3", "float", ""},
      {"18446744073709551615", "float", ""},
      {R"("1.5")", "float", "v: want a number, got string"},
      {"{}", "object", ""},
      {R"({"a":1})", "object", ""},
      {"[1]", "object", "v: want an object, got array"},
      {R"("{}")", "object", "v: want an object, got string"},
      {"[]", "list", ""},
      {"[1,2]", "list", ""},
      {"{}", "list", "v: want a list, got object"},
      {"7", "list", "v: want a list, got number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.v);
    Json rec = {{"v", J(c.v)}};
    RecordReader rd(rec);
    std::string kind = c.kind;
    bool set = false;
    if (kind == "string") {
      std::string s = "old";
      set = rd.String("v", &s);
      // Covers both outcomes at once: a successful read must give the parsed text, a refused one
      // must leave "old" in place.
      EXPECT_EQ(s, set ? J(c.v).get<std::string>() : "old");
    } else if (kind == "bool") {
      // Starting from true lets the "false" row show that the value is really written.
      bool b = true;
      set = rd.Bool("v", &b);
      if (set) {
        EXPECT_EQ(b, J(c.v).get<bool>());
      }
    } else if (kind == "float") {
      // No row holds -1, so a read that reports success without writing fails the comparison.
      double d = -1;
      set = rd.Float("v", &d);
      if (set) {
        EXPECT_DOUBLE_EQ(d, J(c.v).get<double>());
      }
    } else if (kind == "object") {
      // A default Json is null, which differs from {}, so the empty object also has to be stored
      // to pass.
      Json o;
      set = rd.Object("v", &o);
      if (set) {
        EXPECT_EQ(o, J(c.v));
      }
    } else {
      // Elements gives a list and no success flag. An empty result could mean [] or a refusal, so
      // success is taken from rd, which also sees errors raised through the member's reader.
      std::vector<RecordReader> items = rd.Member("v").Elements();
      set = rd.ok();
      if (set) {
        EXPECT_EQ(items.size(), J(c.v).size());
      }
    }
    // An empty err marks a row that must succeed, and a reader without an error has an empty
    // message, so the same field serves both checks.
    EXPECT_EQ(set, *c.err == '\0');
    EXPECT_EQ(rd.error().message(), c.err);
  }
}

TEST(RecordReader, ErrorsNameTheMemberPath) {
  // Only the third tool has a name of the wrong type. Elements count from zero, so the path has to
  // say tools[2].
  Json rec = J(R"({"tools":[{"function":{"name":"a"}},{"function":{"name":"b"}},{"function":{"name":5}}]})");
  // The root name goes in front of the path with a dot; an empty one must add neither text nor
  // dot.
  for (const char* root : {"", "request"}) {
    SCOPED_TRACE(root);
    RecordReader rd(rec, {}, root);
    std::vector<std::string> names;
    for (const RecordReader& tool : rd.Member("tools").Elements()) {
      std::string name;
      // Two steps are chained without a check between them. A refused read returns false and adds
      // no name, so the two good names before it are still gathered.
      if (tool.Object("function").String("name", &name)) names.push_back(name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
    std::string want = std::string(*root ? "request." : "") + "tools[2].function.name: want a string, got number";
    EXPECT_EQ(rd.error().message(), want);
    // As gives the error in its typed form, or null if it is of another kind, hence the assert
    // before the fields are used.
    const auto* d = rd.error().As<base::DecodeError>();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->want, "a string");
    EXPECT_EQ(d->got, "number");
  }

  // The record itself and a nested object of the wrong type.
  Json one = J("[1]");
  // With no root name and no member there is no path, so the message starts at "want" without a
  // colon before it.
  RecordReader list(one);
  EXPECT_FALSE(list.Object());
  EXPECT_EQ(list.error().message(), "want an object, got array");
  Json abc = J(R"({"a":{"b":[{"c":"x"}]}})");
  RecordReader nested(abc);
  // The readers in the middle of the chain are temporaries that are gone after this statement,
  // while c is still used, so a child must not depend on the reader object it came from. The
  // mismatch at the end yields an absent reader and records the error, with its path, in nested.
  RecordReader c = nested.Object("a").Member("b").Elements().at(0).Object("c");
  EXPECT_TRUE(c.absent());
  EXPECT_EQ(nested.error().message(), "a.b[0].c: want an object, got string");
  // The record's own rule for a value, with the same form.
  Json when = J(R"({"when":"soon"})");
  RecordReader dated(when);
  // The string has a fitting JSON type but not a fitting meaning. The caller supplies only what
  // was wanted; the path and the kind found come from the reader.
  dated.Member("when").Fail("a time");
  EXPECT_EQ(dated.error().message(), "when: want a time, got string");
}

TEST(RecordReader, TheFirstErrorStopsTheRecord) {
  Json rec = J(R"({"a":1,"b":"x","c":true})");
  RecordReader rd(rec);
  std::string a, b;
  bool c = false;
  EXPECT_FALSE(rd.String("a", &a));
  // The member "b" is a valid string and would be read on a fresh reader; the error from "a" is
  // what stops it.
  EXPECT_FALSE(rd.String("b", &b));
  EXPECT_FALSE(rd.Bool("c", &c));
  EXPECT_EQ(b, "") << "nothing is read after an error";
  EXPECT_EQ(rd.error().message(), "a: want a string, got number");
  // An error added by hand obeys the same rule: it does not replace the one already held.
  rd.Fail(base::Error::New("later"));
  EXPECT_EQ(rd.error().message(), "a: want a string, got number");
}

TEST(RecordReader, LookupExactThenCaseInsensitiveOrExactOnly) {
  struct Case {
    const char* rec;
    base::KeyMatch keys;
    const char* want;  // value read for "name"; "-" when absent
  };
  // An exact key wins even when a key differing only in case stands before it, as in the third
  // row. If only such keys exist, the first in the object is used: "NAME" precedes "nAmE" both in
  // the text and in sorted order. The whole key must match, so "named" is not taken for "name".
  const Case cases[] = {
      {R"({"name":"a"})", base::KeyMatch::kExactThenFold, "a"},
      {R"({"Name":"a"})", base::KeyMatch::kExactThenFold, "a"},
      {R"({"NAME":"a","name":"b"})", base::KeyMatch::kExactThenFold, "b"},
      {R"({"NAME":"a","nAmE":"b"})", base::KeyMatch::kExactThenFold, "a"},
      {R"({"named":"a"})", base::KeyMatch::kExactThenFold, "-"},
      {R"({"name":"a"})", base::KeyMatch::kExact, "a"},
      {R"({"Name":"a"})", base::KeyMatch::kExact, "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rec);
    Json rec = J(c.rec);
    RecordReader rd(rec, {.keys = c.keys});
    // Absence is no error, so the untouched "-" is what tells it from a value read.
    std::string got = "-";
    rd.String("name", &got);
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(rd.ok());
  }
}

TEST(RecordReader, NullAndAbsentAreKeptApart) {
  Json rec = J(R"({"n":null,"s":"x"})");
  RecordReader rd(rec);
  // A member is in one of three states. A null one is neither absent nor present, so code that
  // asks only present() treats null like a missing member.
  RecordReader n = rd.Member("n"), gone = rd.Member("gone"), s = rd.Member("s");
  EXPECT_TRUE(n.null());
  EXPECT_FALSE(n.absent());
  EXPECT_FALSE(n.present());
  EXPECT_TRUE(gone.absent());
  EXPECT_FALSE(gone.null());
  EXPECT_TRUE(s.present());
  // Both leave every typed read's field as it was, without an error.
  std::string str = "keep";
  int64_t i = 9;
  // Holds a string so that a null copied into it by Any would be noticed.
  Json any = "keep";
  for (const RecordReader& m : {n, gone}) {
    EXPECT_FALSE(m.String(&str));
    EXPECT_FALSE(m.Int(&i));
    EXPECT_FALSE(m.Any(&any));
    EXPECT_TRUE(m.Elements().empty());
    EXPECT_TRUE(m.Object("x").absent());
  }
  EXPECT_EQ(str, "keep");
  EXPECT_EQ(i, 9);
  EXPECT_EQ(any, "keep");
  EXPECT_TRUE(rd.ok());
}

// With ignore_mismatch, a value of the wrong type leaves the field alone and sets no error, so
// later members can still be read. The number 1.5 counts as a mismatch for an integer, just as the
// 5 does for a string.
TEST(RecordReader, IgnoredMismatchReadsAsAbsent) {
  Json rec = J(R"({"card":5,"timeout":1.5,"headers":[],"enabled":true})");
  RecordReader rd(rec, {.ignore_mismatch = true});
  std::string card = "none";
  int64_t timeout = 0;
  bool enabled = false;
  EXPECT_FALSE(rd.String("card", &card));
  EXPECT_FALSE(rd.Int("timeout", &timeout));
  EXPECT_TRUE(rd.Object("headers").absent());
  EXPECT_TRUE(rd.Bool("enabled", &enabled)) << "reading goes on after an ignored member";
  EXPECT_EQ(card, "none");
  EXPECT_EQ(timeout, 0);
  EXPECT_TRUE(enabled);
  EXPECT_TRUE(rd.ok());
}

// Every read on every kind of value, as the record and as a member: no
// throw, no crash, and a value that does not fit is an error.
TEST(RecordReader, NoValueMakesItThrowOrCrash) {
  std::vector<Json> odd = {
      Json(), Json::binary({1, 2, 3}), Json(Json::value_t::discarded), Json(std::nan("")),
      Json(-std::numeric_limits<double>::infinity()), Json(std::numeric_limits<uint64_t>::max()),
      Json(std::string("\xff\xfe")), J(R"({"":{"":[]}})"), Json::array({Json::binary({}), nullptr}),
  };
  for (const Json& v : odd) {
    // Places each odd value as the record itself, as member "k" and as the one element of a list.
    for (const Json& rec : {v, Json{{"k", v}}, Json::array({v})}) {
      SCOPED_TRACE(rec.type_name());
      for (int which = 0; which < 2; which++) {
        RecordReader root(rec);
        // The first pass reads the record directly, the second its member "k", which is missing or
        // unreachable in some of the shapes.
        RecordReader m = which == 0 ? root : root.Member("k");
        std::string s;
        bool b;
        int64_t i;
        double d;
        Json j;
        // Most reads start from a new RecordReader, because after a first error the same reader
        // would refuse the rest without looking at the value. The message is built as well, since
        // wording an error must also cope with these values.
        EXPECT_NO_THROW({
          m.String(&s);
          RecordReader(rec).Member("k").Bool(&b);
          RecordReader(rec).Member("k").Int(&i);
          RecordReader(rec).Member("k").Float(&d);
          RecordReader(rec).Object("k").Elements();
          RecordReader(rec).Member("k").Any(&j);
          for (const RecordReader& e : RecordReader(rec).Elements()) e.Object("x").Int("y", &i);
          (void)m.error().message();
        });
      }
    }
  }
  Json binRec = {{"k", Json::binary({1})}};
  RecordReader bin(binRec);
  std::string s;
  EXPECT_FALSE(bin.String("k", &s));
  EXPECT_EQ(bin.error().message(), "k: want a string, got binary");
}

// ---- tree copies ----

// The depth of the deepest value, walked without recursion.
size_t Depth(const OrderedJson& root) {
  // The root counts as 1, so {"a":[5]} has depth 3: the object, the list, the number. The pending
  // values sit in a heap vector, which lets the walk handle trees too deep for the call stack.
  size_t most = 0;
  std::vector<std::pair<const OrderedJson*, size_t>> todo{{&root, 1}};
  while (!todo.empty()) {
    // Copied out, not bound by reference, because pop_back destroys the entry.
    auto [v, d] = todo.back();
    todo.pop_back();
    most = std::max(most, d);
    if (v->is_structured()) {
      for (const auto& e : *v) todo.emplace_back(&e, d + 1);
    }
  }
  return most;
}

TEST(TreeCopy, KeyOrderIsKept) {
  OrderedJson o = base::ParseOrdered(R"({"z":1,"a":{"y":[{"q":1,"b":2}],"c":null},"m":"x"})").value();
  Json sorted = base::SortedCopy(o);
  // Sorting reaches objects inside lists too: {"q":1,"b":2} under "y" comes out with "b" first.
  EXPECT_EQ(base::Marshal(sorted), R"({"a":{"c":null,"y":[{"b":2,"q":1}]},"m":"x","z":1})");
  EXPECT_EQ(sorted, J(R"({"z":1,"a":{"y":[{"q":1,"b":2}],"c":null},"m":"x"})"));
  // Sorted to ordered keeps the sorted order, so a copy back is the same text.
  EXPECT_EQ(base::Marshal(base::OrderedCopy(sorted)), base::Marshal(sorted));
  EXPECT_EQ(base::SortedCopy(base::OrderedCopy(sorted)), sorted);

  // A key that repeats in an ordered object keeps its last value.
  OrderedJson dup = OrderedJson::object();
  // Appending to the underlying storage skips the key lookup that a normal insertion does, which
  // is the way to get "k" in twice.
  auto& members = dup.get_ref<OrderedJson::object_t&>();
  members.emplace_back("k", 1);
  members.emplace_back("j", 2);
  members.emplace_back("k", 3);
  EXPECT_EQ(base::Marshal(base::SortedCopy(dup)), R"({"j":2,"k":3})");
}

// Text that is not UTF-8 is kept as its bytes (keys and values); Marshal
// replaces it when the copy is written, as it does for the original.
TEST(TreeCopy, InvalidUtf8IsKeptAsBytes) {
  // A hex escape takes in all hex digits that follow it, so the space before "end" is needed:
  // without it the "e" would join \xfe.
  const std::string bad = "caf\xe9 \xff\xfe end";
  // The inner {bad, 1} becomes a list, because its elements are not key and value pairs; the outer
  // braces hold such pairs and become an object.
  Json j = {{bad, bad}, {"list", {bad, 1}}};
  OrderedJson o = base::OrderedCopy(j);
  // Asserted first because operator[] on a missing key would insert a null instead of failing.
  ASSERT_TRUE(o.contains(bad));
  EXPECT_EQ(o[bad].get<std::string>(), bad);
  EXPECT_EQ(o["list"][0].get<std::string>(), bad);
  EXPECT_EQ(base::Marshal(o), base::Marshal(j));
  EXPECT_NE(base::Marshal(o).find("caf\\ufffd \\ufffd\\ufffd end"), std::string::npos);
  EXPECT_EQ(base::SortedCopy(o), j);
}

TEST(TreeCopy, DeepNestingNeedsNoStack) {
  constexpr size_t kDepth = 200000;  // far beyond what a recursive copy survives
  Json deep = Json::object();
  // Points at the innermost value. Even steps put a list under "k" of an object, odd steps put an
  // object into that list, so each step adds one level. With an even kDepth the last value is an
  // object, which the leaf then replaces at level kDepth + 1.
  Json* at = &deep;
  for (size_t i = 0; i < kDepth; i++) {
    if (i % 2 == 0) {
      (*at)["k"] = Json::array();
      at = &(*at)["k"];
    } else {
      at->push_back(Json::object());
      at = &at->back();
    }
  }
  *at = "leaf";
  OrderedJson o = base::OrderedCopy(deep);
  EXPECT_EQ(Depth(o), kDepth + 1);
  Json back = base::SortedCopy(o);
  // Depth takes an OrderedJson, hence the further copy. The trees are compared by depth because ==
  // would recurse once per level.
  EXPECT_EQ(Depth(base::OrderedCopy(back)), kDepth + 1);
}

TEST(TreeCopy, EveryNumberKindAndLeafIsKept) {
  // The checks below address these values by position, so a new one belongs at the end.
  Json j = Json::array({std::numeric_limits<int64_t>::min(), std::numeric_limits<uint64_t>::max(), -0.0, 2.0, 1.5,
                        1e300, std::nan(""), std::numeric_limits<double>::infinity(), true, nullptr, "",
                        Json::binary({0, 255}, 7), Json::object(), Json::array()});
  OrderedJson o = base::OrderedCopy(j);
  ASSERT_EQ(o.size(), j.size());
  for (size_t i = 0; i < j.size(); i++) EXPECT_EQ(o[i].type(), j[i].type()) << i;
  EXPECT_EQ(o[0].get<int64_t>(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(o[1].get<uint64_t>(), std::numeric_limits<uint64_t>::max());
  // -0.0 equals 0.0, so only the sign bit shows that the sign was kept. NaN further down needs
  // isnan for a like reason: it equals nothing, itself included.
  EXPECT_TRUE(std::signbit(o[2].get<double>()));
  EXPECT_TRUE(o[3].is_number_float()) << "an integral float stays a float";
  EXPECT_EQ(o[4].get<double>(), 1.5);
  EXPECT_EQ(o[5].get<double>(), 1e300);
  EXPECT_TRUE(std::isnan(o[6].get<double>()));
  EXPECT_TRUE(std::isinf(o[7].get<double>()));
  EXPECT_EQ(o[11].get_binary().subtype(), 7);
  EXPECT_EQ(std::vector<uint8_t>(o[11].get_binary()), (std::vector<uint8_t>{0, 255}));
  Json back = base::SortedCopy(o);
  for (size_t i = 0; i < j.size(); i++) EXPECT_EQ(back[i].type(), j[i].type()) << i;
  EXPECT_EQ(back[1], j[1]);
  EXPECT_TRUE(std::signbit(back[2].get<double>()));
  // A discarded value has no JSON text and cannot come from the list above, so it is copied on its
  // own as a root.
  EXPECT_TRUE(base::OrderedCopy(Json(Json::value_t::discarded)).is_discarded());
}

}  // namespace
