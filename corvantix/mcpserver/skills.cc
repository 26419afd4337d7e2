/*
 * Turns the skills that the host's ListSkills hook returns into the answers of three request
 * methods. Each method first refuses when no hook is set; the two that take a URI parse it before
 * asking the hook, so a malformed one costs no hook call. They then walk the sorted list from
 * skills26. A failure travels back as a reply with a nonzero code, while a success leaves the code
 * at 0 and fills the result.
 */
#include "corvantix/mcpserver/skills.h"

#include <algorithm>
#include <utility>

#include "base/json/record.h"
#include "corvantix/mcpserver/endpoint.h"

namespace corvantix::inline mcpserver {

namespace {

// One minute, sent with the list and with file reads but not with "skills/get".
constexpr int64_t kSkillsTtlMs = 60000;

MCPSkillReply skillFailure(int code, std::string message) {
  MCPSkillReply r;
  r.code = code;
  r.message = std::move(message);
  return r;
}

MCPSkillReply noHook(const char* method) {
  MCPSkillReply r = skillFailure(-32601, std::string("Method not found: ") + method);
  // skillFailure leaves status at 0, which stands for 200; this is the one failure here that sets
  // another.
  r.status = 404;
  return r;
}

// Caching is per client once the endpoint tells callers apart.
const char* cacheScope(const MCPHandlerConfig& cfg) { return cfg.Authenticate ? "private" : "public"; }

std::string paramURI(const base::Json& params) {
  if (!params.is_object()) return {};
  auto it = params.find("uri");
  // Params that are no object, a missing "uri" and a "uri" that is no string all become the empty
  // string, so callers have one value to hand to the parser.
  return it != params.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string skillRoot(const std::string& name) { return SkillURI(name, "SKILL.md"); }

base::OrderedJson frontmatterOf(const std::string& name, const base::Json& frontmatter) {
  // Null frontmatter for a skill "pdf" becomes {"name": "pdf"}. Any other value is copied as it
  // is, with no name added.
  if (frontmatter.is_null()) return base::OrderedJson{{"name", name}};
  return base::OrderedCopy(frontmatter);
}

}  // namespace

base::Result<SkillURIParts> mcpParseSkillURI(std::string_view uri) { return ParseSkillURI(uri); }

base::Result<std::vector<MCPSkill>> skills26(const MCPHandlerConfig& cfg, const base::Context& ctx) {
  // No hook means an empty list here, not an error; the methods below test for the hook themselves
  // because they answer 404 instead.
  if (!cfg.ListSkills) return std::vector<MCPSkill>{};
  base::Result<std::vector<MCPSkill>> got = cfg.ListSkills(ctx);
  if (!got.ok()) return got.error();
  std::vector<MCPSkill> list = std::move(*got);
  // Skills with equal names keep the hook's order, so the searches below meet the hook's first one
  // first.
  std::stable_sort(list.begin(), list.end(), [](const MCPSkill& a, const MCPSkill& b) { return a.Name < b.Name; });
  return list;
}

base::OrderedJson mcpSkillEntry(const std::string& name, const base::Json& frontmatter,
                                const std::vector<MCPSkillFile>& files) {
  // Sorting pointers avoids copying the file texts; they point into `files`, which must stay
  // unchanged until the entry is built.
  std::vector<const MCPSkillFile*> sorted;
  sorted.reserve(files.size());
  for (const MCPSkillFile& f : files) sorted.push_back(&f);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const MCPSkillFile* a, const MCPSkillFile* b) { return a->Path < b->Path; });
  base::OrderedJson resources = base::OrderedJson::array();
  for (const MCPSkillFile* f : sorted) {
    base::OrderedJson r = base::OrderedJson::object();
    r["uri"] = SkillURI(name, f->Path);
    r["digest"] = SkillDigest(f->Text);
    // The size counts bytes, not characters: "é" in UTF-8 counts as 2.
    r["size"] = f->Text.size();
    resources.push_back(std::move(r));
  }
  base::OrderedJson e = base::OrderedJson::object();
  // Written whether or not `files` holds a "SKILL.md".
  e["uri"] = skillRoot(name);
  e["frontmatter"] = frontmatterOf(name, frontmatter);
  e["resources"] = std::move(resources);
  return e;
}

MCPSkillReply mcpSkillsList(const MCPHandlerConfig& cfg, const base::Context& ctx) {
  if (!cfg.ListSkills) return noHook("skills/list");
  base::Result<std::vector<MCPSkill>> skills = skills26(cfg, ctx);
  if (!skills.ok()) return skillFailure(-32603, skills.error().message());
  base::OrderedJson list = base::OrderedJson::array();
  for (const MCPSkill& s : *skills) {
    base::OrderedJson e = base::OrderedJson::object();
    e["uri"] = skillRoot(s.Name);
    e["frontmatter"] = frontmatterOf(s.Name, s.Frontmatter);
    list.push_back(std::move(e));
  }
  MCPSkillReply r;
  r.result = base::OrderedJson::object();
  r.result["skills"] = std::move(list);
  r.result["ttlMs"] = kSkillsTtlMs;
  r.result["cacheScope"] = cacheScope(cfg);
  return r;
}

MCPSkillReply mcpSkillsGet(const MCPHandlerConfig& cfg, const base::Context& ctx, const base::Json& params) {
  if (!cfg.ListSkills) return noHook("skills/get");
  std::string uri = paramURI(params);
  if (base::Result<SkillURIParts> p = mcpParseSkillURI(uri); !p.ok()) {
    return skillFailure(-32602, "Invalid skill URI: " + p.error().message());
  }
  base::Result<std::vector<MCPSkill>> skills = skills26(cfg, ctx);
  if (!skills.ok()) return skillFailure(-32603, skills.error().message());
  for (const MCPSkill& s : *skills) {
    if (skillRoot(s.Name) != uri) continue;
    MCPSkillReply r;
    r.result = base::OrderedJson::object();
    r.result["skill"] = mcpSkillEntry(s.Name, s.Frontmatter, s.Files);
    return r;
  }
  return skillFailure(-32602, "Unknown skill: " + uri);
}

MCPSkillReply mcpSkillRead(const MCPHandlerConfig& cfg, const base::Context& ctx, const base::Json& params) {
  if (!cfg.ListSkills) return noHook("resources/read");
  std::string uri = paramURI(params);
  base::Result<SkillURIParts> p = mcpParseSkillURI(uri);
  if (!p.ok()) return skillFailure(-32602, "Invalid resource URI: " + p.error().message());
  base::Result<std::vector<MCPSkill>> skills = skills26(cfg, ctx);
  if (!skills.ok()) return skillFailure(-32603, skills.error().message());
  for (const MCPSkill& s : *skills) {
    // Compares the parsed name, not the text sent. When a skill of that name lacks the file, the
    // search goes on, so a later skill with the same name can still supply it.
    if (s.Name != p->Name) continue;
    for (const MCPSkillFile& f : s.Files) {
      if (f.Path != p->Path) continue;
      // The length test comes first because size() - 3 would wrap around for a shorter path and
      // make compare throw. Case counts: "a.md" is markdown, "a.MD" plain text.
      bool md = f.Path.size() >= 3 && f.Path.compare(f.Path.size() - 3, 3, ".md") == 0;
      base::OrderedJson c = base::OrderedJson::object();
      // Echoes the URI as the client sent it, not one rebuilt from the parsed name and path.
      c["uri"] = uri;
      c["mimeType"] = md ? "text/markdown" : "text/plain";
      c["text"] = f.Text;
      MCPSkillReply r;
      r.result = base::OrderedJson::object();
      r.result["contents"] = base::OrderedJson::array({std::move(c)});
      r.result["ttlMs"] = kSkillsTtlMs;
      r.result["cacheScope"] = cacheScope(cfg);
      return r;
    }
  }
  return skillFailure(-32602, "Resource not found: " + uri);
}

}  // namespace corvantix::mcpserver
