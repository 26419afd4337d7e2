// Opening the files of the tools: with confinement the open itself stays
// beneath the base folder (a link swapped in after the path check cannot
// lead out), and only plain files are read or written (no FIFO, device or
// folder, which could block or do more than store bytes).
//
// Thread-safety: plain functions.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "corvantix/builtin/builtin.h"

namespace corvantix::inline builtin {

// Opens `resolved` (a path ResolvePath gave) with open(2) `flags` and `mode`;
// with confinement the open stays beneath the base folder. The caller owns
// the descriptor.
base::Result<int> OpenInside(const BuiltinEnv& env, const std::string& resolved, int flags, int mode);
// Reads the plain file at `resolved` in order, handing each piece read (at
// most 64 KiB) to `sink` with the file's size when opened.
base::Error ReadPlainChunks(const BuiltinEnv& env, const std::string& resolved,
                            const std::function<void(std::string_view chunk, uint64_t size)>& sink);
// The whole content of the plain file at `resolved` (a path ResolvePath gave).
base::Result<std::string> ReadPlainFile(const BuiltinEnv& env, const std::string& resolved);
// Makes the missing parent folders of `resolved` (a path ResolvePath gave)
// with the bits `mode`. Without confinement: every missing ancestor of the
// absolute path. With it: only beneath the base, one folder at a time, each
// made with mkdirat and opened without following links before the next is
// made in it, so a folder swapped for a link after the path check cannot
// lead outside (the walk stops with an error instead).
base::Error MakeParentFolders(const BuiltinEnv& env, const std::string& resolved, int mode = 0755);
// The walk itself: makes each folder of `rel` ("/"-separated, no "..")
// below the folder `dir`, refusing any element that is a link or no folder.
base::Error MakeFoldersBeneath(const std::string& dir, const std::string& rel, int mode);
// Writes `data` as the whole content of the file at `resolved`, in place:
// made with 0644 when missing, otherwise truncated (its bits stay).
base::Error WritePlainFile(const BuiltinEnv& env, const std::string& resolved, std::string_view data);

}  // namespace corvantix::builtin
