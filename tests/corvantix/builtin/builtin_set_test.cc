// The built-in set: every form of the setting, the per-tool switches, the
// shell check, the wrapper and the argument readers.
#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "tests/common/temp_dir.h"

#include "corvantix/builtin/background.h"
#include "corvantix/builtin/builtin.h"
#include "corvantix/toolkit/create_toolkit.h"
#include "corvantix/toolkit/toolkit_sources.h"

namespace corvantix {
namespace {


// Checks which built-in tools a setting yields, in what order, and how the pieces beneath them
// behave. Names reduces a set to its tool names so that membership and order are compared in one
// step. SelectBuiltinsChecked fails when bash is wanted and no shell is found, while
// CreateBuiltinToolsWith still returns the set with a bash that answers with that error. Shell
// lookup reads PATH, which belongs to the whole process, so tests that change it hold a ScopedPath
// for as long as the change must last.
std::vector<std::string> Names(const std::vector<Tool>& tools) {
  std::vector<std::string> out;
  for (const Tool& t : tools) out.push_back(t.Name);
  return out;
}

// Sets PATH for one test and puts it back afterwards.
class ScopedPath {
 public:
  explicit ScopedPath(const char* value) {
    const char* old = std::getenv("PATH");
    // An unset PATH and an empty one are different states, so the flag records which was found and
    // the destructor can restore either.
    had_ = old != nullptr;
    // The text is copied because setenv may invalidate the pointer that getenv returned.
    if (had_) old_ = old;
    setenv("PATH", value, 1);
  }
  ~ScopedPath() {
    if (had_) {
      setenv("PATH", old_.c_str(), 1);
    } else {
      unsetenv("PATH");
    }
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST(BuiltinHints, EveryBuiltinToolHasItsHints) {
  struct Case {
    const char* name;
    ToolHints want;
  };
  // The fields are set by position, so a change in the order of the ToolHints members would
  // silently change what these rows mean.
  const ToolHints ro{true, false, false}, destructive{false, true, false}, web{true, false, true};
  Case cases[] = {
      {"bash", {false, true, true}}, {"read", ro},          {"grep", ro},
      {"glob", ro},                  {"question", ro},      {"todowrite", ro},
      {"bash_output", ro},           {"write", destructive}, {"edit", destructive},
      {"apply_patch", destructive},  {"kill_shell", destructive}, {"notebook_edit", destructive},
      {"webfetch", web},             {"websearch", web},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto it = builtinHints().find(c.name);
    ASSERT_NE(it, builtinHints().end());
    EXPECT_EQ(it->second, c.want);
  }
  // The loop finds the listed names in the table, and the equal size then rules out an entry that
  // is not listed here. A new built-in tool therefore needs a row above.
  EXPECT_EQ(builtinHints().size(), std::size(cases));
  EXPECT_EQ(&builtinHints(), &builtinHints());  // one table, built once
}

TEST(BuiltinSet, EveryFormGivesTheSetInOrder) {
  const std::vector<std::string>& ten = defaultBuiltinToolNames();
  std::vector<std::string> eleven = ten;
  eleven.push_back("notebook_edit");
  BuiltinsConfig cfg;
  cfg.BaseDir = "/tmp";
  BuiltinsConfig full;
  full.Background = std::make_shared<BackgroundShells>();
  // The function returns an empty list and is not called here; its presence alone adds websearch
  // to the set.
  full.WebSearch = [](const base::Context&, const std::string&, int) {
    return base::Result<std::vector<WebSearchResult>>(std::vector<WebSearchResult>{});
  };
  full.NotebookEdit = true;
  std::vector<std::string> fourteen = ten;
  // The optional tools follow the ten default ones in this fixed order, whatever order the fields
  // were set in.
  for (const char* n : {"bash_output", "kill_shell", "websearch", "notebook_edit"}) fourteen.push_back(n);
  struct Case {
    const char* label;
    BuiltinsSetting setting;
    std::vector<std::string> want;
  };
  // A null record pointer counts as an absent setting. A JSON object can switch on notebook_edit,
  // but background shells and search need a registry and a function, which JSON cannot carry, so
  // its flags for them have no effect.
  const std::vector<Case> cases = {
      {"absent", BuiltinsSetting{}, ten},
      {"json null", base::Json(nullptr), ten},
      {"true", base::Json(true), ten},
      {"record", cfg, ten},
      {"record pointer", static_cast<const BuiltinsConfig*>(&cfg), ten},
      {"null record pointer", static_cast<const BuiltinsConfig*>(nullptr), ten},
      {"full record", full, fourteen},
      {"pointer to full record", static_cast<const BuiltinsConfig*>(&full), fourteen},
      {"object with notebook", base::Json{{"notebookEdit", true}}, eleven},
      {"object cannot add background or search",
       base::Json{{"notebookEdit", true}, {"background", true}, {"webSearch", true}}, eleven},
      {"text", base::Json("anything"), ten},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = SelectBuiltinsChecked(c.setting);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(Names(*got), c.want);
    EXPECT_EQ(Names(CreateBuiltinToolsWith(c.setting)), c.want);
    for (const Tool& t : *got) {
      EXPECT_EQ(t.Source, "builtin") << t.Name;
      // The assertion must come before the next line, which dereferences the optional.
      ASSERT_TRUE(t.Hints.has_value()) << t.Name;
      EXPECT_EQ(*t.Hints, builtinHints().at(t.Name)) << t.Name;
      EXPECT_EQ(t.InputSchema["type"], "object") << t.Name;
      EXPECT_EQ(t.InputSchema["additionalProperties"], false) << t.Name;
      EXPECT_FALSE(t.ConcurrencySafe) << t.Name;
    }
  }
}

TEST(BuiltinSet, SwitchesTurnTheSetOrSingleToolsOff) {
  struct Case {
    const char* label;
    base::Json setting;
    bool on;
    std::vector<std::string> dropped;
  };
  // Switches count when they are real booleans. The texts "false" and "no" leave the tools on, and
  // a switch for an unknown name is passed over without an error.
  const std::vector<Case> cases = {
      {"false", false, false, {}},
      {"enabled false", {{"enabled", false}}, false, {}},
      {"disabled true", {{"disabled", true}}, false, {}},
      {"enabled as text", {{"enabled", "false"}}, true, {}},
      {"two tools off", {{"tools", {{"bash", false}, {"grep", false}}}}, true, {"bash", "grep"}},
      {"switch as text", {{"tools", {{"bash", "no"}}}}, true, {}},
      {"unknown name", {{"tools", {{"nosuch", false}}}}, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = SelectBuiltinsChecked(c.setting);
    ASSERT_TRUE(got.ok()) << got.error().message();
    if (!c.on) {
      EXPECT_TRUE(got->empty());
      continue;
    }
    std::vector<std::string> want;
    // Walking the default names keeps their order, so the comparison also shows that dropping a
    // tool does not reorder the others.
    for (const std::string& n : defaultBuiltinToolNames()) {
      if (std::find(c.dropped.begin(), c.dropped.end(), n) == c.dropped.end()) want.push_back(n);
    }
    EXPECT_EQ(Names(*got), want);
  }
  BuiltinsConfig off;
  off.Disabled = true;
  auto none = SelectBuiltinsChecked(off);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(BuiltinSet, NoShellFailsUnlessBashIsSwitchedOff) {
  // This stays in force to the end of the test, so the toolkit check at the bottom also runs
  // without a shell to be found.
  ScopedPath empty("");
  auto failed = SelectBuiltinsChecked(BuiltinsSetting{});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(),
            "no shell interpreter found (tried: bash, sh); set Builtins.Shell, or disable the bash builtin with "
            "Builtins.Tools{\"bash\": false}");

  auto kept = SelectBuiltinsChecked(base::Json{{"tools", {{"bash", false}}}});
  ASSERT_TRUE(kept.ok()) << kept.error().message();
  // Ten default tools less bash leave nine, and read moves to the front. With bash off the missing
  // shell no longer matters.
  EXPECT_EQ(kept->size(), 9u);
  EXPECT_EQ(kept->front().Name, "read");

  // The set itself still builds; its bash answers every call with the error.
  std::vector<Tool> tools = CreateBuiltinToolsWith(BuiltinsSetting{});
  ASSERT_EQ(tools.front().Name, "bash");
  auto r = tools.front().Execute(base::Json{{"command", "echo hi"}}, nullptr);
  ASSERT_TRUE(r.ok());
  // The missing shell arrives as an ordinary tool error with the tool's name in front, so a model
  // can read it.
  EXPECT_TRUE(r->IsError);
  EXPECT_EQ(r->Output, "bash: " + failed.error().message());
  EXPECT_TRUE(r->Metadata.is_null());

  // A configured shell is taken as given, not looked up.
  auto configured = SelectBuiltinsChecked(base::Json{{"shell", {"/nonexistent/sh", 7, "-c"}}});
  ASSERT_TRUE(configured.ok()) << configured.error().message();
  // Entries that are not text are dropped, so the 7 vanishes and two parts remain.
  EXPECT_EQ(*BuiltinShellFor(base::Json{{"shell", {"/nonexistent/sh", 7, "-c"}}}),
            (std::vector<std::string>{"/nonexistent/sh", "-c"}));

  // The toolkit fails the same way.
  ToolkitOptions o;
  auto tk = CreateToolkit(base::Background(), o);
  ASSERT_FALSE(tk.ok());
  EXPECT_EQ(tk.error().message(), failed.error().message());
}

TEST(BuiltinSet, CurrentFolderOnPathDoesNotCount) {
  vendara_test::TempDir dir;
  for (const char* n : {"bash", "sh"}) {
    std::string p = (dir.path() / n).string();
    FILE* f = fopen(p.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("#!/bin/false\n", f);
    fclose(f);
    // The files must be executable, or the lookup would pass them over for that reason and the
    // test would prove nothing about the working folder.
    chmod(p.c_str(), 0755);
  }
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  // The answer is kept in a variable so that PATH and the working folder are back in place before
  // it is checked.
  bool viaCwd = false;
  {
    // Programs in the working folder, reached only through "" and ".".
    ScopedPath cwdOnly(":.");
    viaCwd = DetectShell().ok();
  }
  // The rest of the test, and other tests in this process, rely on the old working folder, so it
  // is restored before the temporary folder is removed.
  ASSERT_EQ(chdir(old), 0);
  EXPECT_FALSE(viaCwd);
  // Here the same folder is named by its path and does count. Both programs are present, so the
  // result shows that bash is preferred to sh, and it holds the plain name, not the full path.
  ScopedPath named(dir.path().c_str());
  auto found = DetectShell();
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, (std::vector<std::string>{"bash", "-c"}));
}

TEST(BuiltinSet, EnvironmentFromSettings) {
  // The fraction is cut off, so 2.7 gives 2 ms.
  BuiltinEnv e = NewBuiltinEnv(base::Json{{"killGraceMs", 2.7}, {"baseDir", "/srv/x"}, {"confineToBaseDir", true}});
  EXPECT_EQ(e.KillGrace().count(), 2);
  EXPECT_EQ(e.Dir(), "/srv/x");
  EXPECT_TRUE(e.confine);
  for (base::Json g : {base::Json(-5), base::Json(0), base::Json("300")}) {
    // A negative number, zero and a text all fall back to the default grace of 2000 ms, so the
    // setting cannot ask for a kill without grace.
    EXPECT_EQ(NewBuiltinEnv(base::Json{{"killGraceMs", g}}).KillGrace().count(), 2000) << g.dump();
  }
  BuiltinEnv configured = NewBuiltinEnv(base::Json{{"shell", {"bash", "-c"}}});
  EXPECT_EQ(configured.ShellLabel(), "bash -c");
  ScopedPath empty("");
  // Building the environment does not fail without a shell; the error is kept in shellErr and the
  // label stays empty.
  BuiltinEnv none = NewBuiltinEnv(BuiltinsSetting{});
  EXPECT_EQ(none.ShellLabel(), "");
  EXPECT_TRUE(none.shellErr);
}

TEST(BuiltinSet, WrapperAndArguments) {
  int calls = 0;
  // The wrapper stands between the caller and the body: it turns null arguments into an empty
  // object, and an exception from the body into an error result with the tool's name in front.
  Tool t = BuiltinRecord("grep", "d", ObjectSchema(base::Json::object(), {}),
                         [&](const base::Json& args, const ToolContext*) -> ToolResult {
                           ++calls;
                           EXPECT_TRUE(args.is_object());
                           if (args.contains("boom")) throw std::runtime_error("index out of range");
                           return BOk("fine");
                         });
  auto ok = t.Execute(nullptr, nullptr);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->Output, "fine");
  auto failed = t.Execute(base::Json{{"boom", 1}}, nullptr);
  // The result is still ok after the throw, so callers see a failed tool and not a failed call.
  ASSERT_TRUE(failed.ok());
  EXPECT_TRUE(failed->IsError);
  EXPECT_EQ(failed->Output, "grep: index out of range");
  EXPECT_TRUE(failed->Metadata.is_null());
  EXPECT_EQ(calls, 2);

  base::Json args = {{"s", "x"}, {"e", ""}, {"n", 12}, {"b", true}, {"t", "true"}};
  // The second value tells an empty text that was given from an argument that is missing or of
  // another type. For "e" the pair is empty and true, for the number 12 it is empty and false.
  EXPECT_EQ(ArgString(args, "s"), std::make_pair(std::string("x"), true));
  EXPECT_EQ(ArgString(args, "e"), std::make_pair(std::string(), true));
  EXPECT_EQ(ArgString(args, "n"), std::make_pair(std::string(), false));
  EXPECT_TRUE(ArgBool(args, "b"));
  // A text is not converted, so "true" in quotes counts as false, the same as a missing argument.
  EXPECT_FALSE(ArgBool(args, "t"));
  EXPECT_FALSE(ArgBool(args, "missing"));

  // Null arguments reach the bash body as {}.
  std::vector<Tool> tools = CreateBuiltinToolsWith(base::Json{{"shell", {"sh", "-c"}}});
  auto r = tools.front().Execute(nullptr, nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Output, "bash: command is required");
}

TEST(BuiltinSet, RelayNamesCheckedAgainstTheRealSet) {
  Tool relay;
  relay.Name = "kill_shell";
  relay.Source = kSourceRelay;
  auto names = builtinToolNames();
  EXPECT_EQ(names.size(), 10u);
  EXPECT_EQ(names.count("bash"), 1u);
  ToolkitOptions o;
  // The built-in set is switched off here and a relay tool called read is still refused, so the
  // name stays reserved whether or not the built-in one is in use.
  o.Builtins = base::Json(false);
  relay.Name = "read";
  o.Tools = {relay};
  EXPECT_FALSE(CreateToolkit(base::Background(), o).ok());
}

}  // namespace
}  // namespace corvantix
