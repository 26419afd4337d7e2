/*
 * Checks a template engine from text to output: parsing, execution, error messages and the
 * escaping done in HTML mode. The table tests hand rows of template, JSON data and wanted text to
 * RunCases, which goes through Render, MustParse and TemplateSet::Execute and compares whole
 * strings. A set is parsed once, with its functions already in the options, and can then be
 * executed by template name as often as needed. Render folds an execution failure into its result
 * as "ERROR: " text, so successes and failures compare the same way. The last part renders a
 * shop's reply set against records built from lambdas.
 */
#include "base/template/template.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "base/strings.h"

namespace {

using base::Json;
using base::Result;
using base::TemplateArgs;
using base::TemplateFuncs;
using base::TemplateList;
using base::TemplateMap;
using base::TemplateMode;
using base::TemplateOptions;
using base::TemplateSet;
using base::TemplateValue;

// Lets a table row carry its data as JSON text. A whole number such as 3 arrives as an int, and
// null as the null value.
TemplateValue J(const char* json) { return TemplateValue::FromJson(Json::parse(json)); }

// The shop's four reply functions, as the reply templates use them.
TemplateFuncs ShopFuncs() {
  // Each function checks its argument count first, because the reads of a[0] and a[1] that follow
  // do no check of their own here. A failed conversion is then returned as the function's own
  // error, which ends the rendering.
  TemplateFuncs f;
  f["money"] = [](const TemplateArgs& a) -> Result<TemplateValue> {
    if (auto e = base::CheckTemplateArgs(a, 2)) return e;
    auto cur = a[0].ToText();
    if (!cur) return cur.error();
    auto x = a[1].ToFloat();
    if (!x) return x.error();
    // Two decimals are fixed, so INR with 12.5 gives "INR 12.50" and with a whole 0 gives "INR
    // 0.00". ToFloat accepts ints, which is why both kinds of price work.
    return TemplateValue(fmt::format("{} {:.2f}", *cur, *x));
  };
  f["inc"] = [](const TemplateArgs& a) -> Result<TemplateValue> {
    if (auto e = base::CheckTemplateArgs(a, 1)) return e;
    auto n = a[0].ToInt();
    if (!n) return n.error();
    return TemplateValue(*n + 1);
  };
  f["mul"] = [](const TemplateArgs& a) -> Result<TemplateValue> {
    if (auto e = base::CheckTemplateArgs(a, 2)) return e;
    auto n = a[0].ToInt();
    if (!n) return n.error();
    auto x = a[1].ToFloat();
    if (!x) return x.error();
    // The product is a float even when both operands are whole. With 3 and 12.5 it is 37.5, which
    // money then prints as 37.50.
    return TemplateValue(static_cast<double>(*n) * *x);
  };
  f["mod"] = [](const TemplateArgs& a) -> Result<TemplateValue> {
    if (auto e = base::CheckTemplateArgs(a, 2)) return e;
    auto x = a[0].ToInt();
    if (!x) return x.error();
    auto y = a[1].ToInt();
    if (!y) return y.error();
    // Zero is caught before the division because an integer remainder by zero is undefined in C++
    // and could end the process instead of failing one rendering.
    if (*y == 0) return base::Error::New("integer divide by zero");
    // The remainder keeps the sign of the dividend, so mod -7 3 is -1 and not 2.
    return TemplateValue(*x % *y);
  };
  return f;
}

// Parses `text` as a set named t, which is also the name of its main template and the name shown
// in error messages. On failure it records a test failure and returns null, so a caller that goes
// on to use the set checks the pointer first. The functions travel in the options because parsing
// already refuses a name it does not know.
std::shared_ptr<const TemplateSet> MustParse(std::string_view text, TemplateMode mode = TemplateMode::kText,
                                             TemplateFuncs funcs = ShopFuncs()) {
  TemplateOptions o;
  o.mode = mode;
  o.funcs = std::move(funcs);
  auto s = TemplateSet::Parse("t", text, std::move(o));
  EXPECT_TRUE(s.ok()) << text << ": " << s.error().message();
  return s.ok() ? *s : nullptr;
}

// Renders the main template of `text` with `data`; "ERROR: msg" on failure.
std::string Render(std::string_view text, const TemplateValue& data, TemplateMode mode = TemplateMode::kText) {
  auto s = MustParse(text, mode);
  // MustParse has recorded the failure by now. Returning a text no case expects avoids a null
  // dereference and lets the remaining rows of a table run.
  if (!s) return "PARSE FAILED";
  auto out = s->Execute("t", data);
  if (!out) return "ERROR: " + out.error().message();
  return *out;
}

// One row of a rendering table. `want` is the entire output, or the full "ERROR: " text when the
// rendering has to fail.
struct Case {
  const char* tmpl;
  const char* data;  // JSON
  const char* want;
};

// Uses EXPECT and not ASSERT, so one failing row does not hide the ones after it. The template and
// data are printed because the assertion sits on the same source line for each row and could not
// tell them apart.
void RunCases(const std::vector<Case>& cases, TemplateMode mode = TemplateMode::kText) {
  for (const auto& c : cases) {
    EXPECT_EQ(Render(c.tmpl, J(c.data), mode), c.want) << "template: " << c.tmpl << "\ndata: " << c.data;
  }
}

// A missing key is null, not an error: it prints nothing on its own, and a field of it is null
// again, so .Missing.Deeper gives an empty result. Inside a list, however, null prints as <nil>.
// Maps print with sorted keys, so {"b":1,"a":"x"} becomes map[a:x b:1]. The last $x rows tell =
// from :=. An = inside the if changes the outer variable and prints 2, while a := there makes a
// second variable that ends with the block and prints 21.
TEST(Template, FieldsKeysVariablesAndDot) {
  // Floats print without a needless fraction, so 3.0 comes out as 3. In the row with $x := 5 the
  // name is declared twice at the same level, and the later value holds from there on.
  RunCases({
      {"{{.}}", R"("plain text")", "plain text"},
      {"{{.}}|{{.}}", "42", "42|42"},
      {"{{.}}", "-7", "-7"},
      {"{{.}}", "2.5", "2.5"},
      {"{{.}}", "3.0", "3"},
      {"{{.}}", "1e21", "1e+21"},
      {"{{.}}", "true", "true"},
      {"{{.}}", "null", ""},
      {"{{.}}", R"([1,"a",null])", "[1 a <nil>]"},
      {"{{.}}", R"({"b":1,"a":"x"})", "map[a:x b:1]"},
      {"{{.Shop}} sells {{.Count}}", R"({"Shop":"Green Farm","Count":3})", "Green Farm sells 3"},
      {"[{{.Missing}}]", R"({"Shop":"x"})", "[]"},
      {"[{{.Missing.Deeper}}]", R"({})", "[]"},
      {"{{.Order.ID}}/{{.Order.Customer.Name}}", R"({"Order":{"ID":12,"Customer":{"Name":"Asha"}}})", "12/Asha"},
      {"{{.W.order}} {{.W.Order}}", R"({"W":{"order":"booking","Order":"Booking"}})", "booking Booking"},
      {"{{$}}", R"("root")", "root"},
      {"{{$.A}}{{with .B}}{{$.A}}{{.}}{{end}}", R"({"A":"a","B":"b"})", "aab"},
      {"{{$x := .A}}{{$x}}{{$x := 5}}{{$x}}", R"({"A":"one"})", "one5"},
      {"{{$x := 1}}{{if true}}{{$x = 2}}{{end}}{{$x}}", "null", "2"},
      {"{{$x := 1}}{{if true}}{{$x := 2}}{{$x}}{{end}}{{$x}}", "null", "21"},
      {"{{$o := .Order}}{{$o.ID}}", R"({"Order":{"ID":7}})", "7"},
      {"{{(index .L 1).Name}}", R"({"L":[{"Name":"a"},{"Name":"b"}]})", "b"},
  });
}

// Numbers are written as in Go: 0x1F is 31, 1_000 is 1000, and the leading zero makes 017 octal, 1
// * 8 + 7 = 15. A quoted character is the number of its code point, so 'é' is 233. Between
// backquotes nothing is interpreted: \n stays two characters and {{ opens no action.
TEST(Template, Literals) {
  // In the wanted text of the escapes row, "A" has a literal of its own because a C++ \x escape
  // takes all the hex digits that follow. Written together, \xa9A would be one value too large for
  // a char.
  RunCases({
      {"{{1}} {{-3}} {{0x1F}} {{1_000}} {{017}}", "null", "1 -3 31 1000 15"},
      {"{{1.5}} {{2e3}} {{.5}} {{-0.25}}", "null", "1.5 2000 0.5 -0.25"},
      {"{{'a'}} {{'\\n'}} {{'é'}}", "null", "97 10 233"},
      {R"({{"a\tb\"c\\d\u00e9\x41"}})", "null", "a\tb\"c\\d\xc3\xa9" "A"},
      {"{{`raw \\n {{ \"q\"`}}", "null", "raw \\n {{ \"q\""},
      {"{{`two\nlines`}}", "null", "two\nlines"},
      {"{{true}} {{false}}", "null", "true false"},
      {"{{eq .X nil}} {{eq nil nil}}", R"({})", "true true"},
  });
}

// The string "0" and the list [0] are true, since for strings and lists emptiness decides and not
// what they hold. An else-if chain takes its first true arm, so with B and C both set the result
// is b. When its value is true, with makes that value the dot; an empty map such as User {} goes
// to the else arm instead.
TEST(Template, Conditionals) {
  // Truth: not empty, not 0, not false, not an empty list or map, not null.
  RunCases({
      {"{{if .}}T{{else}}F{{end}}", "0", "F"},
      {"{{if .}}T{{else}}F{{end}}", "1", "T"},
      {"{{if .}}T{{else}}F{{end}}", "0.0", "F"},
      {"{{if .}}T{{else}}F{{end}}", "0.1", "T"},
      {"{{if .}}T{{else}}F{{end}}", R"("")", "F"},
      {"{{if .}}T{{else}}F{{end}}", R"("0")", "T"},
      {"{{if .}}T{{else}}F{{end}}", "false", "F"},
      {"{{if .}}T{{else}}F{{end}}", "[]", "F"},
      {"{{if .}}T{{else}}F{{end}}", "[0]", "T"},
      {"{{if .}}T{{else}}F{{end}}", "{}", "F"},
      {"{{if .}}T{{else}}F{{end}}", "null", "F"},
      {"{{if .Missing}}T{{else}}F{{end}}", "{}", "F"},
      {"{{if .A}}a{{else if .B}}b{{else if .C}}c{{else}}none{{end}}", R"({"B":1,"C":1})", "b"},
      {"{{if .A}}a{{else if .B}}b{{else if .C}}c{{else}}none{{end}}", R"({"C":1})", "c"},
      {"{{if .A}}a{{else if .B}}b{{else if .C}}c{{else}}none{{end}}", R"({})", "none"},
      {"{{if .A}}a{{end}}|", R"({})", "|"},
      {"{{with .User}}{{.Name}}{{else}}nobody{{end}}", R"({"User":{"Name":"Ravi"}})", "Ravi"},
      {"{{with .User}}{{.Name}}{{else}}nobody{{end}}", R"({"User":{}})", "nobody"},
      {"{{with .A}}a={{.}}{{else with .B}}b={{.}}{{else}}-{{end}}", R"({"B":"x"})", "b=x"},
      {"{{with $v := .A}}{{$v}}{{.}}{{end}}", R"({"A":"z"})", "zz"},
  });
}

// Maps are walked in key order, which makes "a:1 b:2 c:3 " a stable result whatever order the JSON
// had. One variable receives the element; with two, the index or key comes first. While the dot
// moves through the list, $ stays on the root data, so $.Cur is still readable in the body.
TEST(Template, Range) {
  // Both break and continue drop the rest of the current pass. The test for 3 stands before the
  // print, so [1,2,3,4] stops at 12, while skipping 2 in [1,2,3] leaves 13. Ranging over the
  // number 3 counts from 0 and gives 012.
  RunCases({
      {"{{range .}}<{{.}}>{{end}}", "[1,2,3]", "<1><2><3>"},
      {"{{range $i, $p := .}}{{$i}}={{$p}};{{end}}", R"(["a","b"])", "0=a;1=b;"},
      {"{{range $p := .}}{{$p}}{{end}}", R"(["a","b"])", "ab"},
      {"{{range $k, $v := .}}{{$k}}:{{$v}} {{end}}", R"({"b":2,"a":1,"c":3})", "a:1 b:2 c:3 "},
      {"{{range .}}x{{else}}empty{{end}}", "[]", "empty"},
      {"{{range .Missing}}x{{else}}empty{{end}}", "{}", "empty"},
      {"{{range .L}}{{$.Cur}}{{.}} {{end}}", R"({"Cur":"$","L":[1,2]})", "$1 $2 "},
      {"{{range .}}{{if eq . 3}}{{break}}{{end}}{{.}}{{end}}", "[1,2,3,4]", "12"},
      {"{{range .}}{{if eq . 2}}{{continue}}{{end}}{{.}}{{end}}", "[1,2,3]", "13"},
      {"{{range 3}}{{.}}{{end}}", "null", "012"},
      {"{{range $i, $r := .}}{{range $r}}{{$i}}{{.}} {{end}}{{end}}", "[[1,2],[3]]", "01 02 13 "},
      // A variable declared in the body is fresh in each pass.
      {"{{range .}}{{$x := .}}{{$x}}{{end}}", "[1,2]", "12"},
  });
}

// A pipeline passes its value on as the last argument of the next command: "a" piped into printf
// "%s-%s" "b" gives b-a, and 6 piped through inc into "%03d" gives 007. len counts bytes of a
// string, so héllo is 6. The results of and and or are operands, not booleans: and 1 0 2 gives 0,
// and or 0 "" "d" gives d, which is what makes or .Name "guest" work as a default.
TEST(Template, FunctionsAndPipelines) {
  // With more than two operands, eq asks whether the first equals one of the others, so eq 1 2 3 1
  // is true. An int and a float compare by value, as in eq 2 2.0. print puts a blank between two
  // neighbours when neither is a string, so 1 2 "a" "b" 3 becomes 1 2ab3. index on a map gives
  // null for a missing key, printed as nothing.
  RunCases({
      {"{{inc 1}} {{inc (inc 1)}}", "null", "2 3"},
      {"{{money .Cur (mul .Qty .Price)}}", R"({"Cur":"INR","Qty":3,"Price":12.5})", "INR 37.50"},
      {"{{money \"INR\" 12.5}}|{{money \"INR\" 0}}", "null", "INR 12.50|INR 0.00"},
      {"{{.N | inc | printf \"%03d\"}}", R"({"N":6})", "007"},
      {"{{\"a\" | printf \"%s-%s\" \"b\"}}", "null", "b-a"},
      {"{{if eq (mod .I 4) 3}}yes{{end}}", R"({"I":7})", "yes"},
      {"{{mod -7 3}}", "null", "-1"},
      {"{{len .S}} {{len .L}} {{len .M}}", R"({"S":"héllo","L":[1,2],"M":{"a":1}})", "6 2 1"},
      {"{{index .L 1}} {{index .M \"k\"}} {{index .N 1 0}} [{{index .M \"none\"}}]",
       R"({"L":["a","b"],"M":{"k":"v"},"N":[[1],[2]]})", "b v 2 []"},
      {"{{not .A}} {{not .B}}", R"({"A":0,"B":"x"})", "true false"},
      {"{{and 1 \"x\"}} {{and 1 0 2}} {{or 0 \"\" \"d\"}} {{or 0 false}}", "null", "x 0 d false"},
      {"{{or .Name \"guest\"}}", R"({})", "guest"},
      // and/or stop at the first deciding operand: index never runs.
      {"{{and .L (index .L 0)}}|{{or 1 (index .L 0)}}", R"({"L":[]})", "[]|1"},
      {"{{eq 1 2 3 1}} {{eq \"a\" \"b\"}} {{eq 2 2.0}} {{ne 1 2}} {{eq .A .A}}", R"({"A":true})",
       "true false true true true"},
      {"{{lt 1 2}} {{le 2 2}} {{gt 1 2}} {{ge 2.5 2}} {{lt \"a\" \"b\"}} {{gt 3 2.5}}", "null",
       "true true false true true true"},
      {"{{print 1 2 \"a\" \"b\" 3}}|{{println 1 \"a\"}}|", "null", "1 2ab3|1 a\n|"},
      {"{{html .}}", R"("<a href=\"x\">'&'</a>")", "&lt;a href=&#34;x&#34;&gt;&#39;&amp;&#39;&lt;/a&gt;"},
      {"{{js .}}", R"("a'b\"c<d>=&\n")", "a\\'b\\\"c\\u003Cd\\u003E\\u003D\\u0026\\u000A"},
      {"{{urlquery .}}", R"("a b&c/é")", "a+b%26c%2F%C3%A9"},
      {"{{html 1 \"<\"}}", "null", "1&lt;"},
  });
}

// A wrong verb or argument count does not fail the rendering; the complaint becomes part of the
// output. A %d without an argument prints %!d(MISSING), a %d given "x" prints %!d(string=x), and
// leftover arguments are listed after EXTRA with their types.
TEST(Template, Printf) {
  // The sign counts towards the width, so %05d of -42 is -0042. %X of a string prints its bytes,
  // "hi" being 68 69. In %5.1s the precision cuts "xyz" to x before the width pads it to five
  // characters. %.2f also takes a whole 3 and prints 3.00.
  RunCases({
      {R"({{printf "%s %.2f" "INR" 12.5}})", "null", "INR 12.50"},
      {R"({{printf "%d items, %v, %v, %v" 3 1.5 true .L}})", R"({"L":[1,2]})", "3 items, 1.5, true, [1 2]"},
      {R"({{printf "%5d|%-5s|%05d|%+d|%x|%X|%o|%b" 42 "ab" -42 5 255 "hi" 8 5}})", "null",
       "   42|ab   |-0042|+5|ff|6869|10|101"},
      {R"({{printf "%q %q %q" "a\"b" 'x' '\''}})", "null", "\"a\\\"b\" 'x' '\\''"},
      {R"({{printf "%6.2f|%e|%g|%.3g|%v" 3.14159 1234.5 0.000001 3.14159 1e6}})", "null",
       "  3.14|1.234500e+03|1e-06|3.14|1e+06"},
      {R"({{printf "%.2f" 3}})", "null", "3.00"},
      {R"({{printf "%t %c %T %T %%" true 65 1 "s"}})", "null", "true A int string %"},
      {R"({{printf "%.3s|%5.1s|" "abcdef" "xyz"}})", "null", "abc|    x|"},
      {R"({{printf "%d %d"  1}})", "null", "1 %!d(MISSING)"},
      {R"({{printf "%d" "x"}})", "null", "%!d(string=x)"},
      {R"({{printf "a" 1 "b"}})", "null", "a%!(EXTRA int=1, string=b)"},
      {R"({{printf "%v|%s" .M .M}})", R"({"M":{"a":1}})", "map[a:1]|map[a:1]"},
      {R"({{printf "%v" .Missing}})", "{}", "<nil>"},
  });
}

// A width or precision taken from an argument is capped like a written one,
// whatever integer comes: no overflow, no output of gigabytes.
TEST(Template, PrintfStarWidthsAreCapped) {
  // A negative width taken from an argument means left alignment, like a minus flag: -4 with 7
  // prints the digit and then three blanks. Each star uses up one argument ahead of the value, so
  // "%.*f" reads 2 as its precision and then 1.0.
  RunCases({
      {R"({{printf "%*d|%-*d|%.*f" 3 7 -3 7 2 1.0}})", "null", "  7|7  |1.00"},
      {R"({{printf "%*d" .W 7}})", R"({"W":-4})", "7   "},
  });
  auto s = MustParse(R"({{printf "%*d" .W 7}})");
  // These values lie at or beyond the 32-bit range or far above the cap. 4294967297 is 2^32 + 1
  // and would shrink to a width of 1 if it were cut to 32 bits. INT64_MIN has no positive
  // counterpart, so plain negation to get a left-aligned width would overflow.
  for (int64_t w : {int64_t{-2147483648}, int64_t{4294967297}, int64_t{2000000000}, INT64_MIN, INT64_MAX}) {
    auto out = s->Execute("t", TemplateValue(TemplateMap{{"W", w}}));
    ASSERT_TRUE(out.ok()) << w << ": " << out.error().message();
    // The size is the cap itself: the digit 7 and 999999 blanks, on the side that the sign of the
    // width picks.
    EXPECT_EQ(out->size(), 1000000u) << w;
  }
}

TEST(Template, DefineTemplateAndBlock) {
  // Definitions belong to the whole set, whatever their order: root calls none-data, which is
  // defined after it. A block defines a template and calls it on the spot. The last literal, "top
  // ...", is the text outside the definitions and so becomes the main template t.
  auto s = MustParse(
      "{{define \"item\"}}[{{.}}]{{end}}"
      "{{define \"list\"}}{{range .}}{{template \"item\" .}}{{end}}{{end}}"
      "{{define \"root\"}}{{$}}{{template \"none-data\"}}{{end}}"
      "{{define \"none-data\"}}<{{.}}>{{end}}"
      "{{define \"frame\"}}<{{block \"body\" .}}default {{.}}{{end}}>{{end}}"
      "top {{template \"list\" .L}}");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s->Execute("t", J(R"({"L":[1,2]})")), "top [1][2]");
  EXPECT_EQ(*s->Execute("list", J(R"(["a"])")), "[a]");
  // Variables do not leak into a called template: $ is its own data.
  EXPECT_EQ(*s->Execute("root", J(R"("r")")), "r<>");
  EXPECT_EQ(*s->Execute("frame", J(R"("x")")), "<default x>");
  // No define names body. The block inside frame registered it, so it counts like the other
  // definitions.
  EXPECT_TRUE(s->Defines("body"));
  EXPECT_FALSE(s->Defines("nope"));
  // The names come back sorted, and t is among them although no define gives it, because the main
  // template is a member of the set.
  EXPECT_EQ(s->Names(), (std::vector<std::string>{"body", "frame", "item", "list", "none-data", "root", "t"}));

  // Both come back after a block's body.
  EXPECT_EQ(Render("{{$x := 1}}{{range .}}{{block \"b\" .}}[{{.}}]{{end}}{{$x}}{{break}}{{end}}", J("[7,8]")),
            "[7]1");

  // A set made of definitions only: its main template is empty and a
  // definition of the set's own name replaces it.
  auto d = MustParse("{{define \"t\"}}from define{{end}}\n");
  ASSERT_TRUE(d);
  // The line end after the definition is text outside it, yet the output has none, so blank
  // top-level text did not win over the definition of t.
  EXPECT_EQ(*d->Execute("t", {}), "from define");
}

// The minus sign needs a blank between it and the content to be a trim marker: {{- .X}} trims the
// text before it, while {{-3}} is the number -3 and leaves the text alone. Trimming removes the
// whole run of white space, line ends included, so "a\n\t {{- .X}}" gives a1. A comment without
// markers leaves the blanks on both sides, hence two of them in "a  b".
TEST(Template, CommentsAndTrimMarkers) {
  // In the range row the trimming applies to the body of each pass. The text after -}} loses its
  // line end and indent, the text before {{- end}} loses its line end, and the passes join up as
  // <1><2>.
  RunCases({
      {"a  {{- .X -}}  b", R"({"X":1})", "a1b"},
      {"a\n\t {{- .X}}\n", R"({"X":1})", "a1\n"},
      {"x\r\n{{- .X}}", R"({"X":1})", "x1"},
      {"{{.X -}}\n\n  b", R"({"X":1})", "1b"},
      {"a {{-3}} b", "null", "a -3 b"},
      {"a {{3 -}} b", "null", "a 3b"},
      {"a {{/* note */}} b", "null", "a  b"},
      {"a {{- /* note\n on two lines */ -}} b", "null", "ab"},
      {"{{range .L -}}\n  <{{.}}>\n{{- end}}", R"({"L":[1,2]})", "<1><2>"},
      {"{{if true -}}\n  yes\n{{- else -}}\n  no\n{{- end}}.", "null", "yes."},
  });
}

TEST(Template, OutputIsTheTemplateTextCharacterForCharacter) {
  // The text mixes runs of blanks, tabs, both styles of line end and empty lines at the end. With
  // no trim marker in it, each of them has to come through.
  const char* text = "  line one  \n\n\tTabbed {{.X}}\t\r\nend  \n\n";
  EXPECT_EQ(Render(text, J(R"({"X":"v"})")), "  line one  \n\n\tTabbed v\t\r\nend  \n\n");
  EXPECT_EQ(Render("héllo — {{.}} ✓\n", J(R"("wörld")")), "héllo — wörld ✓\n");
  // An empty text is a valid template with empty output, not a parse error.
  EXPECT_EQ(Render("", J("null")), "");
  // Braces that are not an action stay text.
  EXPECT_EQ(Render("{ } }} {x}", J("null")), "{ } }} {x}");
}

// One row of the parse error table. It has no data column because these texts are refused before
// anything is executed.
struct Err {
  const char* tmpl;
  const char* want;
};

// The number after "t:" is a line counted from 1: two line ends come before {{foo 1}} in the third
// row, so the message says 3. Function names, variable scope and the place of break are checked
// while parsing, so such mistakes show up without data and even in a branch that would not run.
TEST(Template, ParseErrorsNameTheTemplateAndLine) {
  // A variable made by range or with ends together with that block, so $e and $x are undefined
  // after the end. In {{.X | 3}} the second stage has to accept the piped value as an argument,
  // which a plain number cannot do.
  const Err cases[] = {
      {"{{.X", "template: t:1: unclosed action"},
      {"{{if .X}}a", "template: t:1: unexpected EOF in if"},
      {"a\nb\n{{foo 1}}", "template: t:3: function \"foo\" not defined"},
      {"{{$x}}", "template: t:1: undefined variable \"$x\""},
      {"{{$x = 1}}", "template: t:1: undefined variable \"$x\""},
      {"x\n{{end}}", "template: t:2: unexpected {{end}}"},
      {"{{else}}", "template: t:1: unexpected {{else}}"},
      {"{{\"abc}}", "template: t:1: unterminated quoted string"},
      {"{{`abc}}", "template: t:1: unterminated raw quoted string"},
      {"ok\n{{/* x }}", "template: t:2: unclosed comment"},
      {"{{/* x */ .X}}", "template: t:1: comment ends before closing delimiter"},
      {"{{break}}", "template: t:1: {{break}} outside {{range}}"},
      {"{{range .}}{{define \"a\"}}{{end}}{{end}}", "template: t:1: unexpected <define> in command"},
      {"{{define \"a\"}}x{{end}}\n{{define \"a\"}}y{{end}}", "template: t:2: multiple definition of template \"a\""},
      {"{{3x}}", "template: t:1: bad number syntax: \"3x\""},
      {"{{if}}{{end}}", "template: t:1: missing value for if"},
      {"{{.X | 3}}", "template: t:1: non executable command in pipeline stage 2"},
      {"{{.X)}}", "template: t:1: unexpected right paren"},
      {"{{(.X}}", "template: t:1: unclosed left paren"},
      {"{{range $i, $e := .L}}{{end}}{{$e}}", "template: t:1: undefined variable \"$e\""},
      {"{{with $x := 1}}{{end}}{{$x}}", "template: t:1: undefined variable \"$x\""},
      {"{{if .X}}{{else}}{{else}}{{end}}", "template: t:1: expected end; found {{else}}"},
      {"{{.X %}}", "template: t:1: unrecognized character in action: \"%\""},
      {"{{template .X}}", "template: t:1: unexpected \".X\" in template clause"},
      {"{{.X := 1}}", "template: t:1: unexpected \":=\" in operand"},
      {"{{}}", "template: t:1: missing value for command"},
      {"{{define \"a\"}}x{{else}}y{{end}}", "template: t:1: unexpected {{else}} in define"},
      {"{{block \"b\" .}}x{{else}}y{{end}}", "template: t:1: unexpected {{else}} in block"},
      // A definition's body sees neither the variables nor the range around it.
      {"{{$x := 1}}{{define \"a\"}}{{$x}}{{end}}", "template: t:1: undefined variable \"$x\""},
      {"{{$x := 1}}{{block \"b\" .}}{{$x}}{{end}}", "template: t:1: undefined variable \"$x\""},
      {"{{range .}}{{block \"b\" .}}{{break}}{{end}}{{end}}", "template: t:1: {{break}} outside {{range}}"},
  };
  for (const auto& c : cases) {
    // Calls Parse directly because MustParse would record the failure wanted here as a failed
    // test. The shop functions are passed along as in the other tests.
    auto s = TemplateSet::Parse("t", c.tmpl, TemplateOptions{TemplateMode::kText, ShopFuncs()});
    ASSERT_FALSE(s.ok()) << c.tmpl;
    EXPECT_EQ(s.error().message(), c.want) << c.tmpl;
  }
}

// A record with fields and zero-argument methods, like a shop order.
class OrderRecord : public base::TemplateRecord {
 public:
  // Execution errors show this name, as in "can't evaluate field Nope in type Order".
  std::string TypeName() const override { return "Order"; }
  // Three answers are possible. A value is used as it is, an error fails the rendering with its
  // own message, and nullopt says the record has no such field. That last answer is an error as
  // well, unlike a missing map key, which is null.
  std::optional<Result<TemplateValue>> Field(std::string_view name) const override {
    if (name == "ID") return Result<TemplateValue>(TemplateValue(12));
    if (name == "Status") return Result<TemplateValue>(TemplateValue("paid"));
    if (name == "StatusLabel") {
      calls.fetch_add(1);
      return Result<TemplateValue>(TemplateValue("Payment received"));
    }
    if (name == "Broken") return Result<TemplateValue>(base::Error::New("no receipt yet"));
    return std::nullopt;
  }
  // Mutable because Field is const yet has to count, and atomic so that the count stays right if
  // several threads read one record.
  mutable std::atomic<int> calls{0};
};

TEST(Template, RecordsAnswerFieldsAndMethods) {
  // Held by its concrete type so that the test can read the counter later. The template data
  // shares the same object through its const base class.
  auto order = std::make_shared<OrderRecord>();
  TemplateValue data(TemplateMap{{"Order", TemplateValue(std::shared_ptr<const base::TemplateRecord>(order))}});
  EXPECT_EQ(Render("{{.Order.ID}}: {{.Order.StatusLabel}} ({{.Order.Status}})", data), "12: Payment received (paid)");
  // One mention in the template means one call. An engine that asked for the field first to see
  // whether it exists, and then again for its value, would count 2.
  EXPECT_EQ(order->calls.load(), 1);
  // A record is true in if and with, and with makes it the dot, so .ID is answered by the record.
  EXPECT_EQ(Render("{{if .Order}}has{{end}} {{with .Order}}{{.ID}}{{end}}", data), "has 12");

  // This form needs no class of its own. The lambda returns an optional plain value, so unlike
  // OrderRecord::Field it cannot report an error.
  auto prod = TemplateValue::Record("Product", [](std::string_view n) -> std::optional<TemplateValue> {
    if (n == "Name") return TemplateValue("Haircut");
    if (n == "IsService") return TemplateValue(true);
    return std::nullopt;
  });
  EXPECT_EQ(Render("{{range $p := .}}{{if $p.IsService}}{{$p.Name}}{{end}}{{end}}", TemplateValue(TemplateList{prod})),
            "Haircut");

  // In execution errors the line counts from 1 but the column from 0. The field follows two braces
  // and is therefore at 2 here, and at 3 in the next check, where an "a" stands in front.
  EXPECT_EQ(Render("{{.Order.Nope}}", data),
            "ERROR: template: t:1:2: executing \"t\" at <.Order.Nope>: can't evaluate field Nope in type Order");
  EXPECT_EQ(Render("a{{.Order.Broken}}b", data),
            "ERROR: template: t:1:3: executing \"t\" at <.Order.Broken>: no receipt yet");
}

// A failed execution gives no partial output: in the first row the text "ok " comes before the
// failing action, but the result holds just the error. The message goes from outside to inside,
// with the set and position first, then the template being executed, the failing command in angle
// brackets, and the cause.
TEST(Template, ExecutionErrorsFailTheRendering) {
  // "error calling" appears when a function itself reports the failure. Field access, range and a
  // missing template fail in the engine and go without it. A field of an int, as in .N.X, is an
  // error because an int has no fields, whereas a field of a missing key is null.
  const Case cases[] = {
      {"ok {{index .L 5}}", R"({"L":[1]})",
       "ERROR: template: t:1:5: executing \"t\" at <index .L 5>: error calling index: index out of range: 5"},
      {"{{index .L 0}}", R"({"L":[]})",
       "ERROR: template: t:1:2: executing \"t\" at <index .L 0>: error calling index: index out of range: 0"},
      {"{{index .L \"a\"}}", R"({"L":[1]})",
       "ERROR: template: t:1:2: executing \"t\" at <index .L \"a\">: error calling index: cannot index slice/array "
       "with type string"},
      {"\n  {{.N.X}}", R"({"N":3})", "ERROR: template: t:2:4: executing \"t\" at <.N.X>: can't evaluate field X in type int"},
      {"{{template \"nope\"}}", "null", "ERROR: template: t:1:2: executing \"t\": template \"nope\" not defined"},
      {"{{eq 1 \"a\"}}", "null",
       "ERROR: template: t:1:2: executing \"t\" at <eq 1 \"a\">: error calling eq: incompatible types for comparison"},
      {"{{lt true false}}", "null",
       "ERROR: template: t:1:2: executing \"t\" at <lt true false>: error calling lt: invalid type for comparison"},
      {"{{eq .L .L}}", R"({"L":[1]})",
       "ERROR: template: t:1:2: executing \"t\" at <eq .L .L>: error calling eq: non-comparable type list"},
      {"{{range .S}}{{end}}", R"({"S":"abc"})",
       "ERROR: template: t:1:8: executing \"t\" at <.S>: range can't iterate over abc"},
      {"{{len 3}}", "null", "ERROR: template: t:1:2: executing \"t\" at <len 3>: error calling len: len of type int"},
      {"{{.X 1}}", R"({"X":1})", "ERROR: template: t:1:2: executing \"t\" at <.X 1>: X is not a method but has arguments"},
      {"{{mod 5 0}}", "null",
       "ERROR: template: t:1:2: executing \"t\" at <mod 5 0>: error calling mod: integer divide by zero"},
      {"{{inc \"x\"}}", "null",
       "ERROR: template: t:1:2: executing \"t\" at <inc \"x\">: error calling inc: expected integer; found string"},
      {"{{inc 1 2}}", "null",
       "ERROR: template: t:1:2: executing \"t\" at <inc 1 2>: error calling inc: wrong number of args: want 1 got 2"},
      {"{{printf 1}}", "null",
       "ERROR: template: t:1:2: executing \"t\" at <printf 1>: error calling printf: format must be a string; found int"},
      // The innermost failing command is the one named.
      {"{{inc (index .L 0)}}", R"({"L":[]})",
       "ERROR: template: t:1:7: executing \"t\" at <index .L 0>: error calling index: index out of range: 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(Render(c.tmpl, J(c.data)), c.want) << c.tmpl;

  // loop calls itself with no condition to stop it. The depth limit of 1000 turns what would
  // otherwise use up the stack into an ordinary error.
  auto s = MustParse("{{define \"loop\"}}{{template \"loop\" .}}{{end}}");
  auto r = s->Execute("loop", {});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("exceeded maximum template depth (1000)"), std::string::npos) << r.error().message();
  // An unknown name given to Execute is reported without a line or column, since no template text
  // was being run yet.
  r = s->Execute("zz", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "template: no template \"zz\" associated with template \"t\"");
}

TEST(Template, CustomFunctionsAreRegisteredBeforeParsing) {
  // Without the function the text does not parse.
  auto bad = TemplateSet::Parse("t", "{{shout .}}", {});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "template: t:1: function \"shout\" not defined");

  TemplateFuncs f;
  f["shout"] = [](const TemplateArgs& a) -> Result<TemplateValue> {
    if (auto e = base::CheckTemplateArgs(a, 1)) return e;
    return TemplateValue(base::ToUpperAscii(a[0].String()) + "!");
  };
  // A custom function of a built-in's name wins.
  f["len"] = [](const TemplateArgs&) -> Result<TemplateValue> { return TemplateValue("custom"); };
  // A function may return a list, which lets range walk the result of a call. Without arguments
  // the bare name is enough to call it.
  f["steps"] = [](const TemplateArgs&) -> Result<TemplateValue> {
    return TemplateValue(TemplateList{"paid", "packed"});
  };
  // The last action gives "HI!" as well, because the piped dot arrives as the one argument that
  // the count check in shout asks for.
  auto s = MustParse("{{shout .}} {{len .}} {{range steps}}{{.}},{{end}} {{. | shout}}", TemplateMode::kText, f);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s->Execute("t", TemplateValue("hi")), "HI! custom paid,packed, HI!");
}

TEST(Template, FunctionErrorsKeepTheirCause) {
  // Static, so the lambda can return it without a capture and the test can compare the result with
  // the same error afterwards.
  static const base::Error kNoStock = base::Error::New("no stock");
  TemplateFuncs f;
  f["reserve"] = [](const TemplateArgs&) -> Result<TemplateValue> { return kNoStock; };
  auto s = MustParse("a {{reserve}} b", TemplateMode::kText, f);
  ASSERT_TRUE(s);
  auto r = s->Execute("t", {});
  ASSERT_FALSE(r.ok());
  // The engine has to wrap the function's error and not replace it by a text. A caller can then
  // still recognise the cause, although the message has gained a position and the function's name.
  EXPECT_TRUE(r.error().Is(kNoStock));
  EXPECT_EQ(r.error().message(), "template: t:1:4: executing \"t\" at <reserve>: error calling reserve: no stock");
}

TEST(Template, CutTextsFailCleanly) {
  // Every prefix of a real template set either parses or gives an error;
  // what parses also executes without crashing.
  const std::string text =
      "{{define \"a\"}}<p class=\"{{.C}}\">{{range $i, $e := .L}}{{if eq $i 0}}{{$e}}{{else}}, "
      "{{printf \"%q\" $e}}{{end}}{{end}}</p><script>var x = {{.C}};</script>{{end}}"
      "{{define \"b\"}}{{- /* c */ -}}{{with .M}}{{.k | len}}{{end}}{{template \"a\" .}}{{end}}";
  TemplateValue data = J(R"({"C":"x<y","L":["p","q"],"M":{"k":"vv"}})");
  for (TemplateMode mode : {TemplateMode::kText, TemplateMode::kHTML}) {
    // The bound is <= so that both the empty text, n = 0, and the whole text are tried. The cuts
    // fall inside tags, attributes, the script and the actions, and each is tried in both modes.
    for (size_t n = 0; n <= text.size(); n++) {
      // The text calls just built-in functions (eq, printf and len), so the function table stays
      // empty.
      auto s = TemplateSet::Parse("t", text.substr(0, n), TemplateOptions{mode, {}});
      if (!s.ok()) {
        // rfind with a position of 0 can match at the very start or not at all, which makes this a
        // check of the prefix.
        EXPECT_EQ(s.error().message().rfind("template: t:", 0), 0u) << s.error().message();
        continue;
      }
      // The result is dropped because a cut template may render or fail. What counts is that the
      // call returns.
      for (const auto& name : (*s)->Names()) (void)(*s)->Execute(name, data);
    }
  }
  auto full = TemplateSet::Parse("t", text, TemplateOptions{TemplateMode::kHTML, {}});
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(*(*full)->Execute("b", data),
            "2<p class=\"x&lt;y\">p, &#34;q&#34;</p><script>var x = \"x\\u003cy\";</script>");
}

TEST(Template, FromJsonAndValueHelpers) {
  TemplateValue v = J(R"({"i":3,"u":18446744073709551615,"f":2.5,"whole":4.0,"s":"x","l":[true],"n":null})");
  // Stops the test on another kind, since the map() call and the lookups after it depend on this
  // one.
  ASSERT_EQ(v.kind(), TemplateValue::Kind::kMap);
  const auto& m = v.map();
  EXPECT_EQ(m.at("i").kind(), TemplateValue::Kind::kInt);
  // 18446744073709551615 is 2^64 - 1 and does not fit a signed 64-bit int. It becomes a float,
  // which loses some precision but keeps the size, instead of wrapping round to -1.
  EXPECT_EQ(m.at("u").kind(), TemplateValue::Kind::kFloat);
  EXPECT_EQ(m.at("f").float_value(), 2.5);
  EXPECT_EQ(m.at("whole").String(), "4");
  EXPECT_TRUE(m.at("n").is_null());
  EXPECT_EQ(*m.at("i").ToFloat(), 3.0);
  // 2.5 is refused and not cut to 2. The other direction is open, as the int 3 read as 3.0 shows.
  EXPECT_FALSE(m.at("f").ToInt().ok());
  EXPECT_EQ(m.at("f").ToInt().error().message(), "expected integer; found float64");
  EXPECT_FALSE(m.at("s").ToFloat().ok());
  EXPECT_EQ(*m.at("s").ToText(), "x");
  EXPECT_EQ(base::CheckTemplateArgs({1, 2}, 1).message(), "wrong number of args: want 1 got 2");
}

// Eight threads use one parsed set without a lock. The set is const, so what changes during a
// rendering, such as variables and output, has to belong to the single Execute call.
TEST(Template, OneSetRendersConcurrently) {
  auto s = MustParse("{{define \"row\"}}{{range $i, $e := .L}}{{inc $i}}={{money \"INR\" $e}};{{end}}{{end}}");
  ASSERT_TRUE(s);
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    // t is copied because the loop goes on changing it while the threads run. The set and the
    // counter are captured by reference, which is sound because the threads are joined before
    // either goes out of scope.
    threads.emplace_back([&, t] {
      TemplateList l;
      std::string want;
      for (int k = 0; k < 20; k++) {
        // Each thread has numbers of its own, 300 to 319 for t = 3 for example, so output that
        // strayed from one rendering into another would not match `want`.
        l.push_back(static_cast<double>(t * 100 + k));
        want += fmt::format("{}=INR {:.2f};", k + 1, static_cast<double>(t * 100 + k));
      }
      TemplateValue data(TemplateMap{{"L", TemplateValue(l)}});
      for (int rep = 0; rep < 200; rep++) {
        auto out = s->Execute("row", data);
        // Failures are counted in an atomic and not asserted in place, so one check after the
        // joins covers 8 * 200 = 1600 renderings.
        if (!out.ok() || *out != want) bad++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

// ---------------------------------------------------------------------------
// HTML mode

TEST(TemplateHtml, EscapesForEachPlaceInTheDocument) {
  // The literal text before an action decides how its value is escaped, and ZgotmplZ replaces a
  // value that may not stand there. A javascript: value is refused as a whole href, but after
  // "/x?q=" it is mere data and is percent-encoded. An empty unquoted value is replaced too,
  // because "value= name=q" would make name=q the value. Numbers in a script get a blank on each
  // side, so that a/ 2 cannot run into its neighbours. Rows written with R"j( need that delimiter
  // because their data contains )", which would end a plain raw string.
  RunCases(
      {
          // Element text: a name with mark-up is shown, not interpreted.
          {"<td>{{.Name}}</td>", R"j({"Name":"<script>alert(1)</script>"})j", "<td>&lt;script&gt;alert(1)&lt;/script&gt;</td>"},
          {"<p>{{.}}</p>", R"("<b>\"Tom\" & 'Jerry'+</b>")", "<p>&lt;b&gt;&#34;Tom&#34; &amp; &#39;Jerry&#39;&#43;&lt;/b&gt;</p>"},
          {"<p>{{.}}</p>", "null", "<p></p>"},
          {"<p>{{.}} items</p>", "3", "<p>3 items</p>"},
          // Attribute values.
          {"<input value=\"{{.}}\">", R"("\" onmouseover=\"x")", "<input value=\"&#34; onmouseover=&#34;x\">"},
          {"<input value='{{.}}'>", R"("' x='")", "<input value='&#39; x=&#39;'>"},
          {"<img alt=\"{{.}}\">", R"("a&b")", "<img alt=\"a&amp;b\">"},
          {"<input value={{.}}>", R"("a b=c")", "<input value=a&#32;b&#61;c>"},
          {"<input value={{.}} name=q>", R"("")", "<input value=ZgotmplZ name=q>"},
          // Attribute names: only plain names pass.
          {"<input {{.}}>", R"("checked")", "<input checked>"},
          {"<input {{.}}>", R"j("onclick=alert(1)")j", "<input ZgotmplZ>"},
          {"<input type=radio {{if .}}checked{{end}}>", "true", "<input type=radio checked>"},
          // URLs: unsafe schemes are refused, the rest percent-encoded.
          {"<a href=\"{{.}}\">x</a>", R"j("javascript:alert(1)")j", "<a href=\"#ZgotmplZ\">x</a>"},
          {"<a href=\"{{.}}\">x</a>", R"j("JavaScript:alert(1)")j", "<a href=\"#ZgotmplZ\">x</a>"},
          {"<a href={{.}}>x</a>", R"("data:text/html,hi")", "<a href=#ZgotmplZ>x</a>"},
          {"<a href=\"{{.}}\">", R"("https://shop.example/a b?q=1&r=<2>")",
           "<a href=\"https://shop.example/a%20b?q=1&amp;r=%3c2%3e\">"},
          {"<a href=\"{{.}}\">", R"("mailto:owner@shop.example")", "<a href=\"mailto:owner@shop.example\">"},
          {"<a href=\"/orders/{{.}}\">", R"("12")", "<a href=\"/orders/12\">"},
          {"<a href=\"/x?q={{.}}\">", R"("a&b c/d")", "<a href=\"/x?q=a%26b%20c%2fd\">"},
          {"<a href=\"/x?q={{.}}\">", R"("javascript:1")", "<a href=\"/x?q=javascript%3a1\">"},
          {"<img src=\"{{.}}\">", R"("/products/A 1/photo")", "<img src=\"/products/A%201/photo\">"},
          {"<form action=\"{{.}}\">", R"("javascript:x")", "<form action=\"#ZgotmplZ\">"},
          // Scripts: values become JavaScript literals or string contents.
          {"<script>var x = {{.}};</script>", R"("</script><b>")",
           "<script>var x = \"\\u003c/script\\u003e\\u003cb\\u003e\";</script>"},
          {"<script>var n = {{.}};</script>", "42", "<script>var n =  42 ;</script>"},
          {"<script>var m = {{.}};</script>", R"({"a":[1,"x"]})", "<script>var m = {\"a\":[1,\"x\"]};</script>"},
          {"<script>var s = \"{{.}}\";</script>", R"("a\"b</script>")",
           "<script>var s = \"a\\u0022b\\u003c\\/script\\u003e\";</script>"},
          {"<script>var s = '{{.}}';</script>", R"("it's")", "<script>var s = 'it\\u0027s';</script>"},
          {"<script>var r = /{{.}}/;</script>", R"("a.b")", "<script>var r = /a\\.b/;</script>"},
          {"<script>var d = a/{{.}};</script>", "2", "<script>var d = a/ 2 ;</script>"},
          {"<script>// {{.}}\nvar a;</script>", R"("x")", "<script>// \nvar a;</script>"},
          {"<button onclick=\"pick({{.}})\">", R"("x\"y")", "<button onclick=\"pick(&#34;x\\&#34;y&#34;)\">"},
          // Styles: a conservative filter.
          {"<p style=\"color: {{.}}\">", R"("red")", "<p style=\"color: red\">"},
          {"<p style=\"color: {{.}}\">", R"j("expression(alert(1))")j", "<p style=\"color: ZgotmplZ\">"},
          {"<style>p { color: {{.}}; }</style>", R"("red;}</style><script>")", "<style>p { color: ZgotmplZ; }</style>"},
          {"<style>p { font-family: \"{{.}}\"; }</style>", R"("A\"B")", "<style>p { font-family: \"A\\22 B\"; }</style>"},
          // Comments drop values; text areas escape them.
          {"<!-- {{.}} -->", R"("x")", "<!--  -->"},
          {"<title>Vendara AI - {{.}}</title><b>{{.}}</b>", R"("A<B")", "<title>Vendara AI - A&lt;B</title><b>A&lt;B</b>"},
          {"<textarea>{{.}}</textarea>", R"("</textarea><script>")", "<textarea>&lt;/textarea&gt;&lt;script&gt;</textarea>"},
          // After a script or a tag ends, text escaping is back.
          {"<script>var a = \"</b>\";</script><p>{{.}}</p>", R"("<i>")", "<script>var a = \"</b>\";</script><p>&lt;i&gt;</p>"},
          {"<a title=\"t\">{{.}}</a>", R"("<i>")", "<a title=\"t\">&lt;i&gt;</a>"},
          // A value right after a literal "<" cannot open a tag.
          {"<{{.}}", R"("script")", "<&#115;cript"},
      },
      TemplateMode::kHTML);
}

TEST(TemplateHtml, ContextFollowsBranchesAndTemplateCalls) {
  // In attr the two arms of the if leave different attribute names behind, and the shared
  // ="{{.V}}" after them has to be treated according to the arm that was taken. The same
  // javascript:1 is therefore refused for href and kept for title.
  auto s = MustParse(
      "{{define \"link\"}}<a href=\"{{.}}\">go</a>{{end}}"
      "{{define \"page\"}}<p>{{template \"link\" .U}} {{.T}}</p>{{end}}"
      "{{define \"attr\"}}<a {{if .X}}href{{else}}title{{end}}=\"{{.V}}\">{{end}}",
      TemplateMode::kHTML);
  ASSERT_TRUE(s);
  // link starts and ends in element text. After the call, .T is escaped as text again and not as
  // part of the address.
  EXPECT_EQ(*s->Execute("page", J(R"({"U":"javascript:x","T":"<b>"})")), "<p><a href=\"#ZgotmplZ\">go</a> &lt;b&gt;</p>");
  EXPECT_EQ(*s->Execute("attr", J(R"({"X":true,"V":"javascript:1"})")), "<a href=\"#ZgotmplZ\">");
  EXPECT_EQ(*s->Execute("attr", J(R"({"X":false,"V":"javascript:1"})")), "<a title=\"javascript:1\">");
}

TEST(TemplateHtml, SafeHtmlPassesOnlyInElementText) {
  auto s = MustParse("<main>{{.Body}}</main><a title=\"{{.Body}}\">", TemplateMode::kHTML);
  ASSERT_TRUE(s);
  // The mark travels with the value, but the place still decides. Between tags the markup goes out
  // raw, while in the title attribute the angle brackets are escaped as for a plain string.
  TemplateValue data(TemplateMap{{"Body", TemplateValue::SafeHTML("<h1>Orders</h1>")}});
  EXPECT_EQ(*s->Execute("t", data), "<main><h1>Orders</h1></main><a title=\"&lt;h1&gt;Orders&lt;/h1&gt;\">");
  // The same text as a plain value is escaped.
  TemplateValue plain(TemplateMap{{"Body", TemplateValue("<h1>Orders</h1>")}});
  EXPECT_EQ(*s->Execute("t", plain),
            "<main>&lt;h1&gt;Orders&lt;/h1&gt;</main><a title=\"&lt;h1&gt;Orders&lt;/h1&gt;\">");
}

TEST(TemplateHtml, ConsoleStyleFrameAndPage) {
  TemplateFuncs f = ShopFuncs();
  // Just the number 1 takes the singular: 1 gives "1 order", 2 gives "2 orders", and 0 would give
  // "0 orders".
  f["plural"] = [](const TemplateArgs& a) -> Result<TemplateValue> {
    if (auto e = base::CheckTemplateArgs(a, 2)) return e;
    auto n = a[0].ToInt();
    if (!n) return n.error();
    return TemplateValue(*n == 1 ? "1 " + a[1].String() : fmt::format("{} {}s", *n, a[1].String()));
  };
  // head opens <main> and leaves it open, and orders closes it at its own end. The HTML context
  // therefore has to carry on from the called template into its caller in the middle of an
  // element.
  auto s = MustParse(R"HTML({{define "head"}}<title>Vendara AI - {{.Shop}}</title>
<header><b>{{.Shop}}</b>{{if not .Setup}}{{range .Nav}} <a href="/{{index . 0}}"{{if eq (index . 0) $.Page}} class="current"{{end}}>{{index . 1}}</a>{{end}}{{end}}</header>
<main>{{with .Msg}}<div class="msg">{{.}}</div>{{end}}{{end}}
{{define "steps"}}<ol>{{range $i, $s := .Steps}}<li>{{if and $s.Href (ne (inc $i) $.Step)}}<a href="{{$s.Href}}">{{inc $i}}. {{$s.Label}}</a>{{else}}<span{{if eq (inc $i) $.Step}} class="current"{{end}}>{{inc $i}}. {{$s.Label}}</span>{{end}}</li>{{end}}</ol>{{end}}
{{define "orders"}}{{template "head" .}}<p>{{plural (len .Orders) "order"}}</p>{{range .Orders}}<form method="post" action="/orders/{{.ID}}/reply"><input name="text" value="{{.Note}}"></form>{{end}}</main>{{end}})HTML",
                     TemplateMode::kHTML, f);
  ASSERT_TRUE(s);
  // Each Nav entry is a pair of path and label. Inside the range the dot is that pair, so the
  // current page is read through $, and the link whose path is "orders" gets the class. Setup is
  // not given, which makes not .Setup true and shows the links.
  auto out = s->Execute("orders", J(R"({"Shop":"Tom & Jerry's","Page":"orders","Msg":"Saved <ok>.",
      "Nav":[["orders","Orders"],["products","Products"]],
      "Orders":[{"ID":12,"Note":"ring \"twice\""},{"ID":13,"Note":""}]})"));
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(*out,
            "<title>Vendara AI - Tom &amp; Jerry&#39;s</title>\n"
            "<header><b>Tom &amp; Jerry&#39;s</b> <a href=\"/orders\" class=\"current\">Orders</a> "
            "<a href=\"/products\">Products</a></header>\n"
            "<main><div class=\"msg\">Saved &lt;ok&gt;.</div><p>2 orders</p>"
            "<form method=\"post\" action=\"/orders/12/reply\"><input name=\"text\" value=\"ring &#34;twice&#34;\"></form>"
            "<form method=\"post\" action=\"/orders/13/reply\"><input name=\"text\" value=\"\"></form></main>");
  // Steps count from 1, hence inc $i. Services has an Href but is step 2, the current one, so ne
  // is false and it stays a span with the class. The other two are spans because their Href is
  // empty.
  out = s->Execute("steps", J(R"({"Step":2,"Steps":[{"Label":"Shop","Href":""},
      {"Label":"Services","Href":"/setup/type?picked=1"},{"Label":"Payment","Href":""}]})"));
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(*out, "<ol><li><span>1. Shop</span></li><li><span class=\"current\">2. Services</span></li>"
                  "<li><span>3. Payment</span></li></ol>");
  // With Step 1 the same Services entry is no longer the current one, and its Href now makes it a
  // link.
  out = s->Execute("steps", J(R"({"Step":1,"Steps":[{"Label":"Shop","Href":""},
      {"Label":"Services","Href":"/setup/type?picked=1"}]})"));
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(*out, "<ol><li><span class=\"current\">1. Shop</span></li>"
                  "<li><a href=\"/setup/type?picked=1\">2. Services</a></li></ol>");
}

TEST(TemplateHtml, TextModeDoesNotEscape) {
  // Render works in text mode unless told otherwise, so markup in the data goes out as it is, even
  // when the template itself looks like HTML.
  EXPECT_EQ(Render("<p>{{.}}</p>", J(R"("<b>&</b>")")), "<p><b>&</b></p>");
}

// ---------------------------------------------------------------------------
// The shop's reply templates, rendered byte for byte.

// The reply template set as the shop ships it (20 definitions).
const char kReplySet[] = R"TPL({{define "handoff"}}Thanks for your message. The shop will reply shortly.{{end}}
{{define "about"}}Hello, this is {{.Shop}}.{{if .Soul}} {{.Soul}}{{end}}
{{if .Hint}}{{.Hint}}{{else}}Ask for a product (for example: do you have honey) or about hours and delivery.{{end}}{{end}}
{{define "faq"}}{{.Answer}}{{end}}
{{define "search"}}Here is what we have:
{{range $i, $p := .Products}}{{inc $i}}. {{if $p.IsService}}{{$p.Name}}, {{$p.Minutes}} min, {{money $.Cur $p.Price}}{{else}}{{$p.Name}} - {{money $.Cur $p.Price}}{{if gt $p.Stock 0}} ({{$p.Stock}} in stock){{else}} (out of stock){{end}}{{end}}
{{end}}{{if .More}}and {{.More}} more, ask for an item by name.
{{end}}{{with index .Products 0}}{{if .IsService}}To book, reply for example: book {{.Name}}{{else}}To order, reply for example: add 2 {{.Name}}{{end}}{{end}}{{end}}
{{define "cart"}}{{if .Added}}Added {{.Added}}.
{{end}}Your {{.W.order}} {{.Order.ID}}:
{{range .Order.Items}}- {{.Qty}} x {{.Name}} = {{money $.Cur (mul .Qty .Price)}}
{{end}}Total: {{money .Cur .Order.Total}}
{{if .Order.SlotLabel}}{{.W.Slot}}: {{.Order.SlotLabel}}
Reply YES to confirm {{.W.order}} {{.Order.ID}}.{{else if .Times}}{{.Day}}, free times:
{{range $i, $t := .Times}}{{inc $i}}. {{$t}}{{if eq (mod $i 4) 3}}
{{else}}  {{end}}{{end}}
Reply with a number.{{else if .Days}}{{.W.Pick}}:
{{range $i, $d := .Days}}{{inc $i}}. {{$d.Label}}
{{end}}Reply with a day number, or for example: tomorrow 16:00{{else if .Order.HasService}}Sorry, no free times in the next days. The shop will reply shortly.{{else}}{{.W.Pick}}:
{{range $i, $s := .Slots}}{{inc $i}}. {{$s.Label}}
{{end}}Reply for example: slot 1{{end}}{{end}}
{{define "ask_address"}}Where should we deliver? Share your location (tap attach, then Location) or type your address.{{end}}
{{define "delivery_to"}}Delivery to: {{.Address}}{{end}}
{{define "location_saved"}}Saved your delivery location.{{end}}
{{define "taken"}}Sorry, that time was just booked by someone else. Please pick another.{{end}}
{{define "nostock"}}Sorry, we only have {{.Stock}} x {{.Name}} left.{{end}}
{{define "invoice"}}{{.Shop}}{{if .Address}}, {{.Address}}{{end}}
{{.W.Order}} {{.Order.ID}} confirmed. Invoice {{.Invoice}}
{{range .Order.Items}}- {{.Qty}} x {{.Name}} = {{money $.Cur (mul .Qty .Price)}}
{{end}}Total: {{money .Cur .Order.Total}}
{{.W.Slot}}: {{.Order.SlotLabel}}{{if .Order.DeliverTo}}
Deliver to: {{.Order.DeliverTo}}{{end}}{{end}}
{{define "pay"}}{{.Shop}}: please pay {{money .Cur .Order.Total}}{{if .UPI}} by UPI using this QR code.
Scan with any UPI app; amount and order number are filled in: {{.UPI}}{{if .Link}}
Or pay at {{.Link}}{{end}}{{if .QR}}
We also take our other payment QR; ask us for it.{{end}}{{if .Note}}
Bank transfer: {{.Note}}{{end}}
{{else}}{{if and .QR .Link}} using this QR code or at {{.Link}}{{else if .QR}} using this QR code{{else if .Link}} at {{.Link}}{{end}}.{{if .Note}} Bank transfer: {{.Note}}.{{end}} {{end}}Put order {{.Order.ID}} in the payment note or reference.{{end}}
{{define "pay_none"}}{{.Shop}}: please pay {{money .Cur .Order.Total}}. Put order {{.Order.ID}} in the payment note or reference. The shop will send payment details shortly.{{end}}
{{define "status"}}{{.W.Order}} {{.Order.ID}}: {{.Order.StatusLabel}}{{if .Order.SlotLabel}}. {{.W.SlotFull}}: {{.Order.SlotLabel}}{{end}}.{{end}}
{{define "update_paid"}}Payment received for {{.W.order}} {{.Order.ID}}, thank you. Your receipt is attached. Invoice {{.Order.Invoice}} is paid.{{end}}
{{define "update_packed"}}Good news: {{.W.order}} {{.Order.ID}} is packed.{{end}}
{{define "update_shipped"}}{{.W.Order}} {{.Order.ID}} is on its way ({{.Order.SlotLabel}}).{{end}}
{{define "update_cancelled"}}{{.W.Order}} {{.Order.ID}} is cancelled. Write to us here if you have a question.{{end}}
{{define "update_delivered"}}{{.W.Order}} {{.Order.ID}} is delivered. Thank you for shopping with {{.Shop}}!{{end}}
{{define "customer"}}We have you as {{.Name}}, with {{.Count}} order(s).{{end}})TPL";

// Builds the .W map of the reply templates, in booking words or in order words. The keys order and
// Order differ by case alone, so a template can take the form for the middle or for the start of a
// sentence. For goods, Slot is the short "Delivery" and SlotFull the longer "Delivery slot"; for
// services both are "Time".
TemplateValue Words(bool services) {
  if (services) {
    return TemplateMap{{"order", "booking"}, {"Order", "Booking"}, {"Pick", "Pick a time"}, {"Slot", "Time"},
                       {"SlotFull", "Time"}};
  }
  return TemplateMap{{"order", "order"},
                     {"Order", "Order"},
                     {"Pick", "Pick a delivery slot"},
                     {"Slot", "Delivery"},
                     {"SlotFull", "Delivery slot"}};
}

// One line of an order. Price is for a single unit; the templates multiply it by Qty themselves.
struct Item {
  int Qty;
  std::string Name;
  double Price;
};

// An order as the templates see it: fields plus StatusLabel and HasService.
TemplateValue Order(std::vector<Item> items, std::string slot_label, bool service, std::string status = "cart",
                    std::string deliver_to = "") {
  TemplateList list;
  double total = 0;
  for (const auto& it : items) {
    list.push_back(TemplateMap{{"Qty", it.Qty}, {"Name", it.Name}, {"Price", it.Price}});
    // This total is worked out apart from the line amounts, which the templates get from mul. For
    // 2 at 12.5 and 1 at 4 it is 25 + 4 = 29, so a wrong mul would show as lines that do not add
    // up.
    total += it.Qty * it.Price;
  }
  // Wrapped once, ahead of the lambda, so that a request for Items hands out the finished list.
  TemplateValue items_v(std::move(list));
  // The capture is by value because templates ask for fields after this function has returned,
  // when references to its parameters and locals would dangle.
  return TemplateValue::Record("Order", [=](std::string_view n) -> std::optional<TemplateValue> {
    // The number is fixed, which is why the expected replies below say 12.
    if (n == "ID") return TemplateValue(12);
    if (n == "Items") return items_v;
    if (n == "Total") return TemplateValue(total);
    if (n == "SlotLabel") return TemplateValue(slot_label);
    if (n == "DeliverTo") return TemplateValue(deliver_to);
    if (n == "Invoice") return TemplateValue("INV-7");
    if (n == "HasService") return TemplateValue(service);
    // Two labels exist here: "shipped" gives "Shipped", and any other status, the default "cart"
    // included, gives "In cart".
    if (n == "StatusLabel") return TemplateValue(status == "shipped" ? "Shipped" : "In cart");
    return std::nullopt;
  });
}

// Builds one entry for the search reply. `minutes` may be left out for goods, because the template
// reads Minutes just when IsService is true; a service in turn passes a stock that is not shown.
TemplateValue Product(std::string name, double price, int stock, bool service, int minutes = 0) {
  return TemplateValue::Record("Product", [=](std::string_view n) -> std::optional<TemplateValue> {
    if (n == "Name") return TemplateValue(name);
    if (n == "Price") return TemplateValue(price);
    if (n == "Stock") return TemplateValue(stock);
    if (n == "Minutes") return TemplateValue(minutes);
    if (n == "IsService") return TemplateValue(service);
    return std::nullopt;
  });
}

// gtest makes a new fixture object for each test, so the reply set is parsed anew every time and
// the tests share nothing.
class ReplyTemplates : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = TemplateSet::Parse("r", kReplySet, TemplateOptions{TemplateMode::kText, ShopFuncs()});
    // A fatal failure in SetUp keeps gtest from running the test body, so R does not meet a null
    // set_.
    ASSERT_TRUE(s.ok()) << s.error().message();
    set_ = *s;
  }
  // Executes one definition by name and, like Render, returns a failure as "ERROR: " text that a
  // test can compare. The set is named r, so messages here begin with "template: r:".
  std::string R(const char* name, TemplateMap data) {
    auto out = set_->Execute(name, TemplateValue(std::move(data)));
    if (!out) return "ERROR: " + out.error().message();
    return *out;
  }
  std::shared_ptr<const TemplateSet> set_;
};

TEST_F(ReplyTemplates, TheSetHoldsTwentyDefinitions) {
  // An edit that changes the length of the set has to update this number as well. One that keeps
  // the length is left for the rendering tests to notice.
  EXPECT_EQ(std::string(kReplySet).size(), 3977u);
  EXPECT_EQ(set_->Names().size(), 21u);  // the 20 definitions and the empty top level
  EXPECT_EQ(R("handoff", {}), "Thanks for your message. The shop will reply shortly.");
}

TEST_F(ReplyTemplates, AboutWithAndWithoutSoulAndHint) {
  // The blank before the Soul text stands inside its if, so without one the first line ends right
  // at the full stop. The line end comes after that if and stays in both cases.
  EXPECT_EQ(R("about", {{"Shop", "Green Farm"}}),
            "Hello, this is Green Farm.\nAsk for a product (for example: do you have honey) or about hours and delivery.");
  EXPECT_EQ(R("about", {{"Shop", "Green Farm"}, {"Soul", "Fresh from the hills."}, {"Hint", "Say menu."}}),
            "Hello, this is Green Farm. Fresh from the hills.\nSay menu.");
}

TEST_F(ReplyTemplates, SearchListsProductsAndServices) {
  TemplateList products{Product("Honey", 12.5, 3, false), Product("Jam", 4, 0, false)};
  // Jam has a stock of 0, so gt $p.Stock 0 is false and it is marked out of stock, but it is still
  // listed. The closing hint names Honey because it takes the first product through index
  // .Products 0.
  EXPECT_EQ(R("search", {{"Products", products}, {"Cur", "INR"}, {"More", 2}}),
            "Here is what we have:\n1. Honey - INR 12.50 (3 in stock)\n2. Jam - INR 4.00 (out of stock)\n"
            "and 2 more, ask for an item by name.\nTo order, reply for example: add 2 Honey");
  TemplateList services{Product("Haircut", 250, 0, true, 30)};
  // The service also has a stock of 0, but the IsService arm is chosen first and prints the
  // minutes instead. More is missing, so its line disappears together with its line end.
  EXPECT_EQ(R("search", {{"Products", services}, {"Cur", "INR"}}),
            "Here is what we have:\n1. Haircut, 30 min, INR 250.00\nTo book, reply for example: book Haircut");
}

TEST_F(ReplyTemplates, SearchOfNoProductsFailsAtIndex) {
  // The range prints nothing for an empty list, but the later index has no first element and fails
  // the whole reply, so whoever renders search needs at least one product. In r:8:14 the column is
  // 14 because "{{end}}" and "{{with " take seven characters each.
  EXPECT_EQ(R("search", {{"Products", TemplateList{}}, {"Cur", "INR"}}),
            "ERROR: template: r:8:14: executing \"search\" at <index .Products 0>: error calling index: index out of "
            "range: 0");
}

TEST_F(ReplyTemplates, CartWithFiveFreeTimesKeepsItsBlanks) {
  TemplateList times{"10:00", "10:30", "11:00", "11:30", "12:00"};
  // Times stand four to a line. At $i = 3, mod $i 4 is 3 and a line end follows; the others are
  // followed by two blanks. The fifth has $i = 4, whose remainder is 0, so "12:00" keeps its two
  // blanks before the line end that closes the list.
  EXPECT_EQ(R("cart", {{"W", Words(true)},
                       {"Order", Order({{1, "Haircut", 250}}, "", true)},
                       {"Cur", "INR"},
                       {"Times", times},
                       {"Day", "Tomorrow"}}),
            "Your booking 12:\n- 1 x Haircut = INR 250.00\nTotal: INR 250.00\nTomorrow, free times:\n"
            "1. 10:00  2. 10:30  3. 11:00  4. 11:30\n5. 12:00  \nReply with a number.");
}

// The end of the cart reply is a single if chain, so the order of its arms is their priority: a
// chosen slot, free times, days, the apology for a service, and last the delivery slots. Each call
// below leaves out what the earlier arms would need.
TEST_F(ReplyTemplates, CartBranches) {
  // A booked service asks for confirmation in booking words.
  EXPECT_EQ(R("cart", {{"Added", "Haircut"},
                       {"W", Words(true)},
                       {"Order", Order({{1, "Haircut", 250}}, "Tue 4 Mar 10:00", true)},
                       {"Cur", "INR"}}),
            "Added Haircut.\nYour booking 12:\n- 1 x Haircut = INR 250.00\nTotal: INR 250.00\n"
            "Time: Tue 4 Mar 10:00\nReply YES to confirm booking 12.");
  // Days to pick from.
  TemplateList days{TemplateMap{{"Label", "Today"}}, TemplateMap{{"Label", "Tomorrow"}}};
  // The slot label is an empty string, which is false, and Times is missing, so the chain comes to
  // Days. Added is missing too, which removes the first line.
  EXPECT_EQ(R("cart", {{"W", Words(true)}, {"Order", Order({{1, "Haircut", 250}}, "", true)}, {"Cur", "INR"},
                       {"Days", days}}),
            "Your booking 12:\n- 1 x Haircut = INR 250.00\nTotal: INR 250.00\nPick a time:\n1. Today\n2. Tomorrow\n"
            "Reply with a day number, or for example: tomorrow 16:00");
  // A service with no free times at all.
  EXPECT_EQ(R("cart", {{"W", Words(true)}, {"Order", Order({{1, "Haircut", 250}}, "", true)}, {"Cur", "INR"}}),
            "Your booking 12:\n- 1 x Haircut = INR 250.00\nTotal: INR 250.00\n"
            "Sorry, no free times in the next days. The shop will reply shortly.");
  // Goods: delivery slots, line totals from quantity times price.
  TemplateList slots{TemplateMap{{"Label", "Today 5-7 pm"}}};
  // HasService is false, so the chain falls through to its last arm. The template computes 2 *
  // 12.5 = 25.00 and 1 * 4 = 4.00, while 29.00 comes ready from Order.
  EXPECT_EQ(R("cart", {{"W", Words(false)},
                       {"Order", Order({{2, "Honey", 12.5}, {1, "Jam", 4}}, "", false)},
                       {"Cur", "INR"},
                       {"Slots", slots}}),
            "Your order 12:\n- 2 x Honey = INR 25.00\n- 1 x Jam = INR 4.00\nTotal: INR 29.00\n"
            "Pick a delivery slot:\n1. Today 5-7 pm\nReply for example: slot 1");
}

TEST_F(ReplyTemplates, InvoicePayAndStatus) {
  // One order serves the checks below. Its slot label, status and address are filled in so that
  // the optional parts of the replies appear.
  auto order = Order({{2, "Honey", 12.5}, {1, "Jam", 4}}, "Tomorrow 10-12", false, "shipped", "5 Main Road");
  // The shop's address is an empty string and therefore false, so no comma follows the shop name.
  // The invoice number comes from the data's own Invoice key, not from the order's field of that
  // name.
  EXPECT_EQ(R("invoice", {{"Shop", "Green Farm"}, {"Address", ""}, {"W", Words(false)}, {"Order", order},
                          {"Invoice", "INV-7"}, {"Cur", "INR"}}),
            "Green Farm\nOrder 12 confirmed. Invoice INV-7\n- 2 x Honey = INR 25.00\n- 1 x Jam = INR 4.00\n"
            "Total: INR 29.00\nDelivery: Tomorrow 10-12\nDeliver to: 5 Main Road");
  // With UPI set, the link and the note get lines of their own. QR is missing, so the sentence
  // about another payment QR is left out.
  EXPECT_EQ(R("pay", {{"Shop", "Green Farm"}, {"Cur", "INR"}, {"Order", order}, {"UPI", "upi://pay?pa=x"},
                      {"Link", "https://pay.example/12"}, {"Note", "HDFC 1234"}}),
            "Green Farm: please pay INR 29.00 by UPI using this QR code.\n"
            "Scan with any UPI app; amount and order number are filled in: upi://pay?pa=x\n"
            "Or pay at https://pay.example/12\nBank transfer: HDFC 1234\n"
            "Put order 12 in the payment note or reference.");
  // Without UPI the reply stays on one line. QR and Link are both set, so the and arm joins them
  // in one phrase, and the full stop after the chain follows it.
  EXPECT_EQ(R("pay", {{"Shop", "Green Farm"}, {"Cur", "INR"}, {"Order", order}, {"QR", "/q.png"},
                      {"Link", "https://pay.example/12"}}),
            "Green Farm: please pay INR 29.00 using this QR code or at https://pay.example/12. "
            "Put order 12 in the payment note or reference.");
  // With neither QR nor Link the inner chain prints nothing, as it has no else, and the full stop
  // comes right after the amount. The note then becomes a sentence in the same line.
  EXPECT_EQ(R("pay", {{"Shop", "Green Farm"}, {"Cur", "INR"}, {"Order", order}, {"Note", "HDFC 1234"}}),
            "Green Farm: please pay INR 29.00. Bank transfer: HDFC 1234. Put order 12 in the payment note or reference.");
  // The status text comes from StatusLabel and not from the raw "shipped". This reply uses
  // SlotFull, where the invoice above uses Slot.
  EXPECT_EQ(R("status", {{"W", Words(false)}, {"Order", order}}),
            "Order 12: Shipped. Delivery slot: Tomorrow 10-12.");
  // The order holds goods, yet the reply says Booking: the wording comes from W alone, so a caller
  // has to choose words that fit the order.
  EXPECT_EQ(R("update_delivered", {{"W", Words(true)}, {"Order", order}, {"Shop", "Green Farm"}}),
            "Booking 12 is delivered. Thank you for shopping with Green Farm!");
  EXPECT_EQ(R("customer", {{"Name", "Asha"}, {"Count", 3}}), "We have you as Asha, with 3 order(s).");
}

}  // namespace
