/*
 * Supplies the outside files the shop depends on: programs linked into the executable, which are
 * unpacked to disk on demand, and model files, which are only looked up. A request for a program
 * goes from `helper` through the table of stored bytes and the target folder to `extractLocked`,
 * which replaces the file only when its content differs. `extract` reaches the same routine with
 * bytes of the caller's own. Both take the process-wide lock first, since `extractLocked` and the
 * digest cache do no locking themselves. Model lookup shares none of that state and takes no lock.
 */
#include "shop/app/bundle.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/embed.h"
#include "base/random.h"
#include "base/sha256.h"

#ifdef VENDARA_STORED_LLAMA_SERVER
VENDARA_DECLARE_EMBEDDED(stored_llama_server);
#endif
#ifdef VENDARA_STORED_WACLI
VENDARA_DECLARE_EMBEDDED(stored_wacli);
#endif

namespace shop::app {

#ifdef _WIN32
const char kExeSuffix[] = ".exe";
#else
// The extern declaration in the header gives this array external linkage; a plain namespace-scope
// const would be private to this source file.
const char kExeSuffix[] = "";
#endif

namespace {

// Serialises every unpacking of the process.
std::mutex& unpackLock() {
  // Built on first use, which the language makes thread-safe, so the lock is ready even for a
  // caller running during static initialisation.
  static std::mutex mu;
  return mu;
}

std::string getenvOr(const char* name) {
  // getenv gives null for an unset name, and a std::string must not be built from null. Unset and
  // empty look the same to callers.
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Whether the file at `target` holds exactly the bytes whose digest is
// `want` (raw SHA-256). A file of another size cannot, so only a file of the right size
// is hashed (streamed, never read whole into memory).
bool sameContent(const std::string& target, size_t size, const std::string& want) {
  int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // Type and size come from the open descriptor, so they describe the very file that is read
  // below, even if the path is replaced meanwhile.
  bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == size;
  if (same) {
    base::Sha256Hasher h;
    static constexpr size_t kChunk = size_t{256} << 10;
    std::unique_ptr<char[]> buf(new char[kChunk]);
    for (;;) {
      ssize_t n = ::read(fd, buf.get(), kChunk);
      // A read interrupted by a signal is repeated. Any other read error counts as different
      // content, so the file gets rewritten.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        same = false;
        break;
      }
      if (n == 0) break;
      h.Update(std::string_view(buf.get(), static_cast<size_t>(n)));
    }
    // After a read error the hasher has seen only part of the file, so `same` is tested first and
    // the digest is then not taken.
    same = same && h.Final() == want;
  }
  ::close(fd);
  return same;
}

// The digest of a stored executable, computed once per process (under the
// unpacking lock).
const std::string& storedDigest(const std::string& name, std::string_view bytes) {
  // Keyed by name alone, so a name must stand for the same bytes throughout the process. Map
  // entries do not move when others are added, which keeps the returned reference valid.
  static std::map<std::string, std::string> digests;
  auto [it, fresh] = digests.try_emplace(name);
  if (fresh) it->second = base::Sha256(bytes);
  return it->second;
}

// Hands the pages of a stored executable back to the system once it has
// been checked or written: the bytes live in the program file, so they are
// read again from there should they ever be needed, and an idle shop does
// not keep megabytes of another program resident.
void releasePages(std::string_view bytes) {
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  // The start is rounded up and the end down, so only whole pages inside the bytes are released
  // and data sharing an edge page is left alone. With 4096-byte pages, bytes from address 5000 to
  // 20000 give begin 8192 and end 16384: two pages.
  uintptr_t begin = (reinterpret_cast<uintptr_t>(bytes.data()) + page - 1) & ~(page - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(bytes.data()) + bytes.size()) & ~(page - 1);
  // Bytes that cover no whole page can give an end at or below the start, and the unsigned
  // difference could then wrap to a huge length.
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

// The caller must hold unpackLock. `want` must be the raw SHA-256 of `bytes`; it is passed in so
// that `helper` can use its cached digest.
base::Result<std::string> extractLocked(const std::string& dir, const std::string& file, std::string_view bytes,
                                        const std::string& want, base::Env* env) {
  std::string target = base::JoinPath(dir, file);
  if (sameContent(target, bytes.size(), want)) return target;

  base::Result<std::string> suffix = base::RandomHex(8);
  if (!suffix.ok()) return suffix.error();
  // Being in the target's folder keeps the rename within one directory. The random part separates
  // processes, which do not share the lock.
  std::string tmp = target + ".new-" + *suffix;
  auto written = env->NewWritableFile(tmp, base::OpenFor::kNew, 0600);
  if (!written.ok()) return written.error();

  base::Error failed = (*written)->Append(bytes);
  // Close runs even after a failed append, but its error counts only when the append succeeded, so
  // the first cause is the one reported.
  if (base::Error closed = (*written)->Close(); closed && !failed) failed = closed;
  written->reset();
  // Execute permission is given under the temporary name, so the file can be run as soon as it
  // carries its final one.
  if (!failed) failed = env->Chmod(tmp, 0755);
  if (!failed) {
    (void)env->Remove(target);  // a missing target is fine; a stuck one shows in the rename
    failed = env->Rename(tmp, target);
  }
  if (failed) {
    (void)env->Remove(tmp);
    return base::Error::Wrap(fmt::format("unpack {}", file), failed);
  }
  return target;
}

}  // namespace

const std::map<std::string, std::string_view>& storedExecutables() {
  // Filled once and not changed afterwards, so it can be read without the lock.
  static const std::map<std::string, std::string_view> table = [] {
    std::map<std::string, std::string_view> t;
#ifdef VENDARA_STORED_LLAMA_SERVER
    t["llama-server"] = VENDARA_EMBEDDED(stored_llama_server);
#endif
#ifdef VENDARA_STORED_WACLI
    t["wacli"] = VENDARA_EMBEDDED(stored_wacli);
#endif
    return t;
  }();
  return table;
}

// The comparison is exact: "/usr/local/bin/wacli" does not match although "wacli" does. `helper`
// does not make this test and treats only an empty path as unset, so its caller has to turn a
// matching name into an empty one.
bool unsetHelperName(std::string_view configured) {
  static const char* const kNames[] = {"/opt/homebrew/bin/llama-server",
                                       "/usr/local/bin/llama-server",
                                       "llama-server",
                                       "llama-server.exe",
                                       "wacli",
                                       "wacli.exe"};
  for (const char* n : kNames) {
    if (configured == n) return true;
  }
  return false;
}

base::Result<std::string> helperDir(base::Platform* platform, base::Env* env) {
  std::string dir = getenvOr("VENDARA_BIN_DIR");
  // The platform is asked only without the override, so VENDARA_BIN_DIR also works where no
  // configuration folder can be found.
  if (dir.empty()) {
    base::Result<std::string> cfg = platform->UserConfigDir();
    if (!cfg.ok()) return cfg.error();
    dir = base::JoinPath(base::JoinPath(*cfg, "vendara"), "bin");
  }
  if (base::Error e = env->MkdirAll(dir, 0755)) return e;
  return dir;
}

base::Result<std::string> helper(const std::string& name, const std::string& configured,
                                 base::Platform* platform, base::Env* env) {
  if (!configured.empty()) return configured;
  const auto& stored = storedExecutables();
  auto it = stored.find(name);
  if (it == stored.end()) return base::Error::Format("{} is not part of this build", name);
  base::Result<std::string> dir = helperDir(platform, env);
  if (!dir.ok()) return dir.error();
  // Needed before the next statement, because storedDigest may add to the shared digest map while
  // the arguments are evaluated.
  std::lock_guard<std::mutex> hold(unpackLock());
  base::Result<std::string> out = extractLocked(*dir, name + kExeSuffix, it->second, storedDigest(name, it->second), env);
  releasePages(it->second);
  return out;
}

// Hashes the bytes on every call, as they have no name to cache a digest under. Their pages are
// not released: the caller may pass ordinary memory, whose content MADV_DONTNEED would discard.
base::Result<std::string> extract(const std::string& dir, const std::string& file, std::string_view bytes,
                                  base::Env* env) {
  std::lock_guard<std::mutex> hold(unpackLock());
  return extractLocked(dir, file, bytes, base::Sha256(bytes), env);
}

std::vector<std::string> modelSearchFolders(base::Platform* platform) {
  std::vector<std::string> out;
  if (std::string env_dir = getenvOr("VENDARA_MODELS"); !env_dir.empty()) out.push_back(env_dir);

  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  // readlink adds no terminating zero, so the length comes from n. On failure both folders derived
  // from the executable are left out.
  if (n > 0) {
    std::string exe(buf, static_cast<size_t>(n));
    if (base::Result<std::string> real = platform->FinalPath(exe); real.ok()) exe = *real;
    std::string exe_dir = base::DirName(exe);
    out.push_back(base::JoinPath(exe_dir, "models"));
    // An executable /opt/v/bin/vendara gives /opt/v/bin/models first, then
    // /opt/v/Resources/models.
    out.push_back(base::JoinPath(base::JoinPath(base::DirName(exe_dir), "Resources"), "models"));
  }
  if (base::Result<std::string> cfg = platform->UserConfigDir(); cfg.ok()) {
    out.push_back(base::JoinPath(base::JoinPath(*cfg, "vendara"), "models"));
  }
  return out;
}

std::string findFile(const std::string& path, base::Platform* platform, base::Env* env) {
  auto exists = [env](const std::string& p) {
    base::Result<base::FileInfo> st = env->Stat(p);
    return st.ok() && st->exists;
  };
  if (path.empty() || exists(path)) return path;
  // The folder part of the path is dropped: "old/place/m.bin" is looked for as "m.bin" directly in
  // each search folder.
  std::string base_name = base::BaseName(path);
  for (const std::string& dir : modelSearchFolders(platform)) {
    std::string candidate = base::JoinPath(dir, base_name);
    if (exists(candidate)) return candidate;
  }
  return path;
}

}  // namespace shop::app
