/*
 * Collects skills from SKILL.md files under folders and from definitions given in code, then
 * offers them as a prompt listing and as a tool that returns one skill by name. LoadSkillsWith
 * drives the load: candidates come from the folders first and the definitions second, duplicates
 * go, the filter is applied, and skips and warnings are recorded along the way. Front matter is
 * read as YAML first and line by line only if that fails. Skill text is kept from load time, while
 * a file skill's folder is walked again on each tool call, so the Env must live as long as the
 * tool.
 */
#include "corvantix/skill.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include "base/log.h"
#include "base/strings.h"

namespace corvantix {

namespace {

// The skill files and their front-matter patterns, compiled once.
const RE2& frontmatterRE() {
  // The lazy first group ends the block at the first later line that begins with "---", so rulers
  // further down stay in the body. At least one line, even a blank one, must stand between the
  // markers: "---\n---\n" does not match and counts as plain text.
  static const RE2 re("(?s)^---\\r?\\n(.*?)\\r?\\n---\\r?\\n?(.*)$");
  return re;
}
const RE2& lenientLineRE() {
  // The key must start in the first column, and only the first colon splits: "description: Use
  // when: asked" gives the value "Use when: asked", which YAML itself refuses.
  static const RE2 re("^([A-Za-z0-9_][A-Za-z0-9_.-]*):[ \\t]*(.*)$");
  return re;
}

constexpr const char* kSkillFile = "SKILL.md";

// A SKILL.md bigger than this is treated as unreadable rather than loaded.
constexpr uint64_t kMaxSkillFileBytes = 8u << 20;

std::string trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Lexical clean of a POSIX path: collapses "//", drops ".", resolves "..".
std::string cleanPath(std::string_view p) {
  // An empty path means the current folder, as does one that cancels out, such as "a/..".
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string> parts;
  for (const std::string& seg : base::Split(p, "/")) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // Only a real name can be cancelled by "..". A relative path keeps its leading ones, so
      // "../../x" stays as it is, while a rooted path drops them because nothing lies above "/":
      // "/a/../../b" becomes "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  out += base::Join(parts, "/");
  return out.empty() ? "." : out;
}

// The absolute form of a path without resolving links; the path as given
// when the working folder is unknown.
std::string absPath(const std::string& p) {
  if (!p.empty() && p.front() == '/') return cleanPath(p);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return p;
  return cleanPath(std::string(buf) + "/" + p);
}

// ---- front matter ----

// Go-style type name of a decoded YAML value, for the non-scalar problem.
std::string yamlTypeName(const YAML::Node& n) {
  // Reached only for values scalarText could not turn into text, so the default case stands for a
  // null.
  switch (n.Type()) {
    case YAML::NodeType::Sequence:
      return "[]interface {}";
    case YAML::NodeType::Map:
      return "map[string]interface {}";
    default:
      return "<nil>";
  }
}

// Resolves a YAML integer to decimal text: "1_000" gives "1000", "0o17" gives "15", "-0x10" gives
// "-16". On false the caller goes on to try a float and then plain text, so *out is written only
// on success.
bool parseYamlInt(const std::string& s, std::string* out) {
  std::string t;
  for (char c : s) {
    if (c != '_') t += c;
  }
  if (t.empty()) return false;
  size_t i = 0;
  bool neg = false;
  if (t[0] == '+' || t[0] == '-') {
    neg = t[0] == '-';
    i = 1;
  }
  int base = 10;
  // A prefix counts only with at least one character after it. A bare "0x" stays in base 10, fails
  // the digit check on "x" and ends up as text.
  if (t.size() > i + 2 && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X')) {
    base = 16;
    i += 2;
  } else if (t.size() > i + 2 && t[i] == '0' && (t[i + 1] == 'o' || t[i + 1] == 'O')) {
    base = 8;
    i += 2;
  } else if (t.size() > i + 2 && t[i] == '0' && (t[i + 1] == 'b' || t[i + 1] == 'B')) {
    base = 2;
    i += 2;
  }
  if (i >= t.size()) return false;
  // Checking the digits here keeps out what strtoull would accept by itself, such as leading
  // spaces, a second sign or a repeated "0x".
  for (size_t k = i; k < t.size(); k++) {
    char c = t[k];
    bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                         : (c >= '0' && c < '0' + std::min(base, 10));
    if (!ok) return false;
  }
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(t.c_str() + i, &end, base);
  // A magnitude above 64 bits sets errno and is refused here; written in plain decimal digits it
  // then matches the float pattern instead. errno is cleared before the call because strtoull
  // leaves it alone on success.
  if (errno != 0 || *end != '\0') return false;
  *out = (neg && v != 0 ? "-" : "") + std::to_string(v);
  return true;
}

bool parseYamlFloat(const std::string& s, std::string* out) {
  // The pattern guards strtod, which would also take hex floats and words such as "infinity" or
  // "nan". Here those stay text; only the dotted YAML spellings handled below count as special
  // values.
  static const RE2 re("^[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?$");
  std::string low = base::ToLowerAscii(s);
  if (low == ".inf" || low == "+.inf") {
    *out = "+Inf";
    return true;
  }
  if (low == "-.inf") {
    *out = "-Inf";
    return true;
  }
  if (low == ".nan") {
    *out = "NaN";
    return true;
  }
  if (!RE2::FullMatch(s, re)) return false;
  *out = base::FormatFloat(std::strtod(s.c_str(), nullptr));
  return true;
}

// A YAML scalar in the plain text form of the value it resolves to; false
// for a null.
bool scalarText(const YAML::Node& n, std::string* out) {
  const std::string& v = n.Scalar();
  // yaml-cpp tags quoted and block scalars "!", so "true" or "007" in quotes keeps its exact
  // characters, while a plain 007 becomes "7".
  if (n.Tag() == "!") {  // quoted: always text
    *out = v;
    return true;
  }
  if (v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL") return false;
  if (v == "true" || v == "True" || v == "TRUE") {
    *out = "true";
    return true;
  }
  if (v == "false" || v == "False" || v == "FALSE") {
    *out = "false";
    return true;
  }
  // The integer reading goes first because the float pattern also matches whole numbers and would
  // format them as floats.
  if (parseYamlInt(v, out) || parseYamlFloat(v, out)) return true;
  *out = v;
  return true;
}

// The strict reading; returns the problem text, empty on success.
std::string strictFrontmatter(const std::string& fm, std::string* name, std::string* desc) {
  YAML::Node root;
  try {
    // yaml-cpp ends a document silently at a bad dedent and starts another;
    // a second document here means the text was not one mapping.
    std::vector<YAML::Node> docs = YAML::LoadAll(fm);
    if (docs.size() > 1) return "yaml: unexpected content after the first block";
    if (!docs.empty()) root = docs[0];
  } catch (const std::exception& e) {
    return fmt::format("yaml: {}", e.what());
  }
  // Covers an empty block and one that holds only comments.
  if (!root.IsDefined() || root.IsNull()) return "frontmatter is not a YAML mapping";
  if (!root.IsMap()) {
    return fmt::format("yaml: cannot unmarshal {} into a mapping",
                       root.IsSequence() ? "!!seq" : "!!str");
  }
  try {
    // Only these two keys are looked at; other keys may hold any valid YAML. If a key is repeated,
    // the first one wins, and an absent key gives an empty string, not a problem.
    for (const char* key : {"name", "description"}) {
      std::string* dst = std::string(key) == "name" ? name : desc;
      YAML::Node found;
      bool have = false;
      for (const auto& kv : root) {
        if (kv.first.IsScalar() && kv.first.Scalar() == key) {
          found = kv.second;
          have = true;
          break;
        }
      }
      if (!have) {
        dst->clear();
        continue;
      }
      std::string text;
      if (!found.IsScalar() || !scalarText(found, &text)) {
        // A problem with the description is reported after *name may already be filled, so the
        // caller must not rely on the outputs when a problem comes back.
        return fmt::format("frontmatter key {} is {}, want a scalar", base::Quote(key),
                           yamlTypeName(found));
      }
      *dst = trim(text);
    }
  } catch (const std::exception& e) {
    return fmt::format("yaml: {}", e.what());
  }
  return "";
}

// The line-by-line reading of front matter the YAML reader refused.
void lenientFrontmatter(const std::string& fm, std::string* name, std::string* desc) {
  bool haveName = false, haveDesc = false;
  for (std::string line : base::Split(fm, "\n")) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Indented lines belong to a nested or continued value, so a "name:" inside another mapping is
    // not taken for the skill's own.
    if (line.empty() || line[0] == ' ' || line[0] == '\t' || line[0] == '#') continue;
    std::string key, value;
    if (!RE2::FullMatch(line, lenientLineRE(), &key, &value)) continue;
    value = trim(value);
    bool* have = nullptr;
    std::string* dst = nullptr;
    if (key == "name") {
      have = &haveName;
      dst = name;
    } else if (key == "description") {
      have = &haveDesc;
      dst = desc;
    } else {
      continue;
    }
    // The first usable value wins. A line rejected below leaves the flag unset, so a later line
    // with the same key can still supply the value.
    if (*have) continue;
    // These first characters open block text, anchors, aliases, lists, mappings or tags, which one
    // line cannot resolve; taking them literally would yield a name such as "|".
    if (value.empty() || std::string_view("|>&*[{!").find(value[0]) != std::string_view::npos) continue;
    // Only a matching outer pair is removed, and escapes inside are left as written. The length
    // check keeps a lone quote from counting as both ends.
    if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0]) {
      value = value.substr(1, value.size() - 2);
    }
    *dst = value;
    *have = true;
  }
}

// ---- the walk ----

bool sortedFileLess(const WalkedFile& a, const WalkedFile& b) {
  // The path breaks ties, so the order does not depend on how the folders were walked.
  if (a.rel != b.rel) return a.rel < b.rel;
  return a.path < b.path;
}

std::string slashed(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// Counts separators: "SKILL.md" has depth 0 and "a/b/SKILL.md" depth 2.
size_t depthOf(const std::string& rel) {
  std::string s = slashed(rel);
  return static_cast<size_t>(std::count(s.begin(), s.end(), '/'));
}

// ---- loading ----

struct Candidate {
  bool skip = false;  // true: `skipped` holds the candidate
  SkillInfo info;     // a skill
  SkillSkip skipped;  // a skip
};

void candidatesFromDir(base::Env* env, const std::string& dir, std::vector<Candidate>* out) {
  base::Result<base::FileInfo> st = env->Stat(dir);
  // A missing folder is only logged and adds no candidate, so it does not show up among the
  // skipped skills.
  if (!st.ok() || !st->exists || !st->is_dir) {
    base::Logf("[corvantix] skills dir not found: {}", dir);
    return;
  }
  std::string root = cleanPath(dir);
  std::vector<WalkedFile> files;
  for (WalkedFile& f : walkFiles(env, root)) {
    if (base::BaseName(f.path) == kSkillFile) files.push_back(std::move(f));
  }
  // Shallow files come first because LoadSkillsWith keeps the first skill of each name:
  // "b/SKILL.md" wins over "a/x/SKILL.md" when both declare the same one.
  std::stable_sort(files.begin(), files.end(), [](const WalkedFile& a, const WalkedFile& b) {
    size_t da = depthOf(a.rel), db = depthOf(b.rel);
    if (da != db) return da < db;
    return sortedFileLess(a, b);
  });
  for (const WalkedFile& f : files) {
    Candidate c;
    base::Result<std::string> body = env->ReadFile(f.path, kMaxSkillFileBytes);
    // A bad file becomes a skip in its sorted place, and the rest of the folder still loads.
    if (!body.ok()) {
      c.skip = true;
      c.skipped = SkillSkip{f.path, "unreadable", ""};
      out->push_back(std::move(c));
      continue;
    }
    Frontmatter fm = parseFrontmatter(*body);
    if (fm.malformed) {
      c.skip = true;
      c.skipped = SkillSkip{f.path, "malformed-frontmatter", fm.detail};
    } else if (fm.name.empty()) {
      c.skip = true;
      c.skipped = SkillSkip{f.path, "missing-name", ""};
    } else {
      c.info.Name = fm.name;
      c.info.Description = fm.description;
      // Made absolute at load because runSkillTool later takes the skill's folder from it, when
      // the working folder may have changed.
      c.info.Location = absPath(f.path);
      c.info.Content = fm.instructions;
      c.info.Origin = "fs";
    }
    out->push_back(std::move(c));
  }
}

std::string logicalBase(const std::string& name, const std::string& base) {
  return base.empty() ? "skill://" + name + "/" : base;
}

// The file listing limit: -1 for none, SIZE_MAX for all.
bool listingLimit(int fileLimit, size_t* limit) {
  // The setting -1 turns listing off, 0 means the default of 10, any other negative number lifts
  // the limit, and a positive number is the limit itself. *limit is left untouched when the result
  // is false.
  if (fileLimit == -1) return false;
  if (fileLimit == 0) {
    *limit = 10;
  } else if (fileLimit < 0) {
    *limit = SIZE_MAX;
  } else {
    *limit = static_cast<size_t>(fileLimit);
  }
  return true;
}

ToolResult runSkillTool(const std::map<std::string, SkillInfo>& skills, int fileLimit, base::Env* env,
                        const base::Json& args) {
  std::string name;
  // A missing or non-string name stays empty. No skill has an empty name, since loading refuses
  // those, so such a call gets the same "not found" answer with the list of names.
  if (args.is_object()) {
    auto it = args.find("name");
    if (it != args.end() && it->is_string()) name = it->get<std::string>();
  }
  auto found = skills.find(name);
  if (found == skills.end()) {
    std::vector<std::string> names;
    for (const auto& [n, _] : skills) names.push_back(n);
    std::string list = names.empty() ? "none" : base::Join(names, ", ");
    ToolResult r;
    r.Output = fmt::format("Skill {} not found. Available skills: {}", base::Quote(name), list);
    // Returned as a tool result and not as a base::Error, so the caller can read the available
    // names and try again.
    r.IsError = true;
    return r;
  }
  const SkillInfo& s = found->second;
  size_t limit = 0;
  bool listing = listingLimit(fileLimit, &limit);
  std::string shownBase, dir;
  std::vector<std::string> files;
  if (s.Origin == "fs") {
    dir = base::DirName(s.Location);
    shownBase = fileURL(dir);
    if (listing) {
      std::vector<WalkedFile> all;
      // The folder is walked at call time, so files added since loading are listed. SKILL.md files
      // are left out at every depth, as the skill's own text is already in the output.
      for (WalkedFile& f : walkFiles(env, dir)) {
        if (base::BaseName(f.path) != kSkillFile) all.push_back(std::move(f));
      }
      // Sorting comes before the cut, so a limited listing shows the same files each time while
      // the folder is unchanged.
      std::stable_sort(all.begin(), all.end(), sortedFileLess);
      for (size_t i = 0; i < all.size() && i < limit; i++) files.push_back(all[i].path);
    }
  } else {
    shownBase = logicalBase(s.Name, s.Base);
    dir = shownBase;
    // A defined skill without resources gets no file section at all, whereas a file skill with no
    // other files still gets an empty one.
    if (s.Resources.empty()) listing = false;
    for (size_t i = 0; listing && i < s.Resources.size() && i < limit; i++) files.push_back(s.Resources[i]);
  }
  std::vector<std::string> lines = {
      fmt::format("<skill_content name={}>", base::Quote(s.Name)),
      fmt::format("# Skill: {}", s.Name),
      "",
      trim(s.Content),
      "",
      fmt::format("Base directory for this skill: {}", shownBase),
      "Relative paths in this skill (e.g., scripts/, reference/) are relative to this base directory.",
  };
  if (listing) {
    lines.push_back("Note: file list is sampled.");
    lines.push_back("");
    lines.push_back("<skill_files>");
    for (const std::string& f : files) lines.push_back(fmt::format("<file>{}</file>", f));
    lines.push_back("</skill_files>");
  }
  lines.push_back("</skill_content>");
  ToolResult r;
  r.Output = base::Join(lines, "\n");
  // For a file skill "dir" is the plain folder path, while the text shows the same folder as a
  // file URL; for a defined skill both are the logical base.
  r.Metadata = base::Json{{"name", s.Name}, {"dir", dir}};
  return r;
}

Tool makeSkillTool(std::map<std::string, SkillInfo> skills, int fileLimit, base::Env* env) {
  Tool t = skillToolTemplate();
  t.InputSchema = base::Json::parse(R"({"type":"object","properties":{"name":{"type":"string",)"
                                    R"("description":"The name of the skill to load"}},)"
                                    R"("required":["name"],"additionalProperties":false})");
  // Copies of the tool share this one read-only map instead of each carrying all skill texts. The
  // Env is held as a bare pointer and is not owned.
  auto shared = std::make_shared<const std::map<std::string, SkillInfo>>(std::move(skills));
  t.Execute = [shared, fileLimit, env](const base::Json& args, const ToolContext*) -> base::Result<ToolResult> {
    return runSkillTool(*shared, fileLimit, env, args);
  };
  return t;
}

}  // namespace

Frontmatter parseFrontmatter(std::string_view text) {
  Frontmatter out;
  std::string fm, rest;
  // Text without a front-matter block is not an error: all of it becomes the instructions and the
  // name stays empty, which candidatesFromDir reports as "missing-name".
  if (!RE2::FullMatch(text, frontmatterRE(), &fm, &rest)) {
    out.instructions = std::string(text);
    return out;
  }
  out.instructions = rest;
  std::string problem = strictFrontmatter(fm, &out.name, &out.description);
  if (problem.empty()) return out;
  std::string name, desc;
  lenientFrontmatter(fm, &name, &desc);
  // A name is enough to rescue the block. With a list as description, the strict reading fails,
  // the line reader skips a value opening with "[", and the skill loads with an empty description.
  // Both fields are replaced, since the strict reading may have filled one before failing.
  if (!name.empty()) {
    out.name = name;
    out.description = desc;
    return out;
  }
  out.name.clear();
  out.description.clear();
  out.malformed = true;
  // The YAML problem is the one reported, as the line reader gives no reason of its own.
  out.detail = problem;
  return out;
}

std::vector<WalkedFile> walkFiles(base::Env* env, const std::string& root) {
  std::vector<WalkedFile> out;
  std::set<std::string> seen;  // real paths of folders entered
  std::vector<std::pair<std::string, std::string>> stack = {{root, ""}};
  while (!stack.empty()) {
    // Moved out before the pop, which destroys the stack entry.
    auto [dir, rel] = std::move(stack.back());
    stack.pop_back();
    base::Result<std::vector<std::string>> names = env->ListDir(dir);
    // An unreadable folder is passed over, so the walk returns what it can reach and reports no
    // error. The results come in no promised order; callers sort them.
    if (!names.ok()) continue;
    for (const std::string& name : *names) {
      std::string path = base::JoinPath(dir, name);
      std::string childRel = rel.empty() ? name : rel + "/" + name;
      base::Result<base::FileInfo> st = env->Stat(path);  // links judged by their target
      if (!st.ok() || !st->exists) continue;
      if (st->is_dir) {
        if (name == "node_modules" || name == ".git") continue;
        base::Result<std::string> real = env->RealPath(path);
        // Comparing real paths ends link cycles: a link back to a folder already entered resolves
        // to a known path and is not followed again.
        if (!real.ok() || !seen.insert(*real).second) continue;
        stack.emplace_back(path, childRel);
      } else if (st->is_regular) {
        out.push_back(WalkedFile{path, childRel});
      }
    }
  }
  return out;
}

std::string fileURL(std::string_view path) {
  std::string p = slashed(std::string(path));
  std::string out = "file://";
  for (unsigned char c : p) {
    bool keep = std::isalnum(c) != 0 || std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) !=
                                            std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string SkillSource::Prompt() const {
  std::vector<const SkillInfo*> shown;
  for (const auto& [_, s] : Skills) {  // the map is already in name order
    // A skill without a description is left out of the prompt, but the tool can still load it by
    // name.
    if (!s.Description.empty()) shown.push_back(&s);
  }
  if (shown.empty()) return "No skills are currently available.";
  std::vector<std::string> lines = {
      "Skills provide specialized instructions and workflows for specific tasks.",
      "Use the skill tool to load a skill when a task matches its description.",
      "",
      "## Available Skills",
  };
  for (const SkillInfo* s : shown) lines.push_back(fmt::format("- **{}**: {}", s->Name, s->Description));
  return base::Join(lines, "\n");
}

std::shared_ptr<SkillSource> LoadSkillsWith(const std::vector<std::string>& folders,
                                            const std::vector<SkillDef>& definitions,
                                            const std::map<std::string, bool>& filter, int fileLimit,
                                            base::Env* env) {
  if (env == nullptr) env = base::Env::Default();
  auto src = std::make_shared<SkillSource>();

  std::vector<Candidate> cands;
  // Folders go before definitions, in the order given, so on equal names an earlier folder beats a
  // later one and any folder beats a definition.
  for (const std::string& dir : folders) candidatesFromDir(env, dir, &cands);
  for (const SkillDef& d : definitions) {
    Candidate c;
    if (d.Name.empty()) {
      c.skip = true;
      c.skipped = SkillSkip{d.Base.empty() ? "skill://" : d.Base, "missing-name", ""};
    } else {
      std::string b = logicalBase(d.Name, d.Base);
      c.info = SkillInfo{d.Name, d.Description, b, d.Content, "logical", d.Resources, b};
    }
    cands.push_back(std::move(c));
  }

  std::vector<std::string> order;  // kept names, first seen first
  std::map<std::string, SkillInfo> kept;
  for (Candidate& c : cands) {
    if (c.skip) {
      src->Skipped.push_back(std::move(c.skipped));
      continue;
    }
    // Duplicates are settled before the filter runs, so filtering out the kept skill does not
    // bring back a later one of the same name.
    if (kept.count(c.info.Name) != 0) {
      base::Logf("[corvantix] duplicate skill name {} ({}) — keeping first", base::Quote(c.info.Name),
                 c.info.Location);
      src->Skipped.push_back(SkillSkip{c.info.Location, "duplicate-name", ""});
      continue;
    }
    // The name is copied before the next line moves the whole record away.
    order.push_back(c.info.Name);
    kept.emplace(c.info.Name, std::move(c.info));
  }

  if (!filter.empty()) {
    // One true entry turns the filter into an allow list: {a: true, b: false} keeps only a. With
    // only false entries it is a deny list: {b: false} keeps everything except b.
    bool allow = std::any_of(filter.begin(), filter.end(), [](const auto& kv) { return kv.second; });
    for (const auto& [name, _] : filter) {
      if (kept.count(name) == 0) base::Logf("[corvantix] skill filter name {} matched no skill", base::Quote(name));
    }
    for (auto it = kept.begin(); it != kept.end();) {
      auto f = filter.find(it->first);
      bool stay = allow ? (f != filter.end() && f->second) : f == filter.end();
      it = stay ? std::next(it) : kept.erase(it);
    }
  }

  // Runs after the filter so that removed skills raise no warning, and follows the order of
  // discovery, not the map's name order.
  for (const std::string& name : order) {
    auto it = kept.find(name);
    if (it == kept.end()) continue;
    int64_t n = static_cast<int64_t>(base::RuneCount(it->second.Description));
    if (n > kSkillDescriptionLimit) {
      base::Logf("[corvantix] skill {} ({}) description is {} characters, over the {} limit — kept unmodified",
                 base::Quote(name), it->second.Location, n, kSkillDescriptionLimit);
      src->Warnings.push_back(SkillWarning{it->second.Location, "oversized-description", n});
    }
  }

  // Copied first and moved second: the source and the tool each own a map, so later changes to
  // Skills do not reach the tool.
  src->Skills = kept;
  src->Tool = makeSkillTool(std::move(kept), fileLimit, env);
  return src;
}

}  // namespace corvantix
