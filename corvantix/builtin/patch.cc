// The apply_patch tool: the patch format, hunk matching, and the commit that
// changes every file or none.
#include "corvantix/builtin/patch.h"

#include <algorithm>
#include <map>
#include <tuple>
#include <optional>

#include <fmt/format.h>

#include "base/os/env.h"
#include "base/random.h"
#include "base/strings.h"
#include "corvantix/builtin/diff.h"
#include "corvantix/builtin/files.h"

namespace corvantix::inline builtin {

namespace {

constexpr std::string_view kBegin = "*** Begin Patch";
constexpr std::string_view kEnd = "*** End Patch";
const char* const kNoMatch = "hunk does not match file contents";

// The kind and path of a section header ("*** Add File: <path>" and the
// Update and Delete forms, nothing before the asterisks), or nullopt.
std::optional<std::pair<std::string, std::string>> Header(std::string_view line) {
  static const std::pair<std::string_view, const char*> kWords[] = {
      {"*** Add File: ", "add"}, {"*** Update File: ", "update"}, {"*** Delete File: ", "delete"}};
  for (const auto& [prefix, kind] : kWords) {
    if (line.size() > prefix.size() && line.substr(0, prefix.size()) == prefix) {
      return std::make_pair(std::string(kind), std::string(base::TrimSpace(line.substr(prefix.size()))));
    }
  }
  return std::nullopt;
}

bool IsEnd(std::string_view line) { return base::TrimSpace(line) == kEnd; }

// Where one step of the commit lands: a name in a folder whose links are
// resolved.
struct Place {
  std::string dir;      // the folder, absolute
  std::string name;     // the entry in it
  std::string display;  // the path shown to the model
  bool operator<(const Place& o) const { return std::tie(dir, name) < std::tie(o.dir, o.name); }
  bool operator==(const Place& o) const { return dir == o.dir && name == o.name; }
};

// A new content waiting to be renamed over its target.
struct PendingWrite {
  std::string path;     // the resolved path
  std::string content;  // the whole new content
  std::string display;  // the path shown to the model
};

// A file waiting to be removed.
struct PendingRemove {
  std::string path;     // the resolved path
  std::string display;  // the path shown to the model
};

// What a target held before the patch, to put it back.
struct Original {
  bool existed = false;  // it was a file before the patch
  std::string content;   // its bytes then
  int mode = -1;         // its permission bits then
};

// A name for a file of the commit beside its target; never a name a patch
// could mean.
base::Result<std::string> TempName() {
  auto hex = base::RandomHex(8);
  if (!hex.ok()) return hex.error();
  return ".apply_patch-" + *hex + ".tmp";
}

// The commit: every new content into a temporary file, then every rename
// and every removal (moved aside first, so it can be undone), then the
// moved-aside files go. Any failure puts back what was already changed.
class Commit {
 public:
  Commit(const BuiltinEnv& env, PatchFiles& files) : env_(env), files_(files) {}

  // Empty on success; otherwise the text after "apply_patch: ".
  std::string Run(const std::vector<PendingWrite>& writes, const std::vector<PendingRemove>& removes) {
    // Stage 1: nothing visible changes yet.
    for (const PendingWrite& w : writes) {
      auto place = WritePlace(w.path, w.display);
      if (!place.ok()) return Abort(place.error().message());
      if (!originals_.count(*place)) {
        Original o;
        auto st = base::Env::Default()->Stat(Join(*place));
        if (st.ok() && st->exists) {
          // A file the owner made read-only stays unchanged, as an
          // in-place write would have left it.
          if (base::Error e = files_.CheckWritable(place->dir, place->name)) return Abort(e.message());
          auto old = ReadPlainFile(env_, Join(*place));
          if (!old.ok()) return Abort(old.error().message());
          o.existed = true;
          o.content = std::move(*old);
          o.mode = static_cast<int>(st->mode & 07777);
        }
        originals_[*place] = std::move(o);
      }
      auto made = files_.MakeDirs(place->dir);
      if (!made.ok()) return Abort(made.error().message());
      madeDirs_.insert(madeDirs_.end(), made->begin(), made->end());
      auto tmp = TempName();
      if (!tmp.ok()) return Abort(tmp.error().message());
      if (base::Error e = files_.Create(place->dir, *tmp, w.content, originals_[*place].mode)) {
        return Abort(e.message());
      }
      temps_.push_back({*place, *tmp});
    }
    std::vector<Place> removePlaces;
    for (const PendingRemove& r : removes) {
      auto place = RemovePlace(r.path, r.display);
      if (!place.ok()) return Abort(place.error().message());
      removePlaces.push_back(*place);
    }
    // Stage 2: the renames; from here a failure must put things back.
    for (size_t i = 0; i < temps_.size(); ++i) {
      const auto& [place, tmp] = temps_[i];
      if (base::Error e = files_.Rename(place.dir, tmp, place.name)) return Undo(e.message());
      written_.push_back(place);
      renamed_ = i + 1;
    }
    for (const Place& place : removePlaces) {
      if (std::any_of(aside_.begin(), aside_.end(), [&](const auto& a) { return a.first == place; })) {
        continue;  // the same file named twice goes once
      }
      auto tmp = TempName();
      if (!tmp.ok()) return Undo(tmp.error().message());
      if (base::Error e = files_.Rename(place.dir, place.name, *tmp)) return Undo(e.message());
      aside_.push_back({place, *tmp});
    }
    // Stage 3: the patch stands; the moved-aside files go. A leftover here
    // is a hidden temporary file, not a changed one.
    for (const auto& [place, tmp] : aside_) (void)files_.Remove(place.dir, tmp);
    return "";
  }

 private:
  std::string Join(const Place& p) const { return p.dir == "/" ? "/" + p.name : p.dir + "/" + p.name; }

  // A write lands on the file the path leads to, links followed (a link
  // stays a link). The file steps refuse a folder outside the base.
  base::Result<Place> WritePlace(const std::string& resolved, const std::string& display) {
    auto target = CanonicalPath(resolved);
    if (!target.ok()) return target.error();
    return Place{base::DirName(*target), base::BaseName(*target), display};
  }

  // A removal takes the entry itself: a link goes, not what it points to.
  base::Result<Place> RemovePlace(const std::string& resolved, const std::string& display) {
    std::string clean = CleanPath(resolved);
    auto dir = CanonicalPath(base::DirName(clean));
    if (!dir.ok()) return dir.error();
    return Place{*dir, base::BaseName(clean), display};
  }

  // A failure before any rename: the temporary files and made folders go.
  std::string Abort(const std::string& why) {
    Cleanup();
    return why + " (no file was changed)";
  }

  // A failure after renames began: every moved-aside file comes back, every
  // written target gets its old bytes back (or goes, when it was new).
  std::string Undo(const std::string& why) {
    std::vector<std::string> failed;
    std::string firstErr;
    auto note = [&](const Place& p, const base::Error& e) {
      if (std::find(failed.begin(), failed.end(), p.display) == failed.end()) failed.push_back(p.display);
      if (firstErr.empty()) firstErr = e.message();
    };
    for (auto it = aside_.rbegin(); it != aside_.rend(); ++it) {
      if (base::Error e = files_.Rename(it->first.dir, it->second, it->first.name)) note(it->first, e);
    }
    std::vector<Place> done;
    for (auto it = written_.rbegin(); it != written_.rend(); ++it) {
      const Place& p = *it;
      if (std::find(done.begin(), done.end(), p) != done.end()) continue;
      done.push_back(p);
      const Original& o = originals_[p];
      if (!o.existed) {
        if (base::Error e = files_.Remove(p.dir, p.name)) note(p, e);
        continue;
      }
      auto tmp = TempName();
      if (!tmp.ok()) {
        note(p, tmp.error());
        continue;
      }
      base::Error e = files_.Create(p.dir, *tmp, o.content, o.mode);
      if (!e) e = files_.Rename(p.dir, *tmp, p.name);
      if (e) {
        (void)files_.Remove(p.dir, *tmp);  // best effort: it may not exist
        note(p, e);
      }
    }
    size_t changed = done.size() + aside_.size();
    Cleanup();
    if (changed == 0) return why + " (no file was changed)";
    if (failed.empty()) {
      return fmt::format("{} (the {} file{} already changed {} put back; no file was changed)", why, changed,
                         changed == 1 ? "" : "s", changed == 1 ? "was" : "were");
    }
    return fmt::format("{} (putting back failed for {}: {}; those files may hold the patch's content)", why,
                       base::Join(failed, ", "), firstErr);
  }

  // Removes the temporary files not renamed and the folders this commit
  // made (the latter only when empty again).
  void Cleanup() {
    for (size_t i = renamed_; i < temps_.size(); ++i) (void)files_.Remove(temps_[i].first.dir, temps_[i].second);
    for (auto it = madeDirs_.rbegin(); it != madeDirs_.rend(); ++it) (void)files_.Remove(base::DirName(*it), base::BaseName(*it));
  }

  const BuiltinEnv& env_;                              // the tool set's settings
  PatchFiles& files_;                                  // the file steps
  std::map<Place, Original> originals_;                // each write target before the patch
  std::vector<std::pair<Place, std::string>> temps_;   // each write's target and temporary name
  size_t renamed_ = 0;                                 // temps_ renamed so far
  std::vector<Place> written_;                         // targets renamed over, in order
  std::vector<std::pair<Place, std::string>> aside_;   // removed entries and their moved-aside names
  std::vector<std::string> madeDirs_;                  // folders made, outermost first per write
};

}  // namespace

base::Result<std::vector<PatchOp>> ParsePatch(std::string_view text) {
  const std::vector<std::string> lines = base::Split(text, "\n");
  size_t i = 0;
  while (i < lines.size() && base::TrimSpace(lines[i]).empty()) ++i;
  if (i == lines.size() || base::TrimSpace(lines[i]) != kBegin) return base::Error::New("missing '*** Begin Patch'");
  ++i;
  std::vector<PatchOp> ops;
  while (true) {
    if (i == lines.size()) return base::Error::New("missing '*** End Patch'");
    const std::string& line = lines[i];
    if (IsEnd(line)) return ops;
    if (base::TrimSpace(line).empty()) {
      ++i;
      continue;
    }
    auto h = Header(line);
    if (!h) return base::Error::New("unexpected line: " + line);
    PatchOp op;
    op.kind = h->first;
    op.path = h->second;
    for (++i; i < lines.size() && !Header(lines[i]) && !IsEnd(lines[i]); ++i) op.body.push_back(lines[i]);
    if (op.kind == "add") {
      std::vector<std::string> content;
      content.reserve(op.body.size());
      for (const std::string& b : op.body) content.push_back(b.empty() || b[0] != '+' ? b : b.substr(1));
      op.content = base::Join(content, "\n");
      op.body.clear();
    } else if (op.kind == "delete") {
      op.body.clear();
    }
    ops.push_back(std::move(op));
  }
}

base::Result<std::string> ApplyUpdate(std::string_view content, const std::vector<std::string>& body) {
  std::vector<std::vector<std::string_view>> hunks(1);
  for (const std::string& line : body) {
    if (line.rfind("@@", 0) == 0) {
      hunks.emplace_back();
    } else {
      hunks.back().push_back(line);
    }
  }
  std::string cur(content);
  for (const auto& hunk : hunks) {
    if (hunk.empty()) continue;
    std::vector<std::string> oldLines, newLines;
    for (std::string_view l : hunk) {
      char c = l.empty() ? '\0' : l[0];
      if (c == '-') {
        oldLines.emplace_back(l.substr(1));
      } else if (c == '+') {
        newLines.emplace_back(l.substr(1));
      } else {
        std::string both(c == ' ' ? l.substr(1) : l);
        oldLines.push_back(both);
        newLines.push_back(std::move(both));
      }
    }
    const std::string oldText = base::Join(oldLines, "\n"), newText = base::Join(newLines, "\n");
    if (oldText.empty()) {
      if (!cur.empty() && cur.back() != '\n') cur += '\n';
      cur += newText;
      continue;
    }
    size_t at = cur.find(oldText);
    if (at == std::string::npos) return base::Error::New(kNoMatch);
    cur.replace(at, oldText.size(), newText);
  }
  return cur;
}

ToolResult ApplyPatch(const BuiltinEnv& env, const base::Json& args, PatchFiles& files) {
  auto [text, ok] = ArgString(args, "patchText");
  if (!ok || text.empty()) return BErr("apply_patch: patchText is required");
  auto parsed = ParsePatch(text);
  if (!parsed.ok()) return BErr("apply_patch: " + parsed.error().message());
  std::vector<PatchOp>& ops = *parsed;
  std::vector<std::string> display;
  for (PatchOp& op : ops) {
    auto resolved = env.ResolvePath(op.path);
    if (!resolved.ok()) return BErr("apply_patch: " + resolved.error().message());
    display.push_back(DiffPath(env.baseDir, op.path, *resolved));
    op.path = *resolved;
  }
  // Every section sees the disk as it was before the patch.
  std::vector<PendingWrite> writes;
  std::vector<PendingRemove> removes;
  std::vector<FileChange> changes;
  int64_t added = 0, updated = 0, deleted = 0;
  for (size_t k = 0; k < ops.size(); ++k) {
    const PatchOp& op = ops[k];
    auto st = base::Env::Default()->Stat(op.path);
    const bool exists = st.ok() && st->exists;
    if (op.kind == "add") {
      if (exists) return BErr("apply_patch: file already exists: " + op.path);
      writes.push_back({op.path, op.content, display[k]});
      changes.push_back({display[k], "added", "", op.content});
      ++added;
    } else if (op.kind == "delete") {
      if (!exists) return BErr("apply_patch: file not found: " + op.path);
      // Only files: a folder's removal would fail (or take its contents)
      // after the rest of the patch stood.
      if (!st->is_regular) return BErr(fmt::format("apply_patch: cannot delete {}: not a regular file", op.path));
      auto old = ReadPlainFile(env, op.path);
      removes.push_back({op.path, display[k]});
      changes.push_back({display[k], "deleted", old.ok() ? *old : std::string(), ""});
      ++deleted;
    } else {
      auto old = ReadPlainFile(env, op.path);
      if (!old.ok()) return BErr("apply_patch: " + old.error().message());
      auto next = ApplyUpdate(*old, op.body);
      if (!next.ok()) return BErr("apply_patch: " + next.error().message());
      writes.push_back({op.path, *next, display[k]});
      changes.push_back({display[k], "modified", std::move(*old), std::move(*next)});
      ++updated;
    }
  }
  std::string failed = Commit(env, files).Run(writes, removes);
  if (!failed.empty()) return BErr("apply_patch: " + failed);
  base::Json meta{{"added", added}, {"updated", updated}, {"deleted", deleted}};
  AddDiffMeta(meta, changes);
  return BOk(fmt::format("Applied patch: {} file operation{}", ops.size(), ops.size() == 1 ? "" : "s"),
             std::move(meta));
}

Tool ApplyPatchTool(std::shared_ptr<const BuiltinEnv> env) {
  return BuiltinRecord(
      "apply_patch",
      "Apply a patch (Begin/End Patch grammar: Add/Update/Delete File). Atomic \xE2\x80\x94 a non-matching hunk "
      "aborts with no writes.",
      ObjectSchema({{"patchText", Prop("string", "The patch text in Begin/End Patch format")}}, {"patchText"}),
      [env](const base::Json& args, const ToolContext*) {
        auto files = NewPatchFiles(*env);
        return ApplyPatch(*env, args, *files);
      });
}

}  // namespace corvantix::builtin
