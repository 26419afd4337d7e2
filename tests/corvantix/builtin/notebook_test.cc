// The notebook_edit tool on real notebook files: the three edit modes, cell
// references, every error text, the rewrite layout byte for byte, and the
// file-change metadata.
#include "corvantix/builtin/notebook.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvantix/builtin/builtin.h"
#include "tests/corvantix/builtin/base_folders.h"
#include "tests/common/files.h"
#include "tests/common/temp_dir.h"

namespace corvantix {
namespace {

namespace fs = std::filesystem;

// Each piece keeps its newline, so joining the pieces gives back the text. A text that ends in a
// newline yields no empty last piece: "a\nb\n" gives two pieces, not three.
TEST(NotebookSource, CutsAfterEveryNewline) {
  using V = std::vector<std::string>;
  // An empty source is an empty list, not a list with one empty string. The edit tests below rely
  // on this when they expect "source": [] for a call without new_source.
  EXPECT_EQ(NotebookSource(""), V{});
  EXPECT_EQ(NotebookSource("a"), V{"a"});
  // The extra parentheses keep the preprocessor from splitting the macro's arguments at the comma
  // inside the braces. The lists with one element need none.
  EXPECT_EQ(NotebookSource("a\nb"), (V{"a\n", "b"}));
  EXPECT_EQ(NotebookSource("a\nb\n"), (V{"a\n", "b\n"}));
  EXPECT_EQ(NotebookSource("\n\n"), (V{"\n", "\n"}));
  // The cut comes after "\n" alone, so a carriage return stays in front of it in the same piece.
  EXPECT_EQ(NotebookSource("x\r\n"), V{"x\r\n"});
}

// Sends one value at a time through DecodeNotebook and NotebookText. What comes out is the value
// as a double or string in a fixed form, not the spelling it had in the input.
TEST(NotebookText, ValuesInTheRewriteLayout) {
  struct Case {
    std::string in;    // a JSON value, stored as the member "v"
    std::string want;  // its text in the layout
  };
  // Numbers pass through a double: 9007199254740993 is 2^53 + 1, which no double holds, so it
  // comes back ending in 992. Plain digits are used from 0.000001 up to below 1e21, an exponent
  // outside that range, and minus zero keeps its sign. In strings, <, >, & and U+2028/U+2029 come
  // out escaped, while 0x7f and other non-ASCII characters are written raw. Keys are sorted by
  // their bytes, so "B" (0x42) comes before "a" (0x61), and "é" (0xC3 first) comes last.
  const std::vector<Case> cases = {
      {"1.0", "1"},
      {"4", "4"},
      {"-0.0", "-0"},
      {"-0", "-0"},
      {"[-0,0,-0e0]", "[\n  -0,\n  0,\n  -0\n ]"},
      {R"("-0")", R"("-0")"},
      {"0.1", "0.1"},
      {"123.456", "123.456"},
      {"1e20", "100000000000000000000"},
      {"1e21", "1e+21"},
      {"1e300", "1e+300"},
      {"-2.5e22", "-2.5e+22"},
      {"0.000001", "0.000001"},
      {"0.0000001", "1e-7"},
      {"1.5e-10", "1.5e-10"},
      {"9007199254740993", "9007199254740992"},
      {"18446744073709551615", "18446744073709552000"},
      {"true", "true"},
      {"null", "null"},
      {R"("\b\f\n\r\t\"\\/")", R"("\b\f\n\r\t\"\\/")"},
      {R"("\u0001\u001f\u007f")", "\"\\u0001\\u001f\x7f\""},
      {R"("<a href='x'>&amp;</a>")", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {R"("\u2028\u2029")", R"("\u2028\u2029")"},
      {R"("caf\u00e9 \u20ac \ud83d\ude00")", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"{}", "{}"},
      {"[]", "[]"},
      {R"({"b":1,"a":[],"B":{"z":[{}]},"é":2})",
       "{\n  \"B\": {\n   \"z\": [\n    {}\n   ]\n  },\n  \"a\": [],\n  \"b\": 1,\n  \"\xC3\xA9\": 2\n }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // The value is wrapped in an object because DecodeNotebook refuses any other top-level value,
    // as the RefusesWhatIsNoObject test shows.
    auto doc = DecodeNotebook("{\"v\": " + c.in + "}");
    ASSERT_TRUE(doc.ok()) << doc.error().message();
    // The value sits one level deep, so its nested lines in the table start with two blanks and
    // its closing bracket with one. The text ends in a newline.
    EXPECT_EQ(NotebookText(*doc), "{\n \"v\": " + c.want + "\n}\n");
  }
}

// 0xFF can't occur in UTF-8, and 0xC3 opens a two-byte character that "z" can't complete. Each of
// the two bytes becomes its own U+FFFD (EF BF BD), and the "z" after them is kept.
TEST(NotebookText, InvalidUtf8ReadsAsReplacement) {
  auto doc = DecodeNotebook("{\"v\": \"a\xFF\xC3z\"}");
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  EXPECT_EQ(NotebookText(*doc), "{\n \"v\": \"a\xEF\xBF\xBD\xEF\xBF\xBDz\"\n}\n");
}

// Two kinds of refusal share this table: well-formed JSON whose top level is no object, named by
// its type, and text that doesn't parse. The second kind includes 1e400, which is too large for a
// double, a second value after the first, and nesting 20000 deep, which must end in an error and
// not exhaust the stack.
TEST(DecodeNotebook, RefusesWhatIsNoObject) {
  struct Case {
    std::string in;
    std::string err;  // the start of the error text
  };
  const std::vector<Case> cases = {
      {"[1, 2]", "want a JSON object, got array"},
      {"null", "want a JSON object, got null"},
      {"\"cells\"", "want a JSON object, got string"},
      {"3", "want a JSON object, got number"},
      {"", "invalid json"},
      {"{\"cells\": [}", "invalid json"},
      {"{\"v\": 1e400}", "invalid json"},
      {"{} {}", "invalid json"},
      {std::string(20000, '[') + std::string(20000, ']'), "invalid json: exceeded max depth"},
  };
  for (const Case& c : cases) {
    // The nested case is 40000 bytes long, so the trace shows just the start of the input.
    SCOPED_TRACE(c.in.substr(0, 20));
    auto r = DecodeNotebook(c.in);
    ASSERT_FALSE(r.ok());
    // rfind with position 0 can match only at index 0, so this tests for a prefix without tying
    // the test to the rest of the parser's message.
    EXPECT_EQ(r.error().message().rfind(c.err, 0), 0u) << r.error().message();
  }
}

// Three cells: code (id c1, with outputs), markdown (id m1), code (id c2).
const char* const kThree = R"({"cells":[
 {"cell_type":"code","id":"c1","metadata":{},"execution_count":7,"outputs":[{"output_type":"stream","text":["hi\n"]}],"source":["print('hi')\n"]},
 {"cell_type":"markdown","id":"m1","metadata":{},"source":["# T"]},
 {"cell_type":"code","id":"c2","metadata":{},"execution_count":null,"outputs":[],"source":[]}
],"metadata":{},"nbformat":4,"nbformat_minor":5})";

// Gives each test its own temporary folder and a notebook tool confined to "base" inside it. The
// base folder is a child of root_, not root_ itself, so that a test can put files next to it that
// lie outside the confinement.
class NotebookTool : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = (root_.path() / "base").string();
    fs::create_directories(base_);
    // Takes the last tool of the list, so these tests depend on notebook_edit being placed last
    // when "notebookEdit" is on. The Record test checks the name and fails if another tool ends up
    // there.
    tool_ = BuiltinTools(base::Json{{"baseDir", base_}, {"confineToBaseDir", true}, {"shell", {"sh", "-c"}}, {"notebookEdit", true}})
                .back();
  }
  // A refused edit still arrives as an ok result with IsError set, and the callers check that. A
  // result that isn't ok is a test failure here; the empty ToolResult then lets the caller go on
  // without reading a missing value.
  ToolResult Call(base::Json args) {
    auto r = tool_.Execute(args, nullptr);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : ToolResult{};
  }
  // Parsing drops the layout, so this serves checks on content. Tests that care about bytes read
  // the file directly.
  base::Json Saved(const std::string& rel = "nb.ipynb") {
    return base::Json::parse(vendara_test::readFile(base_ + "/" + rel));
  }
  vendara_test::TempDir root_;
  std::string base_;
  Tool tool_;
};

TEST_F(NotebookTool, Record) {
  EXPECT_EQ(tool_.Name, "notebook_edit");
  EXPECT_EQ(tool_.Description,
            "Edit a Jupyter notebook (.ipynb) cell: replace its source, insert a new cell after it, or delete it. "
            "Replacing a code cell clears its outputs.");
  // Both sides are compared as parsed JSON, so blanks and line breaks in this text don't matter.
  // The raw string needs the J delimiter because descriptions such as "(or use cell_index)"
  // contain a parenthesis followed by a quote, which would end a plain one.
  EXPECT_EQ(tool_.InputSchema, base::Json::parse(R"J({"type":"object","required":["path"],"additionalProperties":false,
    "properties":{
      "path":{"type":"string","description":"Path to the .ipynb file"},
      "cell_id":{"type":"string","description":"The cell's id (or use cell_index)"},
      "cell_index":{"type":"number","description":"0-based cell position (used when cell_id is absent)"},
      "new_source":{"type":"string","description":"The new cell source (replace/insert)"},
      "cell_type":{"type":"string","enum":["code","markdown"],
                   "description":"Cell type for insert (default code) or to change on replace"},
      "edit_mode":{"type":"string","enum":["replace","insert","delete"],
                   "description":"Default replace. insert adds the new cell AFTER the given cell, or first when none is given"}}})J"));
  // The assertion must come first, as the next line dereferences the optional.
  ASSERT_TRUE(tool_.Hints.has_value());
  EXPECT_EQ(*tool_.Hints, (ToolHints{false, true, false}));
}

// Runs every case on a fresh copy of kThree, whose cells are c1, m1 and c2 at 0, 1 and 2. The
// expected message names the position the edit worked on, and the check then looks at the cells as
// saved.
TEST_F(NotebookTool, Edits) {
  using Check = std::function<void(const base::Json& cells)>;
  struct Case {
    std::string name;
    base::Json args;  // "path" is added
    std::string out;
    bool isError;
    // Null in the error cases. The loop leaves those before it would call this, since calling an
    // empty std::function throws.
    Check check;  // on the saved cells when the edit succeeded
  };
  // The checks below capture this by reference, so it has to be declared in the same scope as the
  // loop that runs them.
  auto src = [](const base::Json& cell) { return cell["source"]; };
  // The table also fixes the order of the tool's own checks. A non-empty cell_id is looked up,
  // otherwise the index is used; a bad reference is reported before an unknown mode, so index 9
  // with "move" gives the range error. Only an insert may come without a reference.
  const std::vector<Case> cases = {
      {"insert first without a reference", {{"edit_mode", "insert"}, {"new_source", "import os\n"}},
       "Inserted code cell at 0 in nb.ipynb", false,
       [&](const base::Json& c) {
         // ASSERT_EQ returns from the lambda alone: a wrong size stops this check before it
         // indexes a cell that may not exist, and the loop goes on with the next case.
         ASSERT_EQ(c.size(), 4u);
         EXPECT_EQ(c[0], base::Json::parse(R"({"cell_type":"code","metadata":{},"source":["import os\n"],
                                               "outputs":[],"execution_count":null})"));
         EXPECT_EQ(c[1]["id"], "c1");
       }},
      {"insert markdown after index 1",
       {{"edit_mode", "insert"}, {"cell_index", 1}, {"cell_type", "markdown"}, {"new_source", "## Sub"}},
       "Inserted markdown cell at 2 in nb.ipynb", false,
       [&](const base::Json& c) {
         ASSERT_EQ(c.size(), 4u);
         EXPECT_EQ(c[2], base::Json::parse(R"({"cell_type":"markdown","metadata":{},"source":["## Sub"]})"));
       }},
      {"insert after the last cell by id", {{"edit_mode", "insert"}, {"cell_id", "c2"}, {"cell_type", "raw"}},
       "Inserted raw cell at 3 in nb.ipynb", false,
       [&](const base::Json& c) {
         ASSERT_EQ(c.size(), 4u);
         // Without new_source the source is an empty list. A raw cell gets the same members as a
         // markdown one, with no outputs or execution_count.
         EXPECT_EQ(c[3], base::Json::parse(R"({"cell_type":"raw","metadata":{},"source":[]})"));
       }},
      {"replace a code cell", {{"cell_id", "c1"}, {"new_source", "x = 1\ny = 2\n"}}, "Replaced cell 0 in nb.ipynb", false,
       [&](const base::Json& c) {
         ASSERT_EQ(c.size(), 3u);
         EXPECT_EQ(src(c[0]), base::Json::array({"x = 1\n", "y = 2\n"}));
         // The old outputs and count belong to the source that was replaced, so both are reset,
         // while the id stays and keeps references to the cell valid.
         EXPECT_EQ(c[0]["outputs"], base::Json::array());
         EXPECT_TRUE(c[0]["execution_count"].is_null());
         EXPECT_EQ(c[0]["id"], "c1");
       }},
      {"replace to markdown drops outputs", {{"cell_index", 0}, {"cell_type", "markdown"}, {"new_source", "text"}},
       "Replaced cell 0 in nb.ipynb", false,
       [&](const base::Json& c) {
         // Comparing the whole cell shows that outputs and execution_count are removed, not just
         // emptied.
         EXPECT_EQ(c[0], base::Json::parse(R"({"cell_type":"markdown","id":"c1","metadata":{},"source":["text"]})"));
       }},
      {"replace markdown to code gains outputs", {{"cell_id", "m1"}, {"cell_type", "code"}}, "Replaced cell 1 in nb.ipynb",
       false,
       [&](const base::Json& c) {
         EXPECT_EQ(c[1], base::Json::parse(R"({"cell_type":"code","id":"m1","metadata":{},"source":[],
                                               "outputs":[],"execution_count":null})"));
       }},
      {"replace without new_source empties the source", {{"cell_index", 1}}, "Replaced cell 1 in nb.ipynb", false,
       [&](const base::Json& c) { EXPECT_EQ(src(c[1]), base::Json::array()); }},
      {"fractional index truncates", {{"cell_index", 1.7}, {"new_source", "z"}}, "Replaced cell 1 in nb.ipynb", false,
       [&](const base::Json& c) { EXPECT_EQ(src(c[1]), base::Json::array({"z"})); }},
      {"index given as a string counts as missing", {{"cell_index", "2"}, {"new_source", "n"}},
       "notebook_edit: cell_id or cell_index is required", true, nullptr},
      {"empty cell_id falls back to the index", {{"cell_id", ""}, {"cell_index", 2}, {"edit_mode", "delete"}},
       "Deleted cell 2 from nb.ipynb", false,
       [&](const base::Json& c) {
         ASSERT_EQ(c.size(), 2u);
         // An empty cell_id counts as absent, so index 2 decides: c2 goes and m1 becomes the last
         // cell.
         EXPECT_EQ(c[1]["id"], "m1");
       }},
      {"delete by id", {{"cell_id", "m1"}, {"edit_mode", "delete"}}, "Deleted cell 1 from nb.ipynb", false,
       [&](const base::Json& c) {
         ASSERT_EQ(c.size(), 2u);
         EXPECT_EQ(c[1]["id"], "c2");
       }},
      {"index past the end", {{"cell_index", 3}}, "notebook_edit: cell_index 3 out of range (0-2)", true, nullptr},
      {"negative index", {{"cell_index", -1}, {"edit_mode", "insert"}}, "notebook_edit: cell_index -1 out of range (0-2)",
       true, nullptr},
      {"unknown id, even in insert mode", {{"cell_id", "x\"y"}, {"edit_mode", "insert"}},
       "notebook_edit: no cell with id \"x\\\"y\"", true, nullptr},
      {"no reference", {{"new_source", "x"}}, "notebook_edit: cell_id or cell_index is required", true, nullptr},
      {"no reference for delete", {{"edit_mode", "delete"}}, "notebook_edit: cell_id or cell_index is required", true,
       nullptr},
      {"unknown mode", {{"cell_index", 0}, {"edit_mode", "move"}}, "notebook_edit: unknown edit_mode \"move\"", true,
       nullptr},
      {"unknown mode with a bad reference", {{"cell_index", 9}, {"edit_mode", "move"}},
       "notebook_edit: cell_index 9 out of range (0-2)", true, nullptr},
      {"mode of another type is replace", {{"cell_index", 1}, {"edit_mode", 3}, {"new_source", "m"}},
       "Replaced cell 1 in nb.ipynb", false, [&](const base::Json& c) { EXPECT_EQ(src(c[1]), base::Json::array({"m"})); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Writing the file anew keeps the cases independent, whatever the one before did to it.
    Put(base_ + "/nb.ipynb", kThree);
    base::Json args = c.args;
    args["path"] = "nb.ipynb";
    ToolResult r = Call(args);
    EXPECT_EQ(r.Output, c.out);
    EXPECT_EQ(r.IsError, c.isError);
    if (c.isError) {
      // Compared as bytes, so even a rewrite that changed nothing but the layout would fail here.
      EXPECT_EQ(vendara_test::readFile(base_ + "/nb.ipynb"), kThree);
      EXPECT_TRUE(r.Metadata.is_null());
      continue;
    }
    base::Json saved = Saved();
    // The metadata counts the cells after the edit: 4 after an insert into kThree, 2 after a
    // delete.
    EXPECT_EQ(r.Metadata["cells"], saved["cells"].size());
    EXPECT_EQ(saved["nbformat"], 4);
    c.check(saved["cells"]);
  }
}

// Pins the complete saved text for an input that differs from the layout in many ways. Keys get
// sorted, 5.0 becomes 5, the escaped é turns into the character itself, and the U+2028 escape
// stays.
TEST_F(NotebookTool, RewriteIsGoldenByteForByte) {
  // Two-blank indent, keys out of order, numbers written as floats.
  Put(base_ + "/nb.ipynb", R"NB({
  "nbformat": 4,
  "nbformat_minor": 5.0,
  "metadata": {"language_info": {"version": "3.11.4"}, "kernelspec": {"name": "python3", "display_name": "Python 3"}},
  "cells": [
    {"id": "a1", "cell_type": "markdown", "metadata": {}, "source": ["# Title <b>&</b>\n", "caf\u00e9 \u2028 tab\t"]},
    {"id": "c1", "cell_type": "code", "execution_count": 3, "metadata": {"tags": [], "scrolled": 1e-7},
     "outputs": [{"output_type": "stream", "name": "stdout", "text": ["1.0\n"]}], "source": ["print(1.0)"]},
    {"id": "c2", "cell_type": "code", "execution_count": null, "metadata": {}, "outputs": [], "source": []}
  ]
}
)NB");
  // Only c1 is edited: its source is set, its outputs are cleared and its count goes from 3 to
  // null. Every other difference from the input comes from the rewrite.
  ToolResult r = Call({{"path", "nb.ipynb"}, {"cell_id", "c1"}, {"new_source", "x = 1\ny = 2\n"}});
  ASSERT_FALSE(r.IsError) << r.Output;
  const std::string golden = R"({
 "cells": [
  {
   "cell_type": "markdown",
   "id": "a1",
   "metadata": {},
   "source": [
    "# Title \u003cb\u003e\u0026\u003c/b\u003e\n",
    "café \u2028 tab\t"
   ]
  },
  {
   "cell_type": "code",
   "execution_count": null,
   "id": "c1",
   "metadata": {
    "scrolled": 1e-7,
    "tags": []
   },
   "outputs": [],
   "source": [
    "x = 1\n",
    "y = 2\n"
   ]
  },
  {
   "cell_type": "code",
   "execution_count": null,
   "id": "c2",
   "metadata": {},
   "outputs": [],
   "source": []
  }
 ],
 "metadata": {
  "kernelspec": {
   "display_name": "Python 3",
   "name": "python3"
  },
  "language_info": {
   "version": "3.11.4"
  }
 },
 "nbformat": 4,
 "nbformat_minor": 5
}
)";
  EXPECT_EQ(vendara_test::readFile(base_ + "/nb.ipynb"), golden);
  // The whole file is rewritten, so the diff shows most lines changed.
  ASSERT_EQ(r.Metadata["files"].size(), 1u);
  EXPECT_EQ(r.Metadata["files"][0]["path"], "nb.ipynb");
  EXPECT_EQ(r.Metadata["files"][0]["status"], "modified");
  // Lower bounds are enough here: the input has 11 lines and the rewritten file 46, and the exact
  // split depends on which lines the diff manages to pair up.
  EXPECT_GT(r.Metadata["files"][0]["additions"], 30);
  EXPECT_GT(r.Metadata["files"][0]["deletions"], 5);
  EXPECT_EQ(r.Metadata["diff"].get<std::string>().rfind("--- a/nb.ipynb\n+++ b/nb.ipynb\n@@ -1,", 0), 0u);
  EXPECT_EQ(r.Metadata["cells"], 3);

  // A second edit of the rewritten file changes only the lines it touches.
  r = Call({{"path", "nb.ipynb"}, {"cell_id", "c2"}, {"new_source", "pass"}});
  ASSERT_FALSE(r.IsError) << r.Output;
  EXPECT_EQ(r.Metadata["diff"],
            "--- a/nb.ipynb\n+++ b/nb.ipynb\n@@ -29,7 +29,9 @@\n"
            "    \"id\": \"c2\",\n    \"metadata\": {},\n    \"outputs\": [],\n"
            "-   \"source\": []\n+   \"source\": [\n+    \"pass\"\n+   ]\n"
            "   }\n  ],\n  \"metadata\": {\n");
}

// Notebooks that parse but lack the usual shape, along with JSON that is no object at all. An edit
// goes through where it doesn't depend on the odd part; otherwise the file is left as it was.
TEST_F(NotebookTool, OddNotebooks) {
  struct Case {
    std::string name;
    std::string file;
    base::Json args;  // "path" is added
    std::string out;
    // Being empty also marks the case as an expected error, which the loop uses for IsError.
    std::string saved;  // the file afterwards; "" = unchanged
  };
  // Without a cells list there are zero cells, so the upper bound in the range message is 0 - 1
  // and it reads "0--1". A cell that is no object can't be replaced, but a delete doesn't need to
  // look inside it. The 23-digit integer becomes the nearest double and, being above 1e21, is
  // written with an exponent.
  const std::vector<Case> cases = {
      {"no cells member gets one", R"({"metadata":{}})", {{"edit_mode", "insert"}, {"new_source", "a"}},
       "Inserted code cell at 0 in nb.ipynb",
       "{\n \"cells\": [\n  {\n   \"cell_type\": \"code\",\n   \"execution_count\": null,\n   \"metadata\": {},\n"
       "   \"outputs\": [],\n   \"source\": [\n    \"a\"\n   ]\n  }\n ],\n \"metadata\": {}\n}\n"},
      {"cells of another type count as none", R"({"cells":"x"})", {{"cell_index", 0}},
       "notebook_edit: cell_index 0 out of range (0--1)", ""},
      {"a JSON array", "[1]", {{"cell_index", 0}}, "notebook_edit: nb.ipynb is not a notebook: want a JSON object, got array", ""},
      {"JSON null", "null", {{"edit_mode", "insert"}}, "notebook_edit: nb.ipynb is not a notebook: want a JSON object, got null", ""},
      {"a cell that is no object", R"({"cells":[1]})", {{"cell_index", 0}},
       "notebook_edit: cell 0 is a JSON number, not a cell object", ""},
      {"a cell that is no object can go", R"({"cells":[1,{"id":"k"}]})", {{"cell_index", 0}, {"edit_mode", "delete"}},
       "Deleted cell 0 from nb.ipynb", "{\n \"cells\": [\n  {\n   \"id\": \"k\"\n  }\n ]\n}\n"},
      {"a big integer becomes the nearest double", R"({"cells":[],"n":12345678901234567890123})",
       {{"edit_mode", "insert"}, {"cell_type", "markdown"}}, "Inserted markdown cell at 0 in nb.ipynb",
       "{\n \"cells\": [\n  {\n   \"cell_type\": \"markdown\",\n   \"metadata\": {},\n   \"source\": []\n  }\n ],\n"
       " \"n\": 1.2345678901234568e+22\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put(base_ + "/nb.ipynb", c.file);
    base::Json args = c.args;
    args["path"] = "nb.ipynb";
    ToolResult r = Call(args);
    EXPECT_EQ(r.Output, c.out);
    EXPECT_EQ(r.IsError, c.saved.empty());
    EXPECT_EQ(vendara_test::readFile(base_ + "/nb.ipynb"), c.saved.empty() ? c.file : c.saved);
  }
}

// Calls that fail before any cell is touched: no usable path, a path that leaves the base folder,
// a missing file, and a file that isn't JSON.
TEST_F(NotebookTool, PathErrors) {
  fs::create_directories(root_.path() / "outside");
  // A valid notebook is put there on purpose, so that the refusal can't be due to a missing or
  // broken file.
  Put(root_.path() / "outside" / "nb.ipynb", kThree);
  Put(base_ + "/text.ipynb", "not json");
  struct Case {
    base::Json args;
    std::string out;  // the start of the result's text
  };
  const std::vector<Case> cases = {
      {base::Json::object(), "notebook_edit: path is required"},
      {{{"path", ""}}, "notebook_edit: path is required"},
      {{{"path", 5}}, "notebook_edit: path is required"},
      {{{"path", "../outside/nb.ipynb"}, {"cell_index", 0}}, "notebook_edit: ../outside/nb.ipynb resolves outside baseDir " + base_},
      {{{"path", "missing.ipynb"}, {"cell_index", 0}}, "notebook_edit: "},
      {{{"path", "text.ipynb"}, {"cell_index", 0}}, "notebook_edit: text.ipynb is not a notebook: invalid json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    ToolResult r = Call(c.args);
    EXPECT_TRUE(r.IsError);
    // Just the start is compared; for the missing file that is no more than the tool's name, which
    // leaves the wording of the read error open.
    EXPECT_EQ(r.Output.rfind(c.out, 0), 0u) << r.Output;
  }
  EXPECT_EQ(vendara_test::readFile((root_.path() / "outside" / "nb.ipynb").string()), kThree);
  // A failed edit must not leave a new file behind under the missing name.
  EXPECT_FALSE(fs::exists(base_ + "/missing.ipynb"));
}

}  // namespace
}  // namespace corvantix
