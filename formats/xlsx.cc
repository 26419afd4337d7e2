/*
 * Opens, reads, edits and writes xlsx workbooks held as a package of parts. Opening follows the
 * relationships to the workbook part and lists its sheets; XML parts are parsed into trees on
 * first use and kept. Single-cell writes and row removal change a sheet's tree and mark the part
 * dirty, while Rows and EditRows work on the sheet's bytes. The two ways meet in source(), which
 * serialises a dirty tree first, and in dropTree(), which discards a tree once the package holds
 * newer bytes. Saving puts the dirty trees into the package and writes it out.
 */
#include "formats/xlsx.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "base/strings.h"
#include "base/unicase.h"
#include "formats/number_format.h"
#include "formats/xlsx_package.h"
#include "formats/xlsx_sheet.h"
#include "formats/xlsx_stream.h"

namespace formats {

namespace {

constexpr const char* kMainNS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr const char* kRelNS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr const char* kPkgRelNS = "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr const char* kWorksheetType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet";
constexpr const char* kWorksheetContentType =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml";

// Parse options that keep a lone blank text (<t> </t>) and the declaration,
// so a changed part is written back as close to its original as possible.
constexpr unsigned kParseOptions = pugi::parse_default | pugi::parse_declaration | pugi::parse_ws_pcdata_single;

// True for an XML name of ASCII letters, digits, "_", "-" and "." that
// starts with a letter or "_": a prefix that can start an attribute name
// we write (the reader takes looser names than it can read back).
bool plainName(std::string_view n) {
  if (n.empty() || !(std::isalpha(static_cast<unsigned char>(n[0])) || n[0] == '_')) return false;
  return std::all_of(n.begin(), n.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
  });
}

// The relationship id attribute of a <sheet> (r:id under any prefix).
pugi::xml_attribute relIdAttr(pugi::xml_node n) {
  // The colon keeps a plain "sheetId" from matching, and the length test asks for a prefix before
  // it. Without a match the empty attribute returned reads as "".
  for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
    std::string_view name(a.name());
    if (name.size() > 3 && name.substr(name.size() - 3) == ":id") return a;
  }
  return {};
}

// Keeps the trailing slash so a relative name can be appended directly: "xl/workbook.xml" gives
// "xl/", and a part at the root gives "".
std::string dirOf(std::string_view part) {
  size_t slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash + 1));
}

// "xl/workbook.xml" gives "xl/_rels/workbook.xml.rels". The empty part name stands for the package
// itself and gives "_rels/.rels", which init() relies on.
std::string relsOf(std::string_view part) {
  size_t slash = part.rfind('/');
  std::string dir = slash == std::string_view::npos ? "" : std::string(part.substr(0, slash + 1));
  std::string base(slash == std::string_view::npos ? part : part.substr(slash + 1));
  return dir + "_rels/" + base + ".rels";
}

// Resolves a relationship target against the folder of its source part.
std::string resolveTarget(std::string_view dir, std::string_view target) {
  // A target with a leading slash counts from the package root and ignores the source folder.
  std::string joined = !target.empty() && target[0] == '/' ? std::string(target.substr(1))
                                                            : std::string(dir) + std::string(target);
  std::vector<std::string> out;
  // Part names in the package have no dot segments, so they are worked out here: "xl/worksheets/"
  // with "../media/a.xml" gives "xl/media/a.xml". A ".." above the root is dropped.
  for (auto& seg : base::Split(joined, "/")) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(seg);
  }
  return base::Join(out, "/");
}

// Excel's rules for a tab name: 1 to 31 characters, counted as runes and not bytes, none of the
// listed signs, and no apostrophe at either end. The empty name returns early, so front() and
// back() have a character to read.
bool validSheetName(std::string_view name) {
  size_t runes = base::RuneCount(name);
  if (runes == 0 || runes > 31) return false;
  if (name.find_first_of("[]:*?/\\") != std::string_view::npos) return false;
  return name.front() != '\'' && name.back() != '\'';
}

}  // namespace

// Column letters are base 26 without a zero digit, hence the c - 1 at each step. Column 28 gives
// "B" from 27 % 26 = 1, then "A" from 27 / 26 = 1, so "AB". Columns and rows count from 1.
std::string CellName(int col, int row) {
  std::string letters;
  for (int c = col; c > 0; c = (c - 1) / 26) letters.insert(letters.begin(), static_cast<char>('A' + (c - 1) % 26));
  return letters + std::to_string(row);
}

// The reverse of CellName, taking either letter case: "AB12" gives column 1 x 26 + 2 = 28 and row
// 12. The outputs are written only on success, so a caller's values survive a bad name.
bool SplitCellName(std::string_view name, int* col, int* row) {
  size_t i = 0;
  int64_t c = 0, r = 0;
  while (i < name.size() && std::isalpha(static_cast<unsigned char>(name[i]))) {
    c = c * 26 + (std::toupper(static_cast<unsigned char>(name[i])) - 'A' + 1);
    // Testing inside the loop, here and for the row below, stops a long name before the number can
    // overflow.
    if (c > kMaxSheetCols) return false;
    ++i;
  }
  // Letters alone or digits alone do not name a cell.
  if (i == 0 || i == name.size()) return false;
  for (; i < name.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
    r = r * 10 + (name[i] - '0');
    if (r > kMaxSheetRows) return false;
  }
  if (r < 1) return false;
  *col = static_cast<int>(c);
  *row = static_cast<int>(r);
  return true;
}

// The node points into the workbook part's tree, so that tree must stay in docs for as long as the
// sheet list is used.
struct Workbook::SheetRef {
  std::string name;     // sheet name as shown on its tab
  std::string part;     // its worksheet part, empty when the link is broken
  pugi::xml_node node;  // its <sheet> element in the workbook part
};

// The state behind a Workbook. A part may exist as bytes in pkg and as a tree in docs; when it is
// in dirty, the tree is the current one, otherwise the package is.
struct Workbook::Impl {
  base::Env* env = nullptr;       // file access for Save
  std::string path;               // where Save writes
  std::unique_ptr<Package> pkg;   // the parts
  std::map<std::string, std::unique_ptr<pugi::xml_document>> docs;  // parsed parts
  std::set<std::string> dirty;         // parts to serialise on save
  std::string workbookPart;            // e.g. "xl/workbook.xml"
  std::vector<SheetRef> sheets;        // workbook order
  std::string sharedPart, stylesPart;  // empty when the package has none
  bool cachesLoaded = false;           // shared strings and styles read
  CellContext cells;                   // what cell texts depend on
  std::set<std::string> normalized;    // sheet parts whose rows and cells all carry references
  // Row elements of a sheet part by row number, built on the first write
  // into it so each write finds its row without a scan; a removal drops it.
  std::map<std::string, RowIndex> rowIndex;

  bool has(const std::string& name) const { return pkg->Has(name); }

  // Parses a part on first use and returns the same tree afterwards. The pointer stays good while
  // other parts are loaded, until dropTree erases this one. A failed parse is not stored, so the
  // next call tries again.
  base::Result<pugi::xml_document*> doc(const std::string& name) {
    if (auto it = docs.find(name); it != docs.end()) return it->second.get();
    auto data = pkg->Data(name);
    if (!data.ok()) return data.error();
    auto d = std::make_unique<pugi::xml_document>();
    pugi::xml_parse_result r = d->load_buffer((*data)->data(), (*data)->size(), kParseOptions, pugi::encoding_auto);
    if (!r) return base::Error::Format("{}: XML error at offset {}: {}", name, r.offset, r.description());
    if (!d->document_element()) return base::Error::Format("{}: XML error: no root element", name);
    auto* p = d.get();
    docs[name] = std::move(d);
    return p;
  }
  // Relationships of a part: id -> (type, resolved target).
  base::Result<std::map<std::string, std::pair<std::string, std::string>>> rels(const std::string& part) {
    std::map<std::string, std::pair<std::string, std::string>> out;
    std::string name = relsOf(part);
    auto d = doc(name);
    if (!d.ok()) return d.error();
    std::string dir = dirOf(part);
    xmlEachChild((*d)->document_element(), "Relationship", [&](pugi::xml_node r) {
      // External targets are not parts of the package, so resolving them as part names would make
      // no sense.
      if (std::string_view(r.attribute("TargetMode").value()) == "External") return;
      out[r.attribute("Id").value()] = {r.attribute("Type").value(), resolveTarget(dir, r.attribute("Target").value())};
    });
    return out;
  }

  // Finds the workbook part, then its shared strings, styles and sheets. Relationship types are
  // compared by their ending, because the transitional and strict forms of the standard use
  // different prefixes before the same last word.
  base::Error init() {
    workbookPart.clear();
    if (has("_rels/.rels")) {
      auto r = rels("");
      if (!r.ok()) return r.error();
      for (auto& [id, tt] : *r) {
        if (tt.first.size() >= 15 && tt.first.substr(tt.first.size() - 15) == "/officeDocument") workbookPart = tt.second;
      }
    }
    // The usual place, used when the package relationships are absent or name no workbook.
    if (workbookPart.empty()) workbookPart = "xl/workbook.xml";
    auto wb = doc(workbookPart);
    if (!wb.ok()) return wb.error();
    pugi::xml_node root = (*wb)->document_element();
    if (xmlLocalName(root.name()) != "workbook") return base::Error::Format("{}: not a workbook part", workbookPart);
    std::string_view d1904 = xmlChild(root, "workbookPr").attribute("date1904").value();
    cells.date1904 = d1904 == "1" || d1904 == "true";
    auto r = rels(workbookPart);
    if (!r.ok()) return r.error();
    for (auto& [id, tt] : *r) {
      if (tt.first.size() >= 14 && tt.first.substr(tt.first.size() - 14) == "/sharedStrings") sharedPart = tt.second;
      if (tt.first.size() >= 7 && tt.first.substr(tt.first.size() - 7) == "/styles") stylesPart = tt.second;
    }
    sheets.clear();
    xmlEachChild(xmlChild(root, "sheets"), "sheet", [&](pugi::xml_node s) {
      SheetRef ref;
      ref.name = s.attribute("name").value();
      ref.node = s;
      // A sheet whose relationship or part is missing is still listed, with an empty part name.
      // SheetNames shows it, and sheet() reports the broken link when it is used.
      if (auto it = r->find(relIdAttr(s).value()); it != r->end() && has(it->second.second)) ref.part = it->second.second;
      sheets.push_back(std::move(ref));
    });
    return {};
  }

  // Reads what cell texts depend on, once. The flag is set only at the end, so after an error the
  // next call starts over, and the clearing drops what the failed try had gathered.
  base::Error loadCaches() {
    if (cachesLoaded) return {};
    cells.shared.clear();
    cells.xfFormats.clear();
    if (!sharedPart.empty() && has(sharedPart)) {
      // Read through a byte reader and not doc(), so no tree of the shared strings is kept.
      auto in = pkg->Reader(sharedPart);
      if (!in.ok()) return in.error();
      auto shared = readSharedStrings(sharedPart, *in);
      if (!shared.ok()) return shared.error();
      cells.shared = std::move(*shared);
    }
    if (!stylesPart.empty() && has(stylesPart)) {
      auto d = doc(stylesPart);
      if (!d.ok()) return d.error();
      pugi::xml_node root = (*d)->document_element();
      std::map<int, std::string> custom;
      // Gathered before the cell formats below, which refer to these codes by id.
      xmlEachChild(xmlChild(root, "numFmts"), "numFmt", [&](pugi::xml_node f) {
        custom[f.attribute("numFmtId").as_int()] = f.attribute("formatCode").value();
      });
      // Cells refer to a format by its position in this list, so each xf must add exactly one
      // entry, in document order. A code defined in the workbook wins over the built-in one of the
      // same id.
      xmlEachChild(xmlChild(root, "cellXfs"), "xf", [&](pugi::xml_node xf) {
        int id = xf.attribute("numFmtId").as_int();
        auto it = custom.find(id);
        cells.xfFormats.push_back(it != custom.end() ? it->second : BuiltinNumberFormat(id));
      });
    }
    cachesLoaded = true;
    return {};
  }

  // Searches from the end, so of two sheets with one name the later is found. The pointer goes
  // into the sheets vector and is no longer valid once AddSheet appends to it.
  base::Result<SheetRef*> sheet(std::string_view name) {
    for (auto it = sheets.rbegin(); it != sheets.rend(); ++it) {
      if (it->name == name) {
        if (it->part.empty()) return base::Error::Format("sheet {}: its part is missing", name);
        return &*it;
      }
    }
    return base::Error::Format("no sheet {}", name);
  }

  // Without `create`, a sheet that has no sheetData gives a successful result holding an empty
  // node, which the caller must test for.
  base::Result<pugi::xml_node> sheetData(std::string_view name, bool create) {
    auto s = sheet(name);
    if (!s.ok()) return s.error();
    auto d = doc((*s)->part);
    if (!d.ok()) return d.error();
    pugi::xml_node root = (*d)->document_element();
    pugi::xml_node sd = xmlChild(root, "sheetData");
    if (!sd && create) {
      // Keep the schema's element order: sheetData follows these.
      pugi::xml_node after;
      // The names are in schema order, so the last one found is the right neighbour: with sheetPr
      // and cols present, the new element goes after cols. With none of them it becomes the first
      // child.
      for (const char* n : {"sheetPr", "dimension", "sheetViews", "sheetFormatPr", "cols"}) {
        if (pugi::xml_node c = xmlChild(root, n)) after = c;
      }
      sd = after ? root.insert_child_after(xmlSameNS(root, "sheetData").c_str(), after)
                 : root.prepend_child(xmlSameNS(root, "sheetData").c_str());
    }
    return sd;
  }

  // Readers of a sheet part's bytes as they are now: its edited tree
  // written out (into `held`) when it has one, else the package's part.
  std::function<base::Result<ByteReader>()> source(const std::string& part, std::string* held) {
    // A tree that is loaded but not dirty has no edits to show, so the package's bytes serve and
    // nothing is serialised.
    if (dirty.count(part) && docs.count(part)) {
      *held = serialise(part);
      // The reader works on the caller's string through the pointer, so `held` must outlive the
      // returned function and its readers.
      return [held]() -> base::Result<ByteReader> { return MemoryReader(held); };
    }
    return [this, part]() { return pkg->Reader(part); };
  }

  // The edited tree of a part as bytes; a sheet's dimension set first.
  std::string serialise(const std::string& name) {
    // The part must already have a tree: operator[] would insert a null pointer for an unknown
    // name. Both callers check docs first.
    pugi::xml_document* d = docs[name].get();
    for (const auto& s : sheets) {
      if (s.part == name) updateDimension(d->document_element(), xmlChild(d->document_element(), "sheetData"));
    }
    std::ostringstream os;
    // Raw output adds no indentation, which could change the text. A declaration that was parsed
    // is a node of the tree and is written with it; the flag only stops pugixml from adding one
    // where the part had none.
    d->save(os, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
    return os.str();
  }

  // Forgets the edited tree of a part (its bytes in the package are newer).
  void dropTree(const std::string& part) {
    // These four go together: the row index points into the tree being destroyed, and a tree
    // parsed later has to be normalised again.
    docs.erase(part);
    dirty.erase(part);
    normalized.erase(part);
    rowIndex.erase(part);
  }
};

Workbook::Workbook(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Workbook::~Workbook() = default;

base::Result<std::unique_ptr<Workbook>> Workbook::Open(const std::string& path, base::Env* env,
                                                       const WorkbookLimits& limits) {
  auto st = env->Stat(path);
  if (!st.ok()) return st.error();
  if (!st->exists) return base::Error::WithCause(fmt::format("open {}: no such file or directory", path), base::NotExist());
  // The size is tested before reading, so an oversized file is refused without loading it.
  // ReadFile gets the limit too, as the file may have grown since.
  if (st->size > limits.max_file_bytes) {
    return base::Error::Format("{}: file is larger than {} bytes", base::BaseName(path), limits.max_file_bytes);
  }
  auto data = env->ReadFile(path, limits.max_file_bytes);
  if (!data.ok()) return data.error();
  auto wb = OpenBytes(std::move(data).value(), limits);
  if (!wb.ok()) return wb.error();
  (*wb)->impl_->env = env;
  (*wb)->impl_->path = path;
  return wb;
}

base::Result<std::unique_ptr<Workbook>> Workbook::OpenBytes(std::string data, const WorkbookLimits& limits) {
  if (data.size() > limits.max_file_bytes) return base::Error::Format("file is larger than {} bytes", limits.max_file_bytes);
  auto pkg = Package::Read(std::move(data), limits);
  if (!pkg.ok()) return pkg.error();
  auto impl = std::make_unique<Impl>();
  // Defaults for a workbook that came from memory. Its path stays empty, so Save refuses until
  // SaveAs has given it one; Open replaces both values afterwards.
  impl->env = base::Env::Default();
  impl->pkg = std::move(pkg).value();
  if (auto e = impl->init()) return e;
  return std::unique_ptr<Workbook>(new Workbook(std::move(impl)));
}

// Builds the smallest workbook by hand, then runs init() on it just as for an opened file, so both
// kinds start in the same state. The ids and targets in these parts must agree: the sheet's r:id
// "rId1" is looked up in the workbook's relationships.
std::unique_ptr<Workbook> Workbook::New(base::Env* env) {
  auto impl = std::make_unique<Impl>();
  impl->env = env;
  impl->pkg = Package::Empty();
  const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
  impl->pkg->Put("[Content_Types].xml",
                decl + "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
                       "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
                       "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
                       "<Override PartName=\"/xl/workbook.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
                       "<Override PartName=\"/xl/styles.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>"
                       "<Override PartName=\"/xl/worksheets/sheet1.xml\" ContentType=\"" +
                           std::string(kWorksheetContentType) + "\"/></Types>");
  impl->pkg->Put("_rels/.rels",
                decl + "<Relationships xmlns=\"" + kPkgRelNS +
                    "\"><Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                    "relationships/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>");
  impl->pkg->Put("xl/workbook.xml", decl + "<workbook xmlns=\"" + kMainNS + "\" xmlns:r=\"" + kRelNS +
                                       "\"><bookViews><workbookView/></bookViews><sheets>"
                                       "<sheet name=\"Sheet1\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>");
  impl->pkg->Put("xl/_rels/workbook.xml.rels",
                decl + "<Relationships xmlns=\"" + kPkgRelNS + "\"><Relationship Id=\"rId1\" Type=\"" +
                    kWorksheetType +
                    "\" Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId2\" "
                    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" "
                    "Target=\"styles.xml\"/></Relationships>");
  // Cell format 0 is what a cell without a style uses, so one xf must exist. The first two fills
  // are reserved by Excel for none and gray125.
  impl->pkg->Put("xl/styles.xml",
                decl + "<styleSheet xmlns=\"" + kMainNS +
                    "\"><fonts count=\"1\"><font><sz val=\"11\"/><name val=\"Calibri\"/></font></fonts>"
                    "<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill><fill><patternFill "
                    "patternType=\"gray125\"/></fill></fills><borders count=\"1\"><border><left/><right/><top/>"
                    "<bottom/><diagonal/></border></borders><cellStyleXfs count=\"1\"><xf numFmtId=\"0\" "
                    "fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs><cellXfs count=\"1\"><xf "
                    "numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/></cellXfs><cellStyles "
                    "count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles></styleSheet>");
  impl->pkg->Put("xl/worksheets/sheet1.xml", decl + "<worksheet xmlns=\"" + kMainNS + "\" xmlns:r=\"" + kRelNS +
                                                "\"><dimension ref=\"A1\"/><sheetData/></worksheet>");
  base::Error err = impl->init();
  (void)err;  // the parts above are fixed and well formed
  return std::unique_ptr<Workbook>(new Workbook(std::move(impl)));
}

std::vector<std::string> Workbook::SheetNames() const {
  std::vector<std::string> out;
  for (const auto& s : impl_->sheets) out.push_back(s.name);
  return out;
}

base::Result<std::vector<std::vector<std::string>>> Workbook::Rows(std::string_view name) {
  // Must come before the rows are read, since cells may hold indexes into the shared strings and
  // the cell formats.
  if (auto err = impl_->loadCaches()) return err;
  auto s = impl_->sheet(name);
  if (!s.ok()) return s.error();
  const std::string part = (*s)->part;
  // Backs the reader when the sheet has a dirty tree, so it is declared first and outlives it.
  std::string held;
  auto in = impl_->source(part, &held)();
  if (!in.ok()) return in.error();
  return readSheetRows(part, name, impl_->cells, *in);
}

base::Error Workbook::EditRows(std::string_view name, const RowEdit& edit) {
  if (auto err = impl_->loadCaches()) return err;
  auto s = impl_->sheet(name);
  if (!s.ok()) return s.error();
  const std::string part = (*s)->part;
  std::string held;
  auto out = editSheetRows(part, name, impl_->cells, impl_->source(part, &held), edit);
  if (!out.ok()) return out.error();
  // No new bytes means nothing to store; the package and any edited tree stay as they were.
  if (!*out) return {};
  // The new bytes already include earlier SetCell changes, because source() fed the dirty tree
  // into the edit. That is why the tree can be dropped right after; keeping it would let the next
  // save overwrite this result with older content.
  impl_->pkg->Put(part, std::move(**out));
  impl_->dropTree(part);
  return {};
}

// Writes through the sheet's tree. The first write to a part normalises it and indexes its rows,
// and later writes reuse both, so filling a sheet does not rescan it for each cell.
base::Error Workbook::SetCell(std::string_view sheet, std::string_view cell, const CellValue& v) {
  int col = 0, row = 0;
  if (!SplitCellName(cell, &col, &row)) return base::Error::Format("bad cell name {}", base::Quote(cell));
  auto sd = impl_->sheetData(sheet, true);
  if (!sd.ok()) return sd.error();
  const std::string& part = (*impl_->sheet(sheet))->part;
  // insert() reports true only the first time, so a part is normalised once. This comes before
  // indexing, which needs the row numbers in place.
  if (impl_->normalized.insert(part).second) normalizeSheet(*sd);
  auto idx = impl_->rowIndex.find(part);
  if (idx == impl_->rowIndex.end()) idx = impl_->rowIndex.emplace(part, indexRows(*sd)).first;
  if (auto err = setSheetCell(*sd, idx->second, col, row, v)) return err;
  // Without this mark the change would stay in the tree and be missed by Rows, EditRows and Bytes.
  impl_->dirty.insert(part);
  return {};
}

base::Error Workbook::SetRow(std::string_view sheet, std::string_view start, const std::vector<CellValue>& values) {
  int col = 0, row = 0;
  if (!SplitCellName(start, &col, &row)) return base::Error::Format("bad cell name {}", base::Quote(start));
  // Tested before the first write, so a row that is too wide changes nothing. The start column
  // itself takes a value, hence col - 1: from the last column one value still fits.
  if (col - 1 + static_cast<int64_t>(values.size()) > kMaxSheetCols) return base::Error::New("row is wider than a sheet");
  for (size_t i = 0; i < values.size(); ++i) {
    // An error here leaves the cells already written in place.
    if (auto err = SetCell(sheet, CellName(col + static_cast<int>(i), row), values[i])) return err;
  }
  return {};
}

base::Error Workbook::RemoveRow(std::string_view sheet, int row) {
  if (row < 1 || row > kMaxSheetRows) return base::Error::Format("bad row number {}", row);
  auto sd = impl_->sheetData(sheet, false);
  if (!sd.ok()) return sd.error();
  auto s = impl_->sheet(sheet);
  impl_->dirty.insert((*s)->part);
  // A sheet without sheetData has no rows, so removing one succeeds.
  if (!*sd) return {};
  // Rows may leave out their number in the file, so they are given one before the removal goes by
  // number.
  if (impl_->normalized.insert((*s)->part).second) normalizeSheet(*sd);
  impl_->rowIndex.erase((*s)->part);  // row numbers change below
  // sheetData above has already parsed this part, so this returns the kept tree and cannot fail.
  auto d = impl_->doc((*s)->part);
  removeSheetRow((*d)->document_element(), *sd, row);
  return {};
}

// Adding a sheet touches four parts: the new worksheet, the workbook's sheet list, its
// relationships and the content types. The trees are loaded and the checks made before the first
// change, so an error leaves the workbook as it was.
base::Error Workbook::AddSheet(std::string_view name) {
  if (!validSheetName(name)) return base::Error::Format("bad sheet name {}", base::Quote(name));
  for (const auto& s : impl_->sheets) {
    // Excel treats names that differ only in case as the same, so "data" is refused beside "Data".
    if (base::EqualFoldUnicode(s.name, name)) return base::Error::Format("a sheet named {} exists", base::Quote(s.name));
  }
  auto wb = impl_->doc(impl_->workbookPart);
  if (!wb.ok()) return wb.error();
  std::string relsName = relsOf(impl_->workbookPart);
  auto rd = impl_->doc(relsName);
  if (!rd.ok()) return rd.error();
  auto ct = impl_->doc("[Content_Types].xml");
  if (!ct.ok()) return ct.error();

  std::string dir = dirOf(impl_->workbookPart);
  // A part name that no part has and no relationship points at, and an id
  // that no relationship has and no sheet names: a sheet whose part or
  // relationship is missing must not come to life as the new sheet.
  auto rels = impl_->rels(impl_->workbookPart);
  if (!rels.ok()) return rels.error();
  std::set<std::string> targets;
  for (const auto& [id, tt] : *rels) targets.insert(tt.second);
  int n = 1;
  // Takes the lowest free number, so gaps are filled: with sheet1 and sheet3 present, the new part
  // is sheet2.
  while (impl_->has(dir + fmt::format("worksheets/sheet{}.xml", n)) ||
         targets.count(dir + fmt::format("worksheets/sheet{}.xml", n))) {
    ++n;
  }
  std::string part = dir + fmt::format("worksheets/sheet{}.xml", n);
  std::set<std::string> ids;
  pugi::xml_node relRoot = (*rd)->document_element();
  xmlEachChild(relRoot, "Relationship", [&](pugi::xml_node r) { ids.insert(r.attribute("Id").value()); });
  // Ids named by sheets count as taken even when no relationship defines them; reusing one would
  // link a broken sheet to the new part.
  for (const SheetRef& s : impl_->sheets) ids.insert(relIdAttr(s.node).value());
  int k = 1;
  while (ids.count(fmt::format("rId{}", k))) ++k;
  std::string rid = fmt::format("rId{}", k);

  pugi::xml_node root = (*wb)->document_element();
  pugi::xml_node sheetsNode = xmlChild(root, "sheets");
  if (!sheetsNode) return base::Error::Format("{}: no sheets list", impl_->workbookPart);
  int maxId = 0;
  // Sheet ids must be unique but need not be consecutive: with 1 and 5 in use, the new sheet gets
  // 6.
  xmlEachChild(sheetsNode, "sheet", [&](pugi::xml_node s) { maxId = std::max(maxId, s.attribute("sheetId").as_int()); });

  impl_->pkg->Put(part, fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                                   "<worksheet xmlns=\"{}\" xmlns:r=\"{}\"><dimension ref=\"A1\"/><sheetData/></worksheet>",
                                   kMainNS, kRelNS));
  pugi::xml_node rel = relRoot.append_child(xmlSameNS(relRoot, "Relationship").c_str());
  rel.append_attribute("Id") = rid.c_str();
  rel.append_attribute("Type") = kWorksheetType;
  // Relative to the workbook's folder, while the content type entry below names the part from the
  // package root with a leading slash.
  rel.append_attribute("Target") = fmt::format("worksheets/sheet{}.xml", n).c_str();

  pugi::xml_node ctRoot = (*ct)->document_element();
  pugi::xml_node ov = ctRoot.append_child(xmlSameNS(ctRoot, "Override").c_str());
  ov.append_attribute("PartName") = ("/" + part).c_str();
  ov.append_attribute("ContentType") = kWorksheetContentType;

  // The r: prefix as the workbook part binds it; else bind it on the element.
  std::string prefix;
  // Looks for a prefix on the root bound to the relationships namespace. A default namespace would
  // not do, because it does not apply to attributes.
  for (pugi::xml_attribute a = root.first_attribute(); a; a = a.next_attribute()) {
    std::string_view an(a.name());
    if (an.substr(0, 6) == "xmlns:" && std::string_view(a.value()) == kRelNS && plainName(an.substr(6))) {
      prefix = std::string(an.substr(6));
    }
  }
  pugi::xml_node sn = sheetsNode.append_child(xmlSameNS(sheetsNode, "sheet").c_str());
  sn.append_attribute("name") = std::string(name).c_str();
  sn.append_attribute("sheetId") = maxId + 1;
  if (prefix.empty()) {
    prefix = "r";
    sn.append_attribute("xmlns:r") = kRelNS;
  }
  sn.append_attribute((prefix + ":id").c_str()) = rid.c_str();

  // The new worksheet is not marked, as its bytes went straight into the package; these three
  // parts were changed as trees.
  impl_->dirty.insert(impl_->workbookPart);
  impl_->dirty.insert(relsName);
  impl_->dirty.insert("[Content_Types].xml");
  SheetRef ref;
  ref.name = std::string(name);
  ref.part = part;
  ref.node = sn;
  // May move the vector's elements, so SheetRef pointers taken earlier must not be used after
  // this.
  impl_->sheets.push_back(std::move(ref));
  return {};
}

base::Error Workbook::RenameSheet(std::string_view from, std::string_view to) {
  auto s = impl_->sheet(from);
  if (!s.ok()) return s.error();
  if (!validSheetName(to)) return base::Error::Format("bad sheet name {}", base::Quote(to));
  for (const auto& o : impl_->sheets) {
    // The sheet being renamed is left out of the comparison, so changing only the case of its name
    // is allowed.
    if (&o != *s && base::EqualFoldUnicode(o.name, to)) return base::Error::Format("a sheet named {} exists", base::Quote(o.name));
  }
  (*s)->node.attribute("name").set_value(std::string(to).c_str());
  (*s)->name = std::string(to);
  impl_->dirty.insert(impl_->workbookPart);
  return {};
}

base::Result<std::string> Workbook::Bytes() {
  // The edited trees go into the package; the other parts are copied.
  for (const auto& name : impl_->dirty) {
    // The marks stay set, since producing bytes does not save them anywhere; a second call
    // serialises the same trees again.
    if (impl_->docs.count(name)) impl_->pkg->Put(name, impl_->serialise(name));
  }
  return impl_->pkg->Write();
}

base::Error Workbook::Save() {
  if (impl_->path.empty()) return base::Error::New("save: the workbook has no file yet");
  return SaveAs(impl_->path);
}

base::Error Workbook::SaveAs(const std::string& path) {
  auto bytes = Bytes();
  if (!bytes.ok()) return bytes.error();
  // Permissions for a new file; an existing regular file keeps its own permission bits.
  int mode = 0644;
  if (auto st = impl_->env->Stat(path); st.ok() && st->exists && st->is_regular) mode = static_cast<int>(st->mode & 0777);
  if (auto err = impl_->env->WriteFile(path, *bytes, mode)) return err;
  // Reached only after a successful write, so a failed save keeps the old path and the dirty
  // marks, and can be tried again.
  impl_->path = path;
  // What was written is now the original of every part. Should the written
  // bytes not read back, the package keeps its parts as they are: the same
  // content, only copied less cheaply at the next save.
  (void)impl_->pkg->Rebase(std::move(*bytes));
  // The package now holds the edits, so the trees count as clean. They stay in docs, where later
  // edits and the sheet list's nodes still use them.
  impl_->dirty.clear();
  return {};
}

}  // namespace formats
