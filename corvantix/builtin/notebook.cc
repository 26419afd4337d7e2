// The notebook_edit tool and the notebook's rewrite layout.
#include "corvantix/builtin/notebook.h"

#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "base/strings.h"
#include "corvantix/builtin/diff.h"
#include "corvantix/builtin/files.h"

namespace corvantix::inline builtin {

namespace {

// The integer, unsigned and float kinds all fall to the default, so error messages name them alike
// as "number".
const char* TypeName(const base::Json& v) {
  switch (v.type()) {
    case base::Json::value_t::null: return "null";
    case base::Json::value_t::boolean: return "boolean";
    case base::Json::value_t::string: return "string";
    case base::Json::value_t::array: return "array";
    case base::Json::value_t::object: return "object";
    default: return "number";
  }
}

// Every number as the double it reads as, the way the notebook is edited.
void Doubles(base::Json& v) {
  if (v.is_number()) {
    v = v.get<double>();
  } else if (v.is_array() || v.is_object()) {
    // Iterating an object visits its member values, so keys stay as they are; the recursion goes
    // as deep as the document nests.
    for (auto& e : v) Doubles(e);
  }
}

// Drops the fraction towards zero, so 2.9 gives 2 and -0.5 gives 0. NaN and huge values are
// handled first because casting a double that int64_t cannot hold is undefined behavior.
int64_t Truncated(double v) {
  // A little below 2^63 (about 9.22e18), so whatever passes both comparisons fits the cast.
  constexpr double kLimit = 9.0e18;
  if (std::isnan(v)) return 0;
  if (v >= kLimit) return INT64_MAX;
  if (v <= -kLimit) return INT64_MIN;
  return static_cast<int64_t>(v);
}

// Starts from an explicit empty array, so an empty text is stored as [] and not as null.
base::Json SourceJson(std::string_view text) {
  base::Json src = base::Json::array();
  for (std::string& piece : NotebookSource(text)) src.push_back(std::move(piece));
  return src;
}

// Works on the document in memory and writes only after the position, the mode and the target cell
// have been accepted, so each of those refusals leaves the file as it was.
ToolResult Edit(const BuiltinEnv& env, const base::Json& args) {
  auto [path, ok] = ArgString(args, "path");
  if (!ok || path.empty()) return BErr("notebook_edit: path is required");
  auto resolved = env.ResolvePath(path);
  if (!resolved.ok()) return BErr("notebook_edit: " + resolved.error().message());
  auto bytes = ReadPlainFile(env, *resolved);
  if (!bytes.ok()) return BErr("notebook_edit: " + bytes.error().message());
  auto decoded = DecodeNotebook(*bytes);
  if (!decoded.ok()) return BErr(fmt::format("notebook_edit: {} is not a notebook: {}", path, decoded.error().message()));
  base::Json& doc = *decoded;
  base::Json cells = base::Json::array();
  // The list is moved out of the document and put back before the rewrite. A missing or non-array
  // "cells" counts as no cells, which leaves an insert without a position as the only edit that
  // can succeed.
  if (auto it = doc.find("cells"); it != doc.end() && it->is_array()) cells = std::move(*it);
  std::string mode = ArgString(args, "edit_mode").first;
  if (mode.empty()) mode = "replace";

  const int64_t count = static_cast<int64_t>(cells.size());
  // -1 stands for "no cell given": an insert goes to pos + 1, which is then 0, the top of the
  // notebook.
  int64_t pos = -1;
  // A non-empty cell_id takes precedence over cell_index, and an id that matches nothing is an
  // error, without falling back to the index.
  if (auto [id, has] = ArgString(args, "cell_id"); has && !id.empty()) {
    pos = -2;
    for (int64_t k = 0; k < count; ++k) {
      const base::Json& c = cells[static_cast<size_t>(k)];
      if (c.is_object()) {
        auto f = c.find("id");
        if (f != c.end() && f->is_string() && f->get_ref<const std::string&>() == id) {
          pos = k;
          // When ids are duplicated, the first cell wins.
          break;
        }
      }
    }
    if (pos == -2) return BErr("notebook_edit: no cell with id " + base::Quote(id));
  } else if (auto [n, isNum] = argNumber(args, "cell_index"); isNum) {
    pos = Truncated(n);
    if (pos < 0 || pos >= count) {
      return BErr(fmt::format("notebook_edit: cell_index {} out of range (0-{})", pos, count - 1));
    }
  } else if (mode != "insert") {
    // Turning away the other modes here guarantees that delete and replace index the list with a
    // pos from 0 to count - 1.
    return BErr("notebook_edit: cell_id or cell_index is required");
  }

  std::string newSource = ArgString(args, "new_source").first;
  std::string cellType = ArgString(args, "cell_type").first;
  std::string out;
  if (mode == "delete") {
    cells.erase(static_cast<size_t>(pos));
    out = fmt::format("Deleted cell {} from {}", pos, path);
  } else if (mode == "insert") {
    if (cellType.empty()) cellType = "code";
    base::Json cell{{"cell_type", cellType}, {"metadata", base::Json::object()}, {"source", SourceJson(newSource)}};
    // The notebook format requires both members on code cells and does not allow them on markdown
    // cells.
    if (cellType == "code") {
      cell["outputs"] = base::Json::array();
      cell["execution_count"] = nullptr;
    }
    // pos is at most count - 1, so the insertion point is at most the end: with 3 cells, pos 2
    // appends at index 3.
    cells.insert(cells.begin() + (pos + 1), std::move(cell));
    out = fmt::format("Inserted {} cell at {} in {}", cellType, pos + 1, path);
  } else if (mode == "replace") {
    base::Json& cell = cells[static_cast<size_t>(pos)];
    if (!cell.is_object()) {
      return BErr(fmt::format("notebook_edit: cell {} is a JSON {}, not a cell object", pos, TypeName(cell)));
    }
    // Only this member is overwritten; others, such as the id and metadata, survive the replace.
    cell["source"] = SourceJson(newSource);
    if (!cellType.empty()) cell["cell_type"] = cellType;
    // The type is read after any change to it, so turning markdown into code adds empty outputs,
    // and turning code into markdown drops the old ones.
    auto t = cell.find("cell_type");
    if (t != cell.end() && t->is_string() && t->get_ref<const std::string&>() == "code") {
      cell["outputs"] = base::Json::array();
      cell["execution_count"] = nullptr;
    } else {
      cell.erase("outputs");
      cell.erase("execution_count");
    }
    out = fmt::format("Replaced cell {} in {}", pos, path);
  } else {
    return BErr("notebook_edit: unknown edit_mode " + base::Quote(mode));
  }

  // Counted before the move below, which leaves cells without its contents.
  const size_t after = cells.size();
  doc["cells"] = std::move(cells);
  std::string text = NotebookText(doc);
  if (base::Error e = WritePlainFile(env, *resolved, text)) return BErr("notebook_edit: " + e.message());
  base::Json meta{{"cells", after}};
  // The old side is the raw bytes as read, so the diff also shows what the rewrite layout changed
  // outside the edited cell. Both strings are moved, so this must follow the write.
  AddDiffMeta(meta, {FileChange{DiffPath(env.baseDir, path, *resolved), "modified", std::move(*bytes), std::move(text)}});
  return BOk(std::move(out), std::move(meta));
}

}  // namespace

std::vector<std::string> NotebookSource(std::string_view text) {
  std::vector<std::string> out;
  size_t from = 0;
  while (from < text.size()) {
    size_t k = text.find('\n', from);
    // The cut falls just past the newline: "a\n\nb" gives "a\n", "\n" and "b". After a final
    // newline, from equals the size and the loop ends without an empty piece.
    size_t end = k == std::string_view::npos ? text.size() : k + 1;
    out.emplace_back(text.substr(from, end - from));
    from = end;
  }
  return out;
}

base::Result<base::Json> DecodeNotebook(std::string_view bytes) {
  // Invalid UTF-8 reads as U+FFFD, one per bad byte, instead of refusing
  // the whole notebook. The number -0 is read as the double it names (the
  // JSON reader would take it for the integer 0), so a rewrite keeps it.
  std::string clean;
  clean.reserve(bytes.size());
  bool inString = false;
  for (size_t i = 0; i < bytes.size();) {
    const char c = bytes[i];
    if (inString && c == '\\' && i + 1 < bytes.size() && static_cast<unsigned char>(bytes[i + 1]) < 0x80) {
      clean.append(bytes.substr(i, 2));
      i += 2;
      continue;
    }
    if (c == '"') inString = !inString;
    // The byte after "-0" decides: "-0," becomes "-0.0,", while "-0.5" stays as it is, and so does
    // "-01", which the parser then sees unaltered.
    if (!inString && c == '-' && bytes.substr(i, 2) == "-0" &&
        (i + 2 == bytes.size() || std::string_view(".eE0123456789").find(bytes[i + 2]) == std::string_view::npos)) {
      clean += "-0.0";
      i += 2;
      continue;
    }
    size_t n = 0;
    uint32_t cp = base::DecodeRune(bytes, i, &n);
    // A U+FFFD truly present in the text takes three bytes, so a length of 1 tells a bad byte from
    // it.
    if (cp == 0xFFFD && n == 1 && static_cast<unsigned char>(bytes[i]) >= 0x80) {
      clean += "\xEF\xBF\xBD";
    } else {
      clean.append(bytes.substr(i, n));
    }
    i += n;
  }
  auto doc = base::Parse(clean);
  if (!doc.ok()) return doc.error();
  if (!doc->is_object()) return base::Error::New(fmt::format("want a JSON object, got {}", TypeName(*doc)));
  Doubles(*doc);
  return std::move(*doc);
}

std::string NotebookText(const base::Json& doc) {
  // The layout notebook tools write: one-space indent, "\b" and "\f" short.
  std::string out = base::Marshal(doc, {.escape_html = true, .indent = 1, .short_bf = true});
  out += '\n';
  return out;
}

Tool NotebookEditTool(std::shared_ptr<const BuiltinEnv> env) {
  base::Json props{
      {"path", Prop("string", "Path to the .ipynb file")},
      {"cell_id", Prop("string", "The cell's id (or use cell_index)")},
      {"cell_index", Prop("number", "0-based cell position (used when cell_id is absent)")},
      {"new_source", Prop("string", "The new cell source (replace/insert)")},
      {"cell_type", Prop("string", "Cell type for insert (default code) or to change on replace")},
      {"edit_mode", Prop("string", "Default replace. insert adds the new cell AFTER the given cell, or first when none is given")},
  };
  props["cell_type"]["enum"] = {"code", "markdown"};
  props["edit_mode"]["enum"] = {"replace", "insert", "delete"};
  // The schema requires only path; whether a cell must be named depends on the mode, so Edit
  // checks that. The handler holds its own shared_ptr, which keeps the settings alive as long as
  // the tool.
  return BuiltinRecord(
      "notebook_edit",
      "Edit a Jupyter notebook (.ipynb) cell: replace its source, insert a new cell after it, or delete it. "
      "Replacing a code cell clears its outputs.",
      ObjectSchema(std::move(props), {"path"}),
      [env](const base::Json& args, const ToolContext*) { return Edit(*env, args); });
}

}  // namespace corvantix::builtin
