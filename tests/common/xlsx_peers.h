// Real spreadsheet programs as test peers: openpyxl under the system Python
// and LibreOffice headless. Both must be installed (scripts/test-packages.txt);
// a missing one fails the test with a message instead of skipping it.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/common/shell.h"
#include "tests/common/temp_dir.h"

namespace shop::testpeers {

using RunResult = testshell::ShellResult;

inline RunResult RunCommand(const std::string& cmd) { return testshell::RunShell(cmd); }

inline std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a Python script with the system interpreter (which has openpyxl);
// the script's stdout is returned. Fails the test when the script fails.
inline std::string Python(const std::string& dir, const std::string& script) {
  static std::atomic<int> n{0};
  std::string path = dir + "/script" + std::to_string(n++) + ".py";
  std::ofstream(path) << "import json, sys\nimport openpyxl\n" << script;
  if (access("/usr/bin/python3", X_OK) != 0) {
    ADD_FAILURE() << "/usr/bin/python3 is missing (install python3-openpyxl)";
    return {};
  }
  RunResult r = RunCommand("/usr/bin/python3 " + ShellQuote(path));
  EXPECT_EQ(r.status, 0) << "python failed:\n" << script << "\n" << r.output;
  return r.output;
}

// Converts `src` with LibreOffice headless into `outdir` (format "xlsx" or
// "csv"); returns the path of the converted file, empty on failure.
inline std::string Soffice(const std::string& src, const std::string& outdir, const std::string& format) {
  if (access("/usr/bin/soffice", X_OK) != 0) {
    ADD_FAILURE() << "LibreOffice is missing: apt-get install -y --no-install-recommends libreoffice-calc-nogui";
    return {};
  }
  // A profile of its own, so tests running side by side do not collide.
  vendara_test::TempDir profile("vendara-lo-");
  RunResult r = RunCommand("/usr/bin/soffice -env:UserInstallation=file://" + profile.str() +
                           " --headless --norestore --convert-to " + format + " --outdir " + ShellQuote(outdir) +
                           " " + ShellQuote(src));
  std::string stem = std::filesystem::path(src).stem().string();
  std::string out = outdir + "/" + stem + "." + format;
  if (r.status != 0 || !std::filesystem::exists(out)) {
    ADD_FAILURE() << "soffice conversion failed: " << r.output;
    return {};
  }
  return out;
}

}  // namespace shop::testpeers
