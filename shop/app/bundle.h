// Outside executables carried inside this program, and model file lookup.
//
// The shop runs two programs of other parties: the local model server
// ("llama-server") and the WhatsApp command-line client ("wacli"). The build
// links a copy of each into the executable (cmake: vendara_embed into
// shop_app); `helper` writes the copy out into the folder of unpacked
// executables the first time it is needed and rewrites it only when its
// SHA-256 differs, so a normal start only reads the file once (and only
// when its size is right: a file of another size is rewritten unhashed).
// The stored bytes are hashed once per process, and their pages are handed
// back to the system after each check, so an idle shop does not keep the
// copies resident. The settings
// `llama_server` and `wacli_bin` may name other copies instead.
//
// Model files are not carried: `findFile` looks a missing one up, by its
// base name, in VENDARA_MODELS, the "models" folder beside the executable,
// the executable's ../Resources/models, and the configuration folder's
// vendara/models.
//
// Thread-safety: every function may be called from any thread; `extract`
// is serialised by one process-wide lock, so two callers never write the
// same file at once.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/os/env.h"
#include "base/error.h"
#include "base/os/platform.h"

namespace shop::app {

// What an unpacked executable's file name ends with on this platform
// (".exe" on Windows, nothing here).
extern const char kExeSuffix[];

// The stored executables by name ("llama-server", "wacli"): the bytes the
// build linked in. A name whose program was not built is absent.
const std::map<std::string, std::string_view>& storedExecutables();

// Whether a configured executable path is one of the names that count as
// not set ("llama-server", "/usr/local/bin/llama-server", "wacli.exe", ...),
// so the stored copy is used instead.
bool unsetHelperName(std::string_view configured);

// The folder of unpacked executables: VENDARA_BIN_DIR when set and not
// empty, else the configuration folder's vendara/bin; created (0755) with
// its parents on every call.
base::Result<std::string> helperDir(base::Platform* platform = base::Platform::Default(),
                                    base::Env* env = base::Env::Default());

// The executable to run for `name`: `configured` unchanged when it is not
// empty (it is not looked at on disk), else the stored copy unpacked into
// helperDir. A name without a stored copy: "<name> is not part of this build".
base::Result<std::string> helper(const std::string& name, const std::string& configured,
                                 base::Platform* platform = base::Platform::Default(),
                                 base::Env* env = base::Env::Default());

// Makes `dir`/`file` hold exactly `bytes` (mode 0755) and returns its path.
// A file that already has the bytes' digest is left untouched; otherwise the
// bytes go into "<file>.new-<random>" beside it, which then replaces it.
// Failures: the temporary file's creation error unchanged, or
// "unpack <file>: <cause>" for a failed write, close, chmod or rename (the
// temporary file is then removed).
base::Result<std::string> extract(const std::string& dir, const std::string& file, std::string_view bytes,
                                  base::Env* env = base::Env::Default());

// The folders findFile searches, in order (each only when it can be formed).
std::vector<std::string> modelSearchFolders(base::Platform* platform = base::Platform::Default());

// The path to use for a model file: `path` itself when empty or when a file
// exists there; else the first search folder holding a file of its base
// name; else `path` unchanged (the caller's open then reports it).
std::string findFile(const std::string& path, base::Platform* platform = base::Platform::Default(),
                     base::Env* env = base::Env::Default());

}  // namespace shop::app
