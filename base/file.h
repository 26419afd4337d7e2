// WritableFile: an open file that bytes are appended to.
//
// The interface lives in base's core so that code without the os folder
// (the logger) can write to a file that someone else opened; base::Env's
// files implement it.
//
//   auto f = env->NewWritableFile(path, base::OpenFor::kTruncate);
//   if (!f.ok()) return f.error();
//   if (base::Error e = (*f)->Append(text)) return e;
//   return (*f)->Close();
//
// Errors read "<operation> <path>: <reason>". A file still open when it is
// destroyed is closed then (a close error is lost: call Close to see it).
//
// Thread-safety: one file is used by one thread at a time; callers that
// share one hold their own lock around it.
#pragma once

#include <string_view>

#include "base/error.h"

namespace base {

// A file open for writing; see the top of this header.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  // Writes all of `data` after what was written before, or fails.
  virtual Error Append(std::string_view data) = 0;
  // Makes what was written durable (fsync).
  virtual Error Sync() = 0;
  // Closes the file; later calls fail. Closing twice is no error.
  virtual Error Close() = 0;
};

}  // namespace base
