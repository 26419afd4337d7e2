// Running a test peer (a command line through /bin/sh) and collecting what
// it printed. Shared by the tests of every layer; no project code.
#pragma once

#include <stdio.h>
#include <sys/wait.h>

#include <string>

namespace testshell {

struct ShellResult {
  bool ran = false;    // the shell could be started
  int status = -1;     // exit status, -1 when it did not run or was killed
  std::string output;  // standard output and error together
};

// Where the error stream of a command goes.
enum class ErrStream {
  kJoined,     // into the collected output
  kInherited,  // to the test's own error stream, so the output stays parseable
};

// Runs `cmd` through the shell and collects its output; by default its error
// stream is joined to that output (of every command in `cmd`, not only the
// last one of a list).
inline ShellResult RunShell(const std::string& cmd, ErrStream err = ErrStream::kJoined) {
  ShellResult r;
  FILE* p = popen((err == ErrStream::kJoined ? "{ " + cmd + "\n} 2>&1" : cmd).c_str(), "r");
  if (p == nullptr) return r;
  r.ran = true;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

}  // namespace testshell
