#include "formats/xlsx.h"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cctype>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "base/strings.h"
#include "base/unicase.h"
#include "formats/number_format.h"

namespace formats {

namespace {

constexpr const char* kMainNS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr const char* kRelNS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr const char* kPkgRelNS = "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr const char* kWorksheetType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet";
constexpr const char* kWorksheetContentType =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml";
constexpr int kMaxRows = 1048576;
constexpr int kMaxCols = 16384;

// Parse options that keep a lone blank text (<t> </t>) and the declaration,
// so a changed part is written back as close to its original as possible.
constexpr unsigned kParseOptions = pugi::parse_default | pugi::parse_declaration | pugi::parse_ws_pcdata_single;

std::string_view localName(const char* name) {
  std::string_view n(name);
  size_t colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// True for an XML name of ASCII letters, digits, "_", "-" and "." that
// starts with a letter or "_": a prefix that can start an attribute name
// we write (the reader takes looser names than it can read back).
bool plainName(std::string_view n) {
  if (n.empty() || !(std::isalpha(static_cast<unsigned char>(n[0])) || n[0] == '_')) return false;
  return std::all_of(n.begin(), n.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
  });
}

std::string_view prefixOf(const char* name) {
  std::string_view n(name);
  size_t colon = n.find(':');
  return colon == std::string_view::npos ? std::string_view() : n.substr(0, colon);
}

// First child element with that local name (namespace prefixes ignored).
pugi::xml_node child(pugi::xml_node n, std::string_view local) {
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && localName(c.name()) == local) return c;
  }
  return {};
}

template <typename F>
void eachChild(pugi::xml_node n, std::string_view local, F&& f) {
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && localName(c.name()) == local) f(c);
  }
}

// The relationship id attribute of a <sheet> (r:id under any prefix).
pugi::xml_attribute relIdAttr(pugi::xml_node n) {
  for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
    std::string_view name(a.name());
    if (name.size() > 3 && name.substr(name.size() - 3) == ":id") return a;
  }
  return {};
}

// The element name `local` with the same prefix as `like`.
std::string sameNS(pugi::xml_node like, std::string_view local) {
  std::string_view p = prefixOf(like.name());
  return p.empty() ? std::string(local) : fmt::format("{}:{}", p, local);
}

std::string dirOf(std::string_view part) {
  size_t slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash + 1));
}

std::string relsOf(std::string_view part) {
  size_t slash = part.rfind('/');
  std::string dir = slash == std::string_view::npos ? "" : std::string(part.substr(0, slash + 1));
  std::string base(slash == std::string_view::npos ? part : part.substr(slash + 1));
  return dir + "_rels/" + base + ".rels";
}

// Resolves a relationship target against the folder of its source part.
std::string resolveTarget(std::string_view dir, std::string_view target) {
  std::string joined = !target.empty() && target[0] == '/' ? std::string(target.substr(1))
                                                            : std::string(dir) + std::string(target);
  std::vector<std::string> out;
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

bool validSheetName(std::string_view name) {
  size_t runes = base::RuneCount(name);
  if (runes == 0 || runes > 31) return false;
  if (name.find_first_of("[]:*?/\\") != std::string_view::npos) return false;
  return name.front() != '\'' && name.back() != '\'';
}

// Decodes the _xHHHH_ escapes spreadsheet writers use for control
// characters; "_x005F_" stands for a literal underscore.
std::string decodeEscapes(std::string_view s) {
  if (s.find("_x") == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (i + 7 <= s.size() && s[i] == '_' && s[i + 1] == 'x' && s[i + 6] == '_' &&
        std::all_of(s.begin() + i + 2, s.begin() + i + 6, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
      uint32_t cp = static_cast<uint32_t>(std::strtoul(std::string(s.substr(i + 2, 4)).c_str(), nullptr, 16));
      base::AppendRune(out, cp);
      i += 7;
      continue;
    }
    out += s[i++];
  }
  return out;
}

// Text fit for an XML part: invalid UTF-8 becomes U+FFFD, characters XML
// cannot hold become _xHHHH_ escapes, and a literal "_xHHHH_" is protected.
std::string encodeText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    uint32_t cp = base::DecodeRune(s, i, &len);
    bool control = (cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') || cp == 0xFFFE || cp == 0xFFFF;
    if (control) {
      out += fmt::format("_x{:04X}_", cp);
    } else if (cp == '_' && i + 7 <= s.size() && s[i + 1] == 'x' && s[i + 6] == '_' &&
               std::all_of(s.begin() + i + 2, s.begin() + i + 6,
                           [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
      out += "_x005F_";
    } else {
      base::AppendRune(out, cp);
    }
    i += len;
  }
  return out;
}

// Text of an <si> or <is>: its <t>, or the <t> of each rich-text run.
std::string richText(pugi::xml_node n) {
  std::string out;
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    std::string_view name = localName(c.name());
    if (name == "t") {
      out += c.text().get();
    } else if (name == "r") {
      eachChild(c, "t", [&](pugi::xml_node t) { out += t.text().get(); });
    }
  }
  return decodeEscapes(out);
}

// Reads one zip entry, refusing more than `cap` bytes whatever the
// directory claims.
base::Result<std::string> readEntry(zip_t* za, zip_uint64_t i, const std::string& name, uint64_t cap) {
  zip_file_t* f = zip_fopen_index(za, i, 0);
  if (f == nullptr) return base::Error::Format("{}: {}", name, zip_strerror(za));
  std::string out;
  char buf[65536];
  for (;;) {
    zip_int64_t n = zip_fread(f, buf, sizeof buf);
    if (n < 0) {
      std::string msg = zip_error_strerror(zip_file_get_error(f));
      zip_fclose(f);
      return base::Error::Format("{}: {}", name, msg);
    }
    if (n == 0) break;
    if (out.size() + static_cast<uint64_t>(n) > cap) {
      zip_fclose(f);
      return base::Error::Format("{}: part is larger than {} bytes", name, cap);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  zip_fclose(f);
  return out;
}

}  // namespace

std::string CellName(int col, int row) {
  std::string letters;
  for (int c = col; c > 0; c = (c - 1) / 26) letters.insert(letters.begin(), static_cast<char>('A' + (c - 1) % 26));
  return letters + std::to_string(row);
}

bool SplitCellName(std::string_view name, int* col, int* row) {
  size_t i = 0;
  int64_t c = 0, r = 0;
  while (i < name.size() && std::isalpha(static_cast<unsigned char>(name[i]))) {
    c = c * 26 + (std::toupper(static_cast<unsigned char>(name[i])) - 'A' + 1);
    if (c > kMaxCols) return false;
    ++i;
  }
  if (i == 0 || i == name.size()) return false;
  for (; i < name.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
    r = r * 10 + (name[i] - '0');
    if (r > kMaxRows) return false;
  }
  if (r < 1) return false;
  *col = static_cast<int>(c);
  *row = static_cast<int>(r);
  return true;
}

// ---- the package ----

struct Workbook::Part {
  std::string name;    // entry name in the zip
  std::string data;    // original uncompressed bytes
  time_t mtime = 0;    // entry's modification time
  bool dir = false;    // a folder entry
};

struct Workbook::SheetRef {
  std::string name;  // sheet name as shown on its tab
  std::string part;  // its worksheet part, empty when the link is broken
  pugi::xml_node node;  // its <sheet> element in the workbook part
};

struct Workbook::Impl {
  base::Env* env = nullptr;   // file access for Save
  std::string path;           // where Save writes
  std::vector<Part> parts;    // in package order
  std::map<std::string, size_t> index;  // part name -> position
  std::map<std::string, std::unique_ptr<pugi::xml_document>> docs;  // parsed parts
  std::set<std::string> dirty;         // parts to serialise on save
  std::string workbookPart;            // e.g. "xl/workbook.xml"
  std::vector<SheetRef> sheets;        // workbook order
  std::string sharedPart, stylesPart;  // empty when the package has none
  bool cachesLoaded = false;           // shared strings and styles read
  std::vector<std::string> shared;     // shared string texts
  std::vector<std::string> xfFormats;  // cell style index -> number format code
  bool date1904 = false;               // serial dates count from 1904-01-01
  std::set<std::string> normalized;    // sheet parts whose rows and cells all carry references
  // Row elements of a sheet part by row number, built on the first write
  // into it so each write finds its row without a scan; a removal drops it.
  std::map<std::string, std::map<int, pugi::xml_node>> rowIndex;

  bool has(const std::string& name) const { return index.count(name) > 0; }

  base::Result<pugi::xml_document*> doc(const std::string& name) {
    if (auto it = docs.find(name); it != docs.end()) return it->second.get();
    auto it = index.find(name);
    if (it == index.end()) return base::Error::Format("missing part {}", name);
    auto d = std::make_unique<pugi::xml_document>();
    const std::string& data = parts[it->second].data;
    pugi::xml_parse_result r = d->load_buffer(data.data(), data.size(), kParseOptions, pugi::encoding_auto);
    if (!r) return base::Error::Format("{}: XML error at offset {}: {}", name, r.offset, r.description());
    if (!d->document_element()) return base::Error::Format("{}: XML error: no root element", name);
    auto* p = d.get();
    docs[name] = std::move(d);
    return p;
  }

  void addPart(std::string name, std::string data) {
    index[name] = parts.size();
    Part p;
    p.name = std::move(name);
    p.data = std::move(data);
    p.mtime = std::time(nullptr);
    parts.push_back(std::move(p));
  }

  // Relationships of a part: id -> (type, resolved target).
  base::Result<std::map<std::string, std::pair<std::string, std::string>>> rels(const std::string& part) {
    std::map<std::string, std::pair<std::string, std::string>> out;
    std::string name = relsOf(part);
    auto d = doc(name);
    if (!d.ok()) return d.error();
    std::string dir = dirOf(part);
    eachChild((*d)->document_element(), "Relationship", [&](pugi::xml_node r) {
      if (std::string_view(r.attribute("TargetMode").value()) == "External") return;
      out[r.attribute("Id").value()] = {r.attribute("Type").value(), resolveTarget(dir, r.attribute("Target").value())};
    });
    return out;
  }

  base::Error init() {
    workbookPart.clear();
    if (has("_rels/.rels")) {
      auto r = rels("");
      if (!r.ok()) return r.error();
      for (auto& [id, tt] : *r) {
        if (tt.first.size() >= 15 && tt.first.substr(tt.first.size() - 15) == "/officeDocument") workbookPart = tt.second;
      }
    }
    if (workbookPart.empty()) workbookPart = "xl/workbook.xml";
    auto wb = doc(workbookPart);
    if (!wb.ok()) return wb.error();
    pugi::xml_node root = (*wb)->document_element();
    if (localName(root.name()) != "workbook") return base::Error::Format("{}: not a workbook part", workbookPart);
    std::string_view d1904 = child(root, "workbookPr").attribute("date1904").value();
    date1904 = d1904 == "1" || d1904 == "true";
    auto r = rels(workbookPart);
    if (!r.ok()) return r.error();
    for (auto& [id, tt] : *r) {
      if (tt.first.size() >= 14 && tt.first.substr(tt.first.size() - 14) == "/sharedStrings") sharedPart = tt.second;
      if (tt.first.size() >= 7 && tt.first.substr(tt.first.size() - 7) == "/styles") stylesPart = tt.second;
    }
    sheets.clear();
    eachChild(child(root, "sheets"), "sheet", [&](pugi::xml_node s) {
      SheetRef ref;
      ref.name = s.attribute("name").value();
      ref.node = s;
      if (auto it = r->find(relIdAttr(s).value()); it != r->end() && has(it->second.second)) ref.part = it->second.second;
      sheets.push_back(std::move(ref));
    });
    return {};
  }

  base::Error loadCaches() {
    if (cachesLoaded) return {};
    shared.clear();
    xfFormats.clear();
    if (!sharedPart.empty() && has(sharedPart)) {
      auto d = doc(sharedPart);
      if (!d.ok()) return d.error();
      eachChild((*d)->document_element(), "si", [&](pugi::xml_node si) { shared.push_back(richText(si)); });
    }
    if (!stylesPart.empty() && has(stylesPart)) {
      auto d = doc(stylesPart);
      if (!d.ok()) return d.error();
      pugi::xml_node root = (*d)->document_element();
      std::map<int, std::string> custom;
      eachChild(child(root, "numFmts"), "numFmt", [&](pugi::xml_node f) {
        custom[f.attribute("numFmtId").as_int()] = f.attribute("formatCode").value();
      });
      eachChild(child(root, "cellXfs"), "xf", [&](pugi::xml_node xf) {
        int id = xf.attribute("numFmtId").as_int();
        auto it = custom.find(id);
        xfFormats.push_back(it != custom.end() ? it->second : BuiltinNumberFormat(id));
      });
    }
    cachesLoaded = true;
    return {};
  }

  base::Result<SheetRef*> sheet(std::string_view name) {
    for (auto it = sheets.rbegin(); it != sheets.rend(); ++it) {
      if (it->name == name) {
        if (it->part.empty()) return base::Error::Format("sheet {}: its part is missing", name);
        return &*it;
      }
    }
    return base::Error::Format("no sheet {}", name);
  }

  base::Result<pugi::xml_node> sheetData(std::string_view name, bool create) {
    auto s = sheet(name);
    if (!s.ok()) return s.error();
    auto d = doc((*s)->part);
    if (!d.ok()) return d.error();
    pugi::xml_node root = (*d)->document_element();
    pugi::xml_node sd = child(root, "sheetData");
    if (!sd && create) {
      // Keep the schema's element order: sheetData follows these.
      pugi::xml_node after;
      for (const char* n : {"sheetPr", "dimension", "sheetViews", "sheetFormatPr", "cols"}) {
        if (pugi::xml_node c = child(root, n)) after = c;
      }
      sd = after ? root.insert_child_after(sameNS(root, "sheetData").c_str(), after)
                 : root.prepend_child(sameNS(root, "sheetData").c_str());
    }
    return sd;
  }

  std::string cellText(pugi::xml_node c, std::string_view ref) const;
};

namespace {

const std::string kGeneral = "General";

// A whole number of at most 15 digits without a leading zero, sign or
// blank other than one leading minus: General shows it unchanged.
bool plainInteger(std::string_view s) {
  if (s == "0") return true;
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  if (s.empty() || s.size() > 15 || s[0] == '0') return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string Workbook::Impl::cellText(pugi::xml_node c, std::string_view) const {
  std::string_view t = c.attribute("t").value();
  pugi::xml_node v = child(c, "v");
  if (t == "inlineStr") {
    if (pugi::xml_node is = child(c, "is")) return richText(is);
    return decodeEscapes(v.text().get());
  }
  if (t == "s") {
    char* end = nullptr;
    const char* txt = v.text().get();
    long i = std::strtol(txt, &end, 10);
    if (end == txt || i < 0 || static_cast<size_t>(i) >= shared.size()) return std::string();
    return shared[static_cast<size_t>(i)];
  }
  if (t == "str" || t == "e" || t == "d") return decodeEscapes(v.text().get());
  if (t == "b") return std::string_view(v.text().get()) == "1" ? "TRUE" : "FALSE";
  std::string raw(base::TrimSpace(v.text().get()));
  if (raw.empty()) return std::string();
  size_t style = c.attribute("s").as_uint();
  const std::string& code = style < xfFormats.size() ? xfFormats[style] : kGeneral;
  // Most cells of a typical sheet are whole numbers under General, which
  // show as they are stored: skip the float round trip for them.
  if (code == kGeneral && plainInteger(raw)) return raw;
  char* end = nullptr;
  double num = std::strtod(raw.c_str(), &end);
  if (end != raw.c_str() + raw.size()) return raw;
  return FormatNumber(num, code, date1904);
}

Workbook::Workbook(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Workbook::~Workbook() = default;

base::Result<std::unique_ptr<Workbook>> Workbook::Open(const std::string& path, base::Env* env,
                                                       const WorkbookLimits& limits) {
  auto st = env->Stat(path);
  if (!st.ok()) return st.error();
  if (!st->exists) return base::Error::WithCause(fmt::format("open {}: no such file or directory", path), base::NotExist());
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
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* src = zip_source_buffer_create(data.data(), data.size(), 0, &ze);
  if (src == nullptr) {
    std::string msg = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return base::Error::Format("not an xlsx file: {}", msg);
  }
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &ze);
  if (za == nullptr) {
    std::string msg = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    zip_source_free(src);
    return base::Error::Format("not an xlsx file: {}", msg);
  }
  zip_error_fini(&ze);
  auto impl = std::make_unique<Impl>();
  impl->env = base::Env::Default();
  base::Error err;
  zip_int64_t n = zip_get_num_entries(za, 0);
  if (n < 0 || static_cast<uint64_t>(n) > limits.max_entries) {
    err = base::Error::Format("not an xlsx file: more than {} parts", limits.max_entries);
  }
  uint64_t total = 0;
  for (zip_int64_t i = 0; !err && i < n; ++i) {
    zip_stat_t zs;
    zip_stat_init(&zs);
    if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &zs) != 0) {
      err = base::Error::Format("not an xlsx file: {}", zip_strerror(za));
      break;
    }
    Workbook::Part p;
    p.name = zs.name != nullptr ? zs.name : "";
    p.mtime = (zs.valid & ZIP_STAT_MTIME) ? zs.mtime : 0;
    if (!p.name.empty() && p.name.back() == '/') {
      p.dir = true;
    } else {
      if ((zs.valid & ZIP_STAT_SIZE) && zs.size > limits.max_entry_bytes) {
        err = base::Error::Format("{}: part is larger than {} bytes", p.name, limits.max_entry_bytes);
        break;
      }
      auto body = readEntry(za, static_cast<zip_uint64_t>(i), p.name, limits.max_entry_bytes);
      if (!body.ok()) {
        err = body.error();
        break;
      }
      total += body->size();
      if (total > limits.max_total_bytes) {
        err = base::Error::Format("not an xlsx file: parts are larger than {} bytes together", limits.max_total_bytes);
        break;
      }
      p.data = std::move(body).value();
    }
    if (impl->index.count(p.name)) continue;  // a repeated name: the first one counts
    impl->index[p.name] = impl->parts.size();
    impl->parts.push_back(std::move(p));
  }
  zip_discard(za);  // also frees the source
  if (err) return err;
  if (auto e = impl->init()) return e;
  return std::unique_ptr<Workbook>(new Workbook(std::move(impl)));
}

std::unique_ptr<Workbook> Workbook::New(base::Env* env) {
  auto impl = std::make_unique<Impl>();
  impl->env = env;
  const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
  impl->addPart("[Content_Types].xml",
                decl + "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
                       "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
                       "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
                       "<Override PartName=\"/xl/workbook.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
                       "<Override PartName=\"/xl/styles.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>"
                       "<Override PartName=\"/xl/worksheets/sheet1.xml\" ContentType=\"" +
                           std::string(kWorksheetContentType) + "\"/></Types>");
  impl->addPart("_rels/.rels",
                decl + "<Relationships xmlns=\"" + kPkgRelNS +
                    "\"><Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                    "relationships/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>");
  impl->addPart("xl/workbook.xml", decl + "<workbook xmlns=\"" + kMainNS + "\" xmlns:r=\"" + kRelNS +
                                       "\"><bookViews><workbookView/></bookViews><sheets>"
                                       "<sheet name=\"Sheet1\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>");
  impl->addPart("xl/_rels/workbook.xml.rels",
                decl + "<Relationships xmlns=\"" + kPkgRelNS + "\"><Relationship Id=\"rId1\" Type=\"" +
                    kWorksheetType +
                    "\" Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId2\" "
                    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" "
                    "Target=\"styles.xml\"/></Relationships>");
  impl->addPart("xl/styles.xml",
                decl + "<styleSheet xmlns=\"" + kMainNS +
                    "\"><fonts count=\"1\"><font><sz val=\"11\"/><name val=\"Calibri\"/></font></fonts>"
                    "<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill><fill><patternFill "
                    "patternType=\"gray125\"/></fill></fills><borders count=\"1\"><border><left/><right/><top/>"
                    "<bottom/><diagonal/></border></borders><cellStyleXfs count=\"1\"><xf numFmtId=\"0\" "
                    "fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs><cellXfs count=\"1\"><xf "
                    "numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/></cellXfs><cellStyles "
                    "count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles></styleSheet>");
  impl->addPart("xl/worksheets/sheet1.xml", decl + "<worksheet xmlns=\"" + kMainNS + "\" xmlns:r=\"" + kRelNS +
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
  if (auto err = impl_->loadCaches()) return err;
  auto sd = impl_->sheetData(name, false);
  if (!sd.ok()) return sd.error();
  std::vector<std::vector<std::string>> rows;
  int rowNum = 0;
  size_t used = 0;  // rows up to the last one with a non-empty cell
  for (pugi::xml_node row = sd->first_child(); row; row = row.next_sibling()) {
    if (row.type() != pugi::node_element || localName(row.name()) != "row") continue;
    int r = row.attribute("r").as_int(rowNum + 1);
    if (r <= rowNum || r > kMaxRows) {
      return base::Error::Format("sheet {}: row number {} out of order", name, row.attribute("r").value());
    }
    rowNum = r;
    std::vector<std::string> cells;
    int colNum = 0;
    for (pugi::xml_node c = row.first_child(); c; c = c.next_sibling()) {
      if (c.type() != pugi::node_element || localName(c.name()) != "c") continue;
      int col = colNum + 1, rr = r;
      if (pugi::xml_attribute ref = c.attribute("r")) {
        if (!SplitCellName(ref.value(), &col, &rr) || rr != r) {
          return base::Error::Format("sheet {}: bad cell reference {} in row {}", name, base::Quote(ref.value()), r);
        }
      }
      if (col <= colNum) return base::Error::Format("sheet {}: cell {} out of order", name, CellName(col, r));
      colNum = col;
      std::string text = impl_->cellText(c, "");
      if (text.empty()) continue;
      cells.resize(static_cast<size_t>(col));
      cells[static_cast<size_t>(col - 1)] = std::move(text);
    }
    if (!cells.empty()) {
      rows.resize(static_cast<size_t>(r));
      rows[static_cast<size_t>(r - 1)] = std::move(cells);
      used = static_cast<size_t>(r);
    }
  }
  rows.resize(used);
  return rows;
}

namespace {

// Gives every row and cell of sheetData an explicit reference, so inserting
// or shifting elements never changes what the others mean.
void normalize(pugi::xml_node sd) {
  int rowNum = 0;
  for (pugi::xml_node row = child(sd, "row"); row; row = row.next_sibling()) {
    if (row.type() != pugi::node_element || localName(row.name()) != "row") continue;
    rowNum = row.attribute("r").as_int(rowNum + 1);
    if (!row.attribute("r")) row.append_attribute("r") = rowNum;
    int colNum = 0;
    for (pugi::xml_node c = row.first_child(); c; c = c.next_sibling()) {
      if (c.type() != pugi::node_element || localName(c.name()) != "c") continue;
      int col = colNum + 1, rr = rowNum;
      if (pugi::xml_attribute ref = c.attribute("r"); ref && SplitCellName(ref.value(), &col, &rr)) {
        colNum = col;
        continue;
      }
      colNum = col;
      if (pugi::xml_attribute ref = c.attribute("r")) ref.set_value(CellName(col, rowNum).c_str());
      else c.prepend_attribute("r") = CellName(col, rowNum).c_str();
    }
  }
}

// The row elements of a normalised sheetData by number (the first of a
// repeated number).
std::map<int, pugi::xml_node> indexRows(pugi::xml_node sd) {
  std::map<int, pugi::xml_node> idx;
  for (pugi::xml_node row = sd.first_child(); row; row = row.next_sibling()) {
    if (row.type() != pugi::node_element || localName(row.name()) != "row") continue;
    idx.emplace(row.attribute("r").as_int(), row);
  }
  return idx;
}

// Row `r` of sheetData, made in row order when it is missing; `idx` is the
// sheet's row index and learns the new row.
pugi::xml_node rowNode(pugi::xml_node sd, std::map<int, pugi::xml_node>& idx, int r) {
  auto it = idx.lower_bound(r);
  if (it != idx.end() && it->first == r) return it->second;
  pugi::xml_node nr = it != idx.end() ? sd.insert_child_before(sameNS(sd, "row").c_str(), it->second)
                                      : sd.append_child(sameNS(sd, "row").c_str());
  nr.append_attribute("r") = r;
  idx.emplace_hint(it, r, nr);
  return nr;
}

int cellCol(pugi::xml_node c) {
  int col = 0, row = 0;
  SplitCellName(c.attribute("r").value(), &col, &row);
  return col;
}

pugi::xml_node cellNode(pugi::xml_node row, int col, int r) {
  for (pugi::xml_node c = row.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element || localName(c.name()) != "c") continue;
    int n = cellCol(c);
    if (n == col) return c;
    if (n > col) {
      pugi::xml_node nc = row.insert_child_before(sameNS(row, "c").c_str(), c);
      nc.append_attribute("r") = CellName(col, r).c_str();
      return nc;
    }
  }
  // After the last cell, but before any extension list of the row.
  pugi::xml_node ext = child(row, "extLst");
  pugi::xml_node nc = ext ? row.insert_child_before(sameNS(row, "c").c_str(), ext) : row.append_child(sameNS(row, "c").c_str());
  nc.append_attribute("r") = CellName(col, r).c_str();
  // A row that lists its column span must cover the new cell.
  if (pugi::xml_attribute spans = row.attribute("spans")) {
    int lo = 0, hi = 0;
    if (std::sscanf(spans.value(), "%d:%d", &lo, &hi) == 2 && (col < lo || col > hi)) {
      spans.set_value(fmt::format("{}:{}", std::min(lo, col), std::max(hi, col)).c_str());
    }
  }
  return nc;
}

base::Error setValue(pugi::xml_node c, const CellValue& v) {
  std::string number;
  if (const auto* d = std::get_if<double>(&v)) {
    if (!std::isfinite(*d)) return base::Error::Format("cannot write {} into a number cell", *d);
    number = fmt::format("{}", *d);
  } else if (const auto* i = std::get_if<int64_t>(&v)) {
    number = std::to_string(*i);
  }
  for (pugi::xml_node k = c.first_child(); k;) {
    pugi::xml_node next = k.next_sibling();
    std::string_view n = localName(k.name());
    if (n == "f" || n == "v" || n == "is") c.remove_child(k);
    k = next;
  }
  c.remove_attribute("t");
  if (const auto* s = std::get_if<std::string>(&v)) {
    c.append_attribute("t") = "inlineStr";
    pugi::xml_node is = c.prepend_child(sameNS(c, "is").c_str());
    pugi::xml_node t = is.append_child(sameNS(c, "t").c_str());
    std::string text = encodeText(*s);
    if (!text.empty() && (std::isspace(static_cast<unsigned char>(text.front())) ||
                          std::isspace(static_cast<unsigned char>(text.back())))) {
      t.append_attribute("xml:space") = "preserve";
    }
    t.text().set(text.c_str());
  } else {
    pugi::xml_node vn = c.prepend_child(sameNS(c, "v").c_str());
    vn.text().set(number.c_str());
  }
  return {};
}

// Shifts a range reference such as "A3:C5" for the removal of `row`; false
// when the range lay wholly in that row and goes away.
bool shiftRange(std::string& ref, int row) {
  std::string_view s = ref;
  size_t colon = s.find(':');
  std::string a(s.substr(0, colon)), b(colon == std::string_view::npos ? s : s.substr(colon + 1));
  int c1, r1, c2, r2;
  if (!SplitCellName(a, &c1, &r1) || !SplitCellName(b, &c2, &r2)) return true;
  if (r1 == row && r2 == row) return false;
  if (r1 > row) --r1;
  if (r2 >= row) --r2;
  ref = colon == std::string_view::npos ? CellName(c1, r1) : CellName(c1, r1) + ":" + CellName(c2, r2);
  return true;
}

void updateDimension(pugi::xml_node root, pugi::xml_node sd) {
  pugi::xml_node dim = child(root, "dimension");
  if (!dim || !sd) return;
  int minC = 0, minR = 0, maxC = 0, maxR = 0;
  eachChild(sd, "row", [&](pugi::xml_node row) {
    eachChild(row, "c", [&](pugi::xml_node c) {
      int col = 0, r = 0;
      if (!SplitCellName(c.attribute("r").value(), &col, &r)) return;
      if (minC == 0 || col < minC) minC = col;
      if (minR == 0 || r < minR) minR = r;
      maxC = std::max(maxC, col);
      maxR = std::max(maxR, r);
    });
  });
  std::string ref = minC == 0 ? "A1"
                    : (minC == maxC && minR == maxR) ? CellName(minC, minR)
                                                     : CellName(minC, minR) + ":" + CellName(maxC, maxR);
  if (pugi::xml_attribute a = dim.attribute("ref")) a.set_value(ref.c_str());
  else dim.append_attribute("ref") = ref.c_str();
}

}  // namespace

base::Error Workbook::SetCell(std::string_view sheet, std::string_view cell, const CellValue& v) {
  int col = 0, row = 0;
  if (!SplitCellName(cell, &col, &row)) return base::Error::Format("bad cell name {}", base::Quote(cell));
  auto sd = impl_->sheetData(sheet, true);
  if (!sd.ok()) return sd.error();
  const std::string& part = (*impl_->sheet(sheet))->part;
  if (impl_->normalized.insert(part).second) normalize(*sd);
  auto idx = impl_->rowIndex.find(part);
  if (idx == impl_->rowIndex.end()) idx = impl_->rowIndex.emplace(part, indexRows(*sd)).first;
  pugi::xml_node c = cellNode(rowNode(*sd, idx->second, row), col, row);
  if (auto err = setValue(c, v)) return err;
  impl_->dirty.insert(part);
  return {};
}

base::Error Workbook::SetRow(std::string_view sheet, std::string_view start, const std::vector<CellValue>& values) {
  int col = 0, row = 0;
  if (!SplitCellName(start, &col, &row)) return base::Error::Format("bad cell name {}", base::Quote(start));
  if (col - 1 + static_cast<int64_t>(values.size()) > kMaxCols) return base::Error::New("row is wider than a sheet");
  for (size_t i = 0; i < values.size(); ++i) {
    if (auto err = SetCell(sheet, CellName(col + static_cast<int>(i), row), values[i])) return err;
  }
  return {};
}

base::Error Workbook::RemoveRow(std::string_view sheet, int row) {
  if (row < 1 || row > kMaxRows) return base::Error::Format("bad row number {}", row);
  auto sd = impl_->sheetData(sheet, false);
  if (!sd.ok()) return sd.error();
  auto s = impl_->sheet(sheet);
  impl_->dirty.insert((*s)->part);
  if (!*sd) return {};
  if (impl_->normalized.insert((*s)->part).second) normalize(*sd);
  impl_->rowIndex.erase((*s)->part);  // row numbers change below
  for (pugi::xml_node r = sd->first_child(); r;) {
    pugi::xml_node next = r.next_sibling();
    if (r.type() == pugi::node_element && localName(r.name()) == "row") {
      int n = r.attribute("r").as_int();
      if (n == row) {
        sd->remove_child(r);
      } else if (n > row) {
        r.attribute("r") = n - 1;
        eachChild(r, "c", [&](pugi::xml_node c) {
          int col = 0, rr = 0;
          if (SplitCellName(c.attribute("r").value(), &col, &rr)) c.attribute("r").set_value(CellName(col, n - 1).c_str());
        });
      }
    }
    r = next;
  }
  auto d = impl_->doc((*s)->part);
  pugi::xml_node root = (*d)->document_element();
  if (pugi::xml_node merges = child(root, "mergeCells")) {
    for (pugi::xml_node m = merges.first_child(); m;) {
      pugi::xml_node next = m.next_sibling();
      if (m.type() == pugi::node_element && localName(m.name()) == "mergeCell") {
        std::string ref = m.attribute("ref").value();
        if (shiftRange(ref, row)) m.attribute("ref").set_value(ref.c_str());
        else merges.remove_child(m);
      }
      m = next;
    }
    int count = 0;
    eachChild(merges, "mergeCell", [&](pugi::xml_node) { ++count; });
    if (count == 0) root.remove_child(merges);
    else if (pugi::xml_attribute a = merges.attribute("count")) a = count;
  }
  return {};
}

base::Error Workbook::AddSheet(std::string_view name) {
  if (!validSheetName(name)) return base::Error::Format("bad sheet name {}", base::Quote(name));
  for (const auto& s : impl_->sheets) {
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
  while (impl_->has(dir + fmt::format("worksheets/sheet{}.xml", n)) ||
         targets.count(dir + fmt::format("worksheets/sheet{}.xml", n))) {
    ++n;
  }
  std::string part = dir + fmt::format("worksheets/sheet{}.xml", n);
  std::set<std::string> ids;
  pugi::xml_node relRoot = (*rd)->document_element();
  eachChild(relRoot, "Relationship", [&](pugi::xml_node r) { ids.insert(r.attribute("Id").value()); });
  for (const SheetRef& s : impl_->sheets) ids.insert(relIdAttr(s.node).value());
  int k = 1;
  while (ids.count(fmt::format("rId{}", k))) ++k;
  std::string rid = fmt::format("rId{}", k);

  pugi::xml_node root = (*wb)->document_element();
  pugi::xml_node sheetsNode = child(root, "sheets");
  if (!sheetsNode) return base::Error::Format("{}: no sheets list", impl_->workbookPart);
  int maxId = 0;
  eachChild(sheetsNode, "sheet", [&](pugi::xml_node s) { maxId = std::max(maxId, s.attribute("sheetId").as_int()); });

  impl_->addPart(part, fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                                   "<worksheet xmlns=\"{}\" xmlns:r=\"{}\"><dimension ref=\"A1\"/><sheetData/></worksheet>",
                                   kMainNS, kRelNS));
  pugi::xml_node rel = relRoot.append_child(sameNS(relRoot, "Relationship").c_str());
  rel.append_attribute("Id") = rid.c_str();
  rel.append_attribute("Type") = kWorksheetType;
  rel.append_attribute("Target") = fmt::format("worksheets/sheet{}.xml", n).c_str();

  pugi::xml_node ctRoot = (*ct)->document_element();
  pugi::xml_node ov = ctRoot.append_child(sameNS(ctRoot, "Override").c_str());
  ov.append_attribute("PartName") = ("/" + part).c_str();
  ov.append_attribute("ContentType") = kWorksheetContentType;

  // The r: prefix as the workbook part binds it; else bind it on the element.
  std::string prefix;
  for (pugi::xml_attribute a = root.first_attribute(); a; a = a.next_attribute()) {
    std::string_view an(a.name());
    if (an.substr(0, 6) == "xmlns:" && std::string_view(a.value()) == kRelNS && plainName(an.substr(6))) {
      prefix = std::string(an.substr(6));
    }
  }
  pugi::xml_node sn = sheetsNode.append_child(sameNS(sheetsNode, "sheet").c_str());
  sn.append_attribute("name") = std::string(name).c_str();
  sn.append_attribute("sheetId") = maxId + 1;
  if (prefix.empty()) {
    prefix = "r";
    sn.append_attribute("xmlns:r") = kRelNS;
  }
  sn.append_attribute((prefix + ":id").c_str()) = rid.c_str();

  impl_->dirty.insert(impl_->workbookPart);
  impl_->dirty.insert(relsName);
  impl_->dirty.insert("[Content_Types].xml");
  SheetRef ref;
  ref.name = std::string(name);
  ref.part = part;
  ref.node = sn;
  impl_->sheets.push_back(std::move(ref));
  return {};
}

base::Error Workbook::RenameSheet(std::string_view from, std::string_view to) {
  auto s = impl_->sheet(from);
  if (!s.ok()) return s.error();
  if (!validSheetName(to)) return base::Error::Format("bad sheet name {}", base::Quote(to));
  for (const auto& o : impl_->sheets) {
    if (&o != *s && base::EqualFoldUnicode(o.name, to)) return base::Error::Format("a sheet named {} exists", base::Quote(o.name));
  }
  (*s)->node.attribute("name").set_value(std::string(to).c_str());
  (*s)->name = std::string(to);
  impl_->dirty.insert(impl_->workbookPart);
  return {};
}

base::Result<std::string> Workbook::Bytes() {
  std::map<std::string, std::string> fresh;
  return pack(&fresh);
}

base::Result<std::string> Workbook::pack(std::map<std::string, std::string>* freshOut) {
  // Serialise the changed parts first; the rest go out as they came in.
  std::map<std::string, std::string>& fresh = *freshOut;
  for (const auto& name : impl_->dirty) {
    auto d = impl_->doc(name);
    if (!d.ok()) return d.error();
    for (const auto& s : impl_->sheets) {
      if (s.part == name) updateDimension((*d)->document_element(), child((*d)->document_element(), "sheetData"));
    }
    std::ostringstream os;
    (*d)->save(os, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
    fresh[name] = os.str();
  }

  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &ze);
  if (out == nullptr) {
    std::string msg = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return base::Error::Format("save: {}", msg);
  }
  zip_source_keep(out);
  zip_t* za = zip_open_from_source(out, ZIP_TRUNCATE, &ze);
  if (za == nullptr) {
    std::string msg = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    zip_source_free(out);
    return base::Error::Format("save: {}", msg);
  }
  zip_error_fini(&ze);
  auto fail = [&](std::string what) -> base::Error {
    base::Error e = base::Error::Format("save: {}: {}", what, zip_strerror(za));
    zip_discard(za);
    zip_source_free(out);
    return e;
  };
  for (const auto& p : impl_->parts) {
    if (p.dir) {
      if (zip_dir_add(za, p.name.c_str(), ZIP_FL_ENC_UTF_8) < 0) return fail(p.name);
      continue;
    }
    auto it = fresh.find(p.name);
    const std::string& data = it != fresh.end() ? it->second : p.data;
    zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
    if (src == nullptr) return fail(p.name);
    zip_int64_t idx = zip_file_add(za, p.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      zip_source_free(src);
      return fail(p.name);
    }
    if (it == fresh.end() && p.mtime != 0) zip_file_set_mtime(za, static_cast<zip_uint64_t>(idx), p.mtime, 0);
    // The fastest deflate level: callers may save after every small change,
    // and the sheet it rewrites is the largest part; the file grows only a
    // little.
    if (zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 1) != 0) return fail(p.name);
  }
  if (zip_close(za) != 0) return fail("close");

  std::string bytes;
  if (zip_source_open(out) != 0) {
    zip_source_free(out);
    return base::Error::New("save: cannot read the new package");
  }
  char buf[65536];
  for (;;) {
    zip_int64_t n = zip_source_read(out, buf, sizeof buf);
    if (n < 0) {
      zip_source_close(out);
      zip_source_free(out);
      return base::Error::New("save: cannot read the new package");
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  zip_source_close(out);
  zip_source_free(out);
  return bytes;
}

base::Error Workbook::Save() {
  if (impl_->path.empty()) return base::Error::New("save: the workbook has no file yet");
  return SaveAs(impl_->path);
}

base::Error Workbook::SaveAs(const std::string& path) {
  std::map<std::string, std::string> fresh;
  auto bytes = pack(&fresh);
  if (!bytes.ok()) return bytes.error();
  int mode = 0644;
  if (auto st = impl_->env->Stat(path); st.ok() && st->exists && st->is_regular) mode = static_cast<int>(st->mode & 0777);
  if (auto err = impl_->env->WriteFile(path, *bytes, mode)) return err;
  impl_->path = path;
  // What was written is now the original of every part.
  for (auto& [name, data] : fresh) impl_->parts[impl_->index[name]].data = std::move(data);
  impl_->dirty.clear();
  return {};
}

}  // namespace formats
