// The client side of the skills extension: Mcp26Source's loadSkills and
// downloadSkill (declared in mcp26_source.h).
#include <fmt/format.h>

#include <utility>
#include <vector>

#include "base/json/json.h"
#include "base/log.h"
#include "corvantix/mcp/mcp26_source.h"
#include "corvantix/mcp/skill_folder.h"
#include "base/os/env.h"

namespace corvantix::mcp {

namespace {

// An empty string stands for every unusable case alike: `o` is no object, "uri" is missing, or
// "uri" is not a string.
std::string uriOf(const base::Json& o) {
  if (!o.is_object()) return {};
  auto it = o.find("uri");
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The array `key` of `o`; null when missing or no array.
const base::Json* arrayOf(const base::Json& o, const char* key) {
  // The returned pointer leads into `o`, so it may be used only while that value lives and stays
  // unchanged.
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it != o.end() && it->is_array() ? &*it : nullptr;
}

// One verified file of a skill, waiting to be written.
struct SkillFileText {
  std::string path;  // its path inside the skill, "/"-separated
  std::string text;  // its content
};

}  // namespace

base::Result<SkillURIParts> parseSkillURI(std::string_view uri) { return ParseSkillURI(uri); }

// Returns a copy taken under the lock, because close() may move the path out from another thread.
// It is "" until a folder is recorded and again after close().
std::string Mcp26Source::skillDir() {
  std::lock_guard<std::mutex> l(skillMu_);
  return skillDir_;
}

// One deadline of timeout_ covers the listing and all downloads together, so with 30 s, a listing
// and first skill that take 29 s leave 1 s for the rest. Failures are logged and never reach the
// caller, and the folder is made only once the list is known to be non-empty.
void Mcp26Source::loadSkills(const base::Context& ctx) {
  if (!discovery_.skills) return;
  auto [sctx, cancel] = base::WithTimeout(ctx, timeout_);
  base::Result<base::Json> listed = c_->Call(sctx, "skills/list", nullptr);
  if (!listed.ok()) {
    base::Logf("[corvantix] MCP server {} skills/list failed: {}", base::JsonQuote(name_, false),
               listed.error().message());
    cancel();
    return;
  }
  const base::Json* skills = arrayOf(*listed, "skills");
  if (skills == nullptr || skills->empty()) {
    cancel();
    return;
  }
  base::Result<std::string> folder = makeSkillFolder();
  if (!folder.ok()) {
    base::Logf("[corvantix] MCP server {} skills: {}", base::JsonQuote(name_, false), folder.error().message());
    cancel();
    return;
  }
  {
    // The check of closed_ and the store of skillDir_ share one lock with close(). Either close()
    // finds the folder here and deletes it, or it ran first and closed_ is seen. Storing the path
    // before the first download also lets a close midway find it.
    std::lock_guard<std::mutex> l(skillMu_);
    if (closed_) {
      // Closed while listing: nobody would remove a folder made now.
      (void)base::Env::Default()->RemoveAll(*folder);  // nothing was written into it
      cancel();
      return;
    }
    skillDir_ = *folder;
  }
  for (const base::Json& entry : *skills) {
    std::string uri = uriOf(entry);
    if (base::Error e = downloadSkill(sctx, uri, *folder)) {
      base::Logf("[corvantix] MCP server {} skill {} skipped: {}", base::JsonQuote(name_, false),
                 base::JsonQuote(uri, false), e.message());
    }
  }
  cancel();
}

// Works in two passes: all resources are fetched and checked in memory, and only then is the first
// file written. A bad URI, failed read or wrong digest in the last resource therefore leaves
// nothing of this skill on disk.
base::Error Mcp26Source::downloadSkill(const base::Context& ctx, const std::string& uri, const std::string& folder) {
  base::Result<SkillURIParts> skill = parseSkillURI(uri);
  if (!skill.ok()) return skill.error();
  base::Json params = {{"uri", uri}};
  base::Result<base::Json> got = c_->Call(ctx, "skills/get", &params);
  if (!got.ok()) return got.error();
  const base::Json* resources = nullptr;
  if (auto it = got->find("skill"); it != got->end()) resources = arrayOf(*it, "resources");
  // A skill that lists no resources counts as success, with nothing written.
  if (resources == nullptr) return {};

  std::vector<SkillFileText> files;
  for (const base::Json& res : *resources) {
    std::string ruri = uriOf(res);
    base::Result<SkillURIParts> p = parseSkillURI(ruri);
    // Each resource must name the same skill as `uri` and have a local path inside it. One that
    // does not, such as a file of skill "b" listed under skill "a", refuses the whole skill, not
    // just that file.
    if (!p.ok() || p->Name != skill->Name || !isLocalSkillPath(p->Path)) {
      return base::Error::Format("refusing skill resource {}: outside skill {}", base::JsonQuote(ruri, false),
                                 skill->Name);
    }
    base::Json rp = {{"uri", ruri}};
    base::Result<base::Json> read = c_->Call(ctx, "resources/read", &rp);
    if (!read.ok()) return read.error();
    const base::Json* contents = arrayOf(*read, "contents");
    if (contents == nullptr || contents->empty()) return base::Error::Format("{}: empty resources/read", ruri);
    const base::Json& first = (*contents)[0];
    std::string text;
    if (first.is_object()) {
      if (auto t = first.find("text"); t != first.end() && t->is_string()) text = t->get<std::string>();
    }
    if (auto d = res.find("digest"); d != res.end() && d->is_string() && !d->get<std::string>().empty()) {
      if (d->get<std::string>() != SkillDigest(text)) return base::Error::Format("{}: digest mismatch", ruri);
    }
    files.push_back({p->Path, std::move(text)});
  }
  for (const SkillFileText& f : files) {
    if (base::Error e = writeSkillFile(folder, skill->Name, f.path, f.text)) return e;
  }
  return {};
}

}  // namespace corvantix::mcp
