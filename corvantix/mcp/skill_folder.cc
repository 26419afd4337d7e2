/*
 * Creates a download folder and writes files below it, walking down one open directory descriptor
 * at a time. A write first checks both names as plain strings, then opens the root, enters the
 * skill's folder and each parent folder in turn, and opens the file relative to the last one.
 * Since each step resolves a single segment against a folder already open, replacing a parent by a
 * link midway does not redirect the write.
 */
#include "corvantix/mcp/skill_folder.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "base/os/env.h"
#include "base/os/fd.h"
#include "base/strings.h"

namespace corvantix::mcp {

namespace {

constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0644;

// Takes the error number as a value, so a caller that cleans up first must save errno before the
// cleanup can change it.
base::Error sysError(const char* op, const std::string& path, int err) {
  return base::Error::Format("{} {}: {}", op, path, base::ToLowerAscii(std::strerror(err)));
}

// Keeps empty segments: "a//b" gives "a", "", "b", and "a/" ends in "". The path check relies on
// this to refuse them. The result has at least one element, even for an empty path.
std::vector<std::string> segments(std::string_view path) {
  std::vector<std::string> out;
  for (size_t start = 0;;) {
    size_t k = path.find('/', start);
    out.emplace_back(path.substr(start, k == std::string_view::npos ? std::string_view::npos : k - start));
    if (k == std::string_view::npos) return out;
    start = k + 1;
  }
}

// Enters (making it when missing) the folder `name` below `dir`; a link in
// its place is refused. The mode is set outright, whatever the umask.
base::Result<int> enterFolder(int dir, const std::string& name, const std::string& shown) {
  bool made = false;
  if (mkdirat(dir, name.c_str(), kFolderMode) == 0) {
    made = true;
  } else if (errno != EEXIST) {
    return sysError("mkdir", shown, errno);
  }
  // EEXIST above may also mean a file or a link, so this open is what proves a real folder. The
  // caller owns the returned descriptor.
  int fd = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOTDIR || errno == ELOOP) return base::Error::Format("{} is a link or no folder; not entered", shown);
    return sysError("open", shown, errno);
  }
  // Only a folder made by this call gets its mode set; one that was already there keeps its own.
  if (made && fchmod(fd, kFolderMode) != 0) {
    int err = errno;
    close(fd);
    return sysError("chmod", shown, err);
  }
  return fd;
}

}  // namespace

base::Result<std::string> makeSkillFolder() {
  std::string tmpl = base::JoinPath(base::TempDir(), std::string(kSkillFolderPrefix) + "XXXXXX");
  // mkdtemp replaces the X characters in place, so from here on the template is the real path.
  if (mkdtemp(tmpl.data()) == nullptr) return sysError("mkdir", tmpl, errno);
  // mkdtemp makes 0700; the skills are no secret and other tools may read them.
  if (chmod(tmpl.c_str(), kFolderMode) != 0) {
    int err = errno;
    (void)base::Env::Default()->RemoveAll(tmpl);  // the chmod's failure is the one to report
    return sysError("chmod", tmpl, err);
  }
  return tmpl;
}

bool isLocalSkillPath(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) return false;
  for (const std::string& s : segments(path)) {
    if (s.empty() || s == "." || s == "..") return false;
  }
  return true;
}

base::Error writeSkillFile(const std::string& root, const std::string& skill, const std::string& path,
                           std::string_view text) {
  if (!isLocalSkillPath(skill) || skill.find('/') != std::string::npos || !isLocalSkillPath(path)) {
    return base::Error::Format("{}/{}: not a path inside the skill", skill, path);
  }
  base::UniqueFd cur(open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!cur.valid()) return sysError("open", root, errno);
  // Skill "s" with path "a/b.md" gives the folders "s", "a" and the file "b.md".
  std::vector<std::string> steps = segments(path);
  std::string file = steps.back();
  steps.pop_back();
  steps.insert(steps.begin(), skill);
  std::string shown = root;
  for (const std::string& s : steps) {
    shown += "/" + s;
    base::Result<int> next = enterFolder(cur.get(), s, shown);
    if (!next.ok()) return next.error();
    cur.reset(*next);
  }
  shown += "/" + file;
  // O_NONBLOCK keeps the open from hanging on a pipe that has no reader. An existing regular file
  // is emptied here, so a later write failure leaves it short.
  base::UniqueFd out(openat(cur.get(), file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK |
                                                         O_NOCTTY | O_CLOEXEC,
                            kFileMode));
  if (!out.valid()) {
    if (errno == ELOOP) return base::Error::Format("{} is a link; not written", shown);
    return sysError("open", shown, errno);
  }
  struct stat st {};
  if (fstat(out.get(), &st) != 0) return sysError("stat", shown, errno);
  if (!S_ISREG(st.st_mode)) return base::Error::Format("{} is not a regular file; not written", shown);
  // The mode given to openat is cut by the umask and ignored for an existing file; with umask 077
  // a new file would end up 0600.
  if (fchmod(out.get(), kFileMode) != 0) return sysError("chmod", shown, errno);
  // One write may take only part of the text, so the loop resumes after the bytes accepted.
  for (size_t done = 0; done < text.size();) {
    ssize_t n = write(out.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("write", shown, errno);
    }
    done += static_cast<size_t>(n);
  }
  // Closed by hand because some file systems report a failed write only at this point.
  if (out.Close() != 0) return sysError("close", shown, errno);
  return {};
}

}  // namespace corvantix::mcp
