// The bash tool: one shell command in the foreground (or handed to the
// background registry), its whole process tree stopped on time-out or
// cancellation.
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "base/context.h"
#include "base/strings.h"
#include "corvantix/builtin/background.h"
#include "corvantix/builtin/builtin.h"
#include "corvantix/builtin/shell_job.h"

namespace corvantix::inline builtin {

namespace {

using Clock = std::chrono::steady_clock;

// Checks the arguments first, then takes one of two ways: a background start returns as soon as
// the job is registered, a foreground run polls until the command ends, the deadline passes or the
// context is cancelled.
ToolResult RunBash(const BuiltinEnv& env, const base::Json& args, const ToolContext* tc) {
  std::string command = ArgString(args, "command").first;
  if (command.empty()) return BErr("bash: command is required");
  // The shell gets the command as a C string, which would end at the zero.
  if (command.find('\0') != std::string::npos) {
    return BErr(fmt::format("bash: command {} holds a zero character", base::Quote(command)));
  }
  auto argv = env.ShellArgv();
  if (!argv.ok()) return BErr(fmt::format("bash: {}", argv.error().message()));
  std::string dir;
  // A workdir that is absent, empty or not a string falls back to the environment's folder; a
  // given one must pass ResolvePath.
  if (auto [w, ok] = ArgString(args, "workdir"); ok && !w.empty()) {
    auto r = env.ResolvePath(w);
    if (!r.ok()) return BErr(fmt::format("bash: {}", r.error().message()));
    dir = *r;
  } else {
    dir = env.Dir();
  }
  // Results from here on carry the shell label; the failures above return without metadata.
  base::Json meta{{"shell", env.ShellLabel()}};

  // Without a registry the flag is ignored and the command runs in the foreground.
  if (env.bg != nullptr && ArgBool(args, "run_in_background")) {
    auto j = env.bg->Start(*argv, command, dir, env.KillGrace());
    if (!j.ok()) return BErr(fmt::format("bash: {}", j.error().message()), meta);
    meta["backgroundId"] = (*j)->Id();
    return BOk(fmt::format("Started background shell {}. Read its output with bash_output, stop it with kill_shell.",
                           (*j)->Id()),
               meta);
  }

  int64_t timeoutMs = 60000;
  if (auto [n, ok] = argNumber(args, "timeout"); ok && std::isfinite(n)) {
    // Casting a double outside the int64_t range is undefined, so extremes are replaced first:
    // 1e19 becomes INT64_MAX / 2 and -1e19 becomes -1, while 1500.7 is cut to 1500. The deadline
    // below caps the wait at 2^40 ms, so adding it to the clock cannot overflow.
    timeoutMs = n >= 9.2e18 ? INT64_MAX / 2 : (n <= -9.2e18 ? -1 : static_cast<int64_t>(n));
  }
  base::Context ctx = tc != nullptr ? tc->Ctx : base::Background();

  auto started = ShellJob::Start(*argv, command, dir);
  if (!started.ok()) return BErr(fmt::format("bash: {}", started.error().message()), meta);
  std::unique_ptr<ShellJob> job = std::move(*started);

  // Wait for the first of: the command ends, the deadline, the cancellation.
  Clock::time_point deadline =
      timeoutMs <= 0 ? Clock::now() : Clock::now() + std::chrono::milliseconds(std::min<int64_t>(timeoutMs, 1LL << 40));
  const char* reason = nullptr;
  base::CancelRegistration reg;
  while (true) {
    // The end is tested first, so a command that has finished counts as finished even if the
    // deadline passed meanwhile. A timeout of 0 or less puts the deadline at now, and the first
    // pass stops any command still running.
    if (job->Done()) break;
    if (ctx.Done()) {
      reason = "cancelled";
      break;
    }
    Clock::time_point now = Clock::now();
    if (now >= deadline) {
      reason = "timeout";
      break;
    }
    // Short slices keep a cancellation prompt without a second waiter.
    job->WaitFor(std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(20)));
  }

  if (reason == nullptr) {
    job->SettleOutput();
    std::string out = job->Output();
    base::Error err = job->Err();
    if (!err) {
      meta["exitCode"] = 0;
      return BOk(out, meta);
    }
    base::ExitStatus st = job->Status();
    // A normal exit with an error reports the output followed by the code; any other end has no
    // code, so exitCode stays out of the metadata.
    if (st.Exited) {
      meta["exitCode"] = st.Code;
      return BErr(fmt::format("{}\nbash: command exited with code {}", out, st.Code), meta);
    }
    return BErr(fmt::format("bash: {}", err.message()), meta);
  }

  // The first signal gives the tree the grace period to end by itself, and only then is the forced
  // one sent. killedTree is true when at least one of the signals was sent without error.
  base::Error first = job->Signal(true);
  bool killed = !first;
  if (!job->WaitFor(env.KillGrace())) {
    base::Error forced = job->Signal(false);
    killed = killed || !forced;
    job->Wait();
  }
  job->SettleOutput();
  std::string out = job->Output();
  // The conversion to std::string makes this compare the text; two char pointers would compare
  // addresses.
  meta["timedOut"] = std::string(reason) == "timeout";
  meta["killedTree"] = killed;
  if (meta["timedOut"].get<bool>()) {
    return BErr(fmt::format("bash: command timed out after {}ms\n{}", timeoutMs, out), meta);
  }
  return BErr(fmt::format("bash: command cancelled\n{}", out), meta);
}

}  // namespace

Tool BashTool(std::shared_ptr<const BuiltinEnv> env) {
  base::Json props{{"command", Prop("string", "The shell command to run")},
                   {"workdir", Prop("string", "Working directory (default: process cwd)")},
                   {"timeout", Prop("number", "Timeout in milliseconds (default 60000)")},
                   {"description", Prop("string", "Human-readable description of the command")}};
  // The property is offered under the same condition RunBash tests, so the schema does not promise
  // a background run that would be ignored.
  if (env->bg != nullptr) {
    props["run_in_background"] =
        Prop("boolean",
             "Start the command and return at once with a background shell id; read it with bash_output, stop it "
             "with kill_shell. No timeout applies.");
  }
  return BuiltinRecord("bash", "Run a shell command and return its combined stdout+stderr. Non-zero exit is an error.",
                       ObjectSchema(std::move(props), {"command"}),
                       [env](const base::Json& args, const ToolContext* tc) { return RunBash(*env, args, tc); });
}

}  // namespace corvantix::builtin
