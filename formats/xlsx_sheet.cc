/*
 * Edits worksheet cells in place on a pugixml tree and converts cell text to and from its escaped
 * form. The calls build on each other: normalizeSheet gives rows and cells explicit references,
 * indexRows maps row numbers to nodes, and setSheetCell uses that map to find or insert the row,
 * then the cell, then writes the value. Insertion relies on rows and cells standing in ascending
 * order. Elements are matched by local name, and new ones copy a neighbour's prefix, so prefixed
 * sheets work too.
 */
#include "formats/xlsx_sheet.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/unicase.h"
#include "formats/number_format.h"

namespace formats {

// The result is a view into `name`, so it lives only as long as that string: "x:row" gives "row".
std::string_view xmlLocalName(const char* name) {
  std::string_view n(name);
  size_t colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

pugi::xml_node xmlChild(pugi::xml_node n, std::string_view local) {
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && xmlLocalName(c.name()) == local) return c;
  }
  return {};
}

// With `like` named "x:c", "v" becomes "x:v"; without the prefix the new element would fall
// outside the sheet's namespace.
std::string xmlSameNS(pugi::xml_node like, std::string_view local) {
  std::string_view n(like.name());
  size_t colon = n.find(':');
  return colon == std::string_view::npos ? std::string(local) : fmt::format("{}:{}", n.substr(0, colon), local);
}

namespace {

bool hexEscapeAt(std::string_view s, size_t i) {
  // The length test comes first, so the fixed offsets up to i + 6 stay inside `s`.
  return i + 7 <= s.size() && s[i] == '_' && s[i + 1] == 'x' && s[i + 6] == '_' &&
         std::all_of(s.begin() + i + 2, s.begin() + i + 6, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

}  // namespace

std::string encodeCellText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    uint32_t cp = base::DecodeRune(s, i, &len);
    bool control = (cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') || cp == 0xFFFE || cp == 0xFFFF;
    if (control) {
      out += fmt::format("_x{:04X}_", cp);
    } else if (cp == '_' && hexEscapeAt(s, i)) {
      out += "_x005F_";
    } else {
      base::AppendRune(out, cp);
    }
    i += len;
  }
  return out;
}

base::Result<std::string> cellNumberText(const CellValue& v) {
  if (const auto* d = std::get_if<double>(&v)) {
    if (!std::isfinite(*d)) return base::Error::Format("cannot write {} into a number cell", *d);
    return fmt::format("{}", *d);
  }
  // Integers skip the conversion to double, which would lose digits above 2^53.
  if (const auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  return std::string();
}

namespace {

int cellCol(pugi::xml_node c) {
  int col = 0, row = 0;
  SplitCellName(c.attribute("r").value(), &col, &row);
  return col;
}

// Row `r` of sheetData, made in row order when it is missing; `idx` is the
// sheet's row index and learns the new row.
pugi::xml_node rowNode(pugi::xml_node sd, RowIndex& idx, int r) {
  // The first row numbered `r` or higher: either the row itself or the one to insert before. With
  // rows 3 and 7, asking for 5 inserts before 7. This holds only while the index matches the tree.
  auto it = idx.lower_bound(r);
  if (it != idx.end() && it->first == r) return it->second;
  pugi::xml_node nr = it != idx.end() ? sd.insert_child_before(xmlSameNS(sd, "row").c_str(), it->second)
                                      : sd.append_child(xmlSameNS(sd, "row").c_str());
  nr.append_attribute("r") = r;
  idx.emplace_hint(it, r, nr);
  return nr;
}

// Scans the row from the left and stops at the first cell at or past `col`, so cells must be in
// column order and carry references.
pugi::xml_node cellNode(pugi::xml_node row, int col, int r) {
  for (pugi::xml_node c = row.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element || xmlLocalName(c.name()) != "c") continue;
    int n = cellCol(c);
    if (n == col) return c;
    if (n > col) {
      pugi::xml_node nc = row.insert_child_before(xmlSameNS(row, "c").c_str(), c);
      nc.append_attribute("r") = CellName(col, r).c_str();
      return nc;
    }
  }
  // After the last cell, but before any extension list of the row.
  pugi::xml_node ext = xmlChild(row, "extLst");
  pugi::xml_node nc = ext ? row.insert_child_before(xmlSameNS(row, "c").c_str(), ext)
                          : row.append_child(xmlSameNS(row, "c").c_str());
  nc.append_attribute("r") = CellName(col, r).c_str();
  // A row that lists its column span must cover the new cell.
  if (pugi::xml_attribute spans = row.attribute("spans")) {
    int lo = 0, hi = 0;
    // A span of "2:5" with a new cell in column 7 becomes "2:7"; a span that does not parse is
    // left alone.
    if (std::sscanf(spans.value(), "%d:%d", &lo, &hi) == 2 && (col < lo || col > hi)) {
      spans.set_value(fmt::format("{}:{}", std::min(lo, col), std::max(hi, col)).c_str());
    }
  }
  return nc;
}

base::Error setValue(pugi::xml_node c, const CellValue& v) {
  // Converted before anything is removed, so a NaN or infinity returns an error with the cell's
  // old content still in place.
  auto number = cellNumberText(v);
  if (!number.ok()) return number.error();
  for (pugi::xml_node k = c.first_child(); k;) {
    // Taken before the removal, since a removed node can no longer be stepped from.
    pugi::xml_node next = k.next_sibling();
    std::string_view n = xmlLocalName(k.name());
    if (n == "f" || n == "v" || n == "is") c.remove_child(k);
    k = next;
  }
  // A leftover type would change the meaning of the new value: with t="s" a number would be read
  // as a shared string index.
  c.remove_attribute("t");
  if (const auto* s = std::get_if<std::string>(&v)) {
    c.append_attribute("t") = "inlineStr";
    // Put first because children kept above, such as an extension list, must follow the value.
    pugi::xml_node is = c.prepend_child(xmlSameNS(c, "is").c_str());
    pugi::xml_node t = is.append_child(xmlSameNS(c, "t").c_str());
    std::string text = encodeCellText(*s);
    // Without xml:space, readers may drop blanks at either end of the text.
    if (!text.empty() && (std::isspace(static_cast<unsigned char>(text.front())) ||
                          std::isspace(static_cast<unsigned char>(text.back())))) {
      t.append_attribute("xml:space") = "preserve";
    }
    t.text().set(text.c_str());
  } else {
    pugi::xml_node vn = c.prepend_child(xmlSameNS(c, "v").c_str());
    vn.text().set(number->c_str());
  }
  return {};
}

// Shifts a range reference such as "A3:C5" for the removal of `row`; false
// when the range lay wholly in that row and goes away.
bool shiftRange(std::string& ref, int row) {
  std::string_view s = ref;
  size_t colon = s.find(':');
  // A single cell serves as both ends, so "A3" disappears when row 3 is removed.
  std::string a(s.substr(0, colon)), b(colon == std::string_view::npos ? s : s.substr(colon + 1));
  int c1, r1, c2, r2;
  // A reference that cannot be read is kept unchanged.
  if (!SplitCellName(a, &c1, &r1) || !SplitCellName(b, &c2, &r2)) return true;
  if (r1 == row && r2 == row) return false;
  if (r1 > row) --r1;
  // The end moves up even when its own row is removed, while the start stays: "A3:C5" becomes
  // "A3:C4" when row 3 or row 5 goes, and "A2:C4" when row 2 goes.
  if (r2 >= row) --r2;
  ref = colon == std::string_view::npos ? CellName(c1, r1) : CellName(c1, r1) + ":" + CellName(c2, r2);
  return true;
}

}  // namespace

// Decodes in a single pass and never rescans its output, so an underscore produced from "_x005F_"
// cannot begin another escape.
std::string decodeCellEscapes(std::string_view s) {
  if (s.find("_x") == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (hexEscapeAt(s, i)) {
      uint32_t cp = static_cast<uint32_t>(std::strtoul(std::string(s.substr(i + 2, 4)).c_str(), nullptr, 16));
      base::AppendRune(out, cp);
      i += 7;
      continue;
    }
    out += s[i++];
  }
  return out;
}

void normalizeSheet(pugi::xml_node sd) {
  int rowNum = 0;
  for (pugi::xml_node row = xmlChild(sd, "row"); row; row = row.next_sibling()) {
    if (row.type() != pugi::node_element || xmlLocalName(row.name()) != "row") continue;
    // A row without a number follows the one before it: after row 4 it becomes 5, and the first
    // becomes 1.
    rowNum = row.attribute("r").as_int(rowNum + 1);
    if (!row.attribute("r")) row.append_attribute("r") = rowNum;
    int colNum = 0;
    for (pugi::xml_node c = row.first_child(); c; c = c.next_sibling()) {
      if (c.type() != pugi::node_element || xmlLocalName(c.name()) != "c") continue;
      int col = colNum + 1, rr = rowNum;
      if (pugi::xml_attribute ref = c.attribute("r"); ref && SplitCellName(ref.value(), &col, &rr)) {
        // Later cells without a reference count on from here: one after C2 becomes D2.
        colNum = col;
        continue;
      }
      colNum = col;
      if (pugi::xml_attribute ref = c.attribute("r")) ref.set_value(CellName(col, rowNum).c_str());
      else c.prepend_attribute("r") = CellName(col, rowNum).c_str();
    }
  }
}

RowIndex indexRows(pugi::xml_node sd) {
  RowIndex idx;
  for (pugi::xml_node row = sd.first_child(); row; row = row.next_sibling()) {
    if (row.type() != pugi::node_element || xmlLocalName(row.name()) != "row") continue;
    // Rows lacking a number would all read as 0 and collapse into one entry, hence the need for
    // normalizeSheet first.
    idx.emplace(row.attribute("r").as_int(), row);
  }
  return idx;
}

base::Error setSheetCell(pugi::xml_node sd, RowIndex& idx, int col, int row, const CellValue& v) {
  return setValue(cellNode(rowNode(sd, idx, row), col, row), v);
}

// Rows below are renumbered even if `row` itself has no element. A RowIndex built earlier is not
// updated and no longer matches the tree, so build it again before the next setSheetCell.
void removeSheetRow(pugi::xml_node root, pugi::xml_node sd, int row) {
  for (pugi::xml_node r = sd.first_child(); r;) {
    pugi::xml_node next = r.next_sibling();
    if (r.type() == pugi::node_element && xmlLocalName(r.name()) == "row") {
      int n = r.attribute("r").as_int();
      if (n == row) {
        sd.remove_child(r);
      } else if (n > row) {
        r.attribute("r") = n - 1;
        xmlEachChild(r, "c", [&](pugi::xml_node c) {
          int col = 0, rr = 0;
          // The column comes from the old reference and the row from the enclosing element: C8 in
          // row 8 becomes C7.
          if (SplitCellName(c.attribute("r").value(), &col, &rr)) c.attribute("r").set_value(CellName(col, n - 1).c_str());
        });
      }
    }
    r = next;
  }
  if (pugi::xml_node merges = xmlChild(root, "mergeCells")) {
    for (pugi::xml_node m = merges.first_child(); m;) {
      pugi::xml_node next = m.next_sibling();
      if (m.type() == pugi::node_element && xmlLocalName(m.name()) == "mergeCell") {
        std::string ref = m.attribute("ref").value();
        if (shiftRange(ref, row)) m.attribute("ref").set_value(ref.c_str());
        else merges.remove_child(m);
      }
      m = next;
    }
    int count = 0;
    xmlEachChild(merges, "mergeCell", [&](pugi::xml_node) { ++count; });
    // An empty mergeCells element is not valid in a worksheet, so it goes with its last range.
    if (count == 0) root.remove_child(merges);
    else if (pugi::xml_attribute a = merges.attribute("count")) a = count;
  }
}

// Does nothing when the sheet has no dimension element. Cells count by their reference alone, so
// an empty but styled cell widens the range.
void updateDimension(pugi::xml_node root, pugi::xml_node sd) {
  pugi::xml_node dim = xmlChild(root, "dimension");
  if (!dim || !sd) return;
  int minC = 0, minR = 0, maxC = 0, maxR = 0;
  xmlEachChild(sd, "row", [&](pugi::xml_node row) {
    xmlEachChild(row, "c", [&](pugi::xml_node c) {
      int col = 0, r = 0;
      if (!SplitCellName(c.attribute("r").value(), &col, &r)) return;
      // Columns and rows start at 1, so 0 marks a bound not set yet.
      if (minC == 0 || col < minC) minC = col;
      if (minR == 0 || r < minR) minR = r;
      maxC = std::max(maxC, col);
      maxR = std::max(maxR, r);
    });
  });
  // Cells B2 and D7 give "B2:D7", B2 alone gives "B2", and a sheet without cells gives "A1".
  std::string ref = minC == 0 ? "A1"
                    : (minC == maxC && minR == maxR) ? CellName(minC, minR)
                                                     : CellName(minC, minR) + ":" + CellName(maxC, maxR);
  if (pugi::xml_attribute a = dim.attribute("ref")) a.set_value(ref.c_str());
  else dim.append_attribute("ref") = ref.c_str();
}

}  // namespace formats
