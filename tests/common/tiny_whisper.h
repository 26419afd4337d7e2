// The tiny whisper.cpp model of scripts/tiny-whisper-model.py, made for a
// test or benchmark of the real speech engine (no speech model can be
// downloaded here). It transcribes nonsense, through every stage of the
// engine. Needs no test framework, so benchmarks use it too; the including
// target defines VENDARA_SOURCE_DIR.
#pragma once

#include <string>

#include "tests/common/shell.h"

namespace vendara_test {

// A model file made on disk.
struct TinyWhisper {
  std::string path;   // the model file; empty when it could not be made
  std::string error;  // why it could not be made
};

// Writes the tiny model into `dir`/`name`.
inline TinyWhisper makeTinyWhisper(const std::string& dir, const std::string& name = "tiny-whisper.bin") {
  TinyWhisper m;
  const std::string out = dir + "/" + name;
  testshell::ShellResult r = testshell::RunShell("/usr/bin/python3 '" VENDARA_SOURCE_DIR
                                                 "/scripts/tiny-whisper-model.py' '" + out + "'");
  if (r.status != 0) {
    m.error = "tiny-whisper-model.py: " + r.output;
    return m;
  }
  m.path = out;
  return m;
}

}  // namespace vendara_test
