#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "base/os/env.h"

namespace {

TEST(EnvPaths, ExtensionAfterEitherSeparator) {
  struct Case {
    const char* name;  // a file name or path as a peer sent it
    const char* want;  // its extension
  };
  const Case cases[] = {
      {"voice/file_12.oga", ".oga"}, {"note.ogg", ".ogg"},     {"a\\b.opus", ".opus"},
      {"a.b/c", ""},                 {"a.b\\c", ""},           {"plain", ""},
      {"archive.tar.gz", ".gz"},     {"dir.d/.hidden", ".hidden"}, {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(base::ExtensionAfterSeparators(c.name), c.want) << c.name;
}

// TMPDIR is read on each call: a test sets it and puts it back.
TEST(EnvPaths, TempDirFollowsTmpdir) {
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old != nullptr ? old : "";
  struct Case {
    const char* tmpdir;  // the value set; nullptr = unset
    const char* want;    // the folder
  };
  const Case cases[] = {{nullptr, "/tmp"}, {"", "/tmp"}, {"/var/tmp///", "/var/tmp"}, {"/", "/"}, {"rel/x", "rel/x"}};
  for (const Case& c : cases) {
    if (c.tmpdir == nullptr) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", c.tmpdir, 1);
    }
    EXPECT_EQ(base::TempDir(), c.want) << (c.tmpdir ? c.tmpdir : "(unset)");
  }
  if (old != nullptr) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

}  // namespace
