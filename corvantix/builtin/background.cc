/*
 * Keeps shell commands running past the tool call that started them and offers two tools that read
 * and stop them. A job goes from Start into a table keyed by a running number, and a lookup by id
 * hands out a shared pointer, so a job stays alive while in use. The registry's lock covers only
 * its number and table: starting, reading, signalling and waiting happen outside it, so a slow
 * stop of one job does not block lookups of others. Ended jobs stay in the table, so their
 * remaining output and status can still be read.
 */
#include "corvantix/builtin/background.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "corvantix/builtin/builtin.h"

namespace corvantix::inline builtin {

BgJob::BgJob(std::string id, std::string command, std::unique_ptr<ShellJob> job, std::chrono::milliseconds grace)
    : id_(std::move(id)),
      command_(std::move(command)),
      started_(std::chrono::system_clock::now()),
      job_(std::move(job)),
      grace_(grace) {}

BgInfo BgJob::Info() const {
  BgInfo i;
  i.id = id_;
  i.command = command_;
  i.started = started_;
  i.running = !job_->Done();
  // While the job runs, exitCode keeps its default 0, so callers must test running first. After
  // the end, no error gives 0, a normal exit with an error gives its code, and other ends give -1.
  if (!i.running) {
    base::ExitStatus st = job_->Status();
    i.exitCode = !job_->Err() ? 0 : (st.Exited ? st.Code : -1);
  }
  // Kill sets killed_ before it signals, and this read comes after Done, so a job that a kill
  // ended never shows as merely exited.
  std::lock_guard<std::mutex> l(mu_);
  i.killed = killed_;
  return i;
}

std::string BgJob::TakeNew() {
  std::lock_guard<std::mutex> l(mu_);
  // The lock spans both the read and the move of the mark, so two readers at once cannot get the
  // same output. With read_ at 10 and 25 bytes produced, this call takes the last 15 and the next
  // one starts at 25.
  auto [text, end] = job_->OutputFrom(read_);
  read_ = end;
  return text;
}

bool BgJob::Kill() {
  if (job_->Done()) return false;
  {
    // The lock is released before signalling, otherwise Info and TakeNew would block for the whole
    // grace period.
    std::lock_guard<std::mutex> l(mu_);
    killed_ = true;
  }
  (void)job_->Signal(true);
  if (!job_->WaitFor(grace_)) {
    (void)job_->Signal(false);
    // This wait has no limit: after the forced signal the call returns only once the job has
    // ended.
    job_->Wait();
  }
  return true;
}

std::string BgStatus(const BgInfo& info) {
  // Running wins over killed, so a job inside its grace period still reads "running".
  if (info.running) return "running";
  if (info.killed) return "killed";
  return fmt::format("exited with code {}", info.exitCode);
}

BackgroundShells::~BackgroundShells() { CloseAll(); }

base::Result<std::shared_ptr<BgJob>> BackgroundShells::Start(const std::vector<std::string>& argv,
                                                             const std::string& command, const std::string& dir,
                                                             std::chrono::milliseconds grace) {
  // A failed start returns before next_ is raised, so it uses up no id; the first job that starts
  // is "bg1".
  auto job = ShellJob::Start(argv, command, dir);
  if (!job.ok()) return job.error();
  std::lock_guard<std::mutex> l(mu_);
  int64_t n = ++next_;
  auto j = std::make_shared<BgJob>(fmt::format("bg{}", n), command, std::move(*job), grace);
  jobs_[n] = j;
  return j;
}

std::shared_ptr<BgJob> BackgroundShells::Get(const std::string& id) const {
  // The shortest id is "bg" plus one digit, hence three characters. The scan compares whole ids,
  // so "bg01" does not find "bg1".
  if (id.size() < 3 || id.compare(0, 2, "bg") != 0) return nullptr;
  std::lock_guard<std::mutex> l(mu_);
  for (const auto& [n, j] : jobs_) {
    if (j->Id() == id) return j;
  }
  return nullptr;
}

bool BackgroundShells::Kill(const std::string& id) {
  std::shared_ptr<BgJob> j = Get(id);
  return j != nullptr && j->Kill();
}

std::vector<BgInfo> BackgroundShells::List() const {
  std::vector<std::shared_ptr<BgJob>> jobs;
  {
    std::lock_guard<std::mutex> l(mu_);
    // The numeric key lists bg2 before bg10, which an order by id text would not.
    for (const auto& [n, j] : jobs_) jobs.push_back(j);
  }
  std::vector<BgInfo> out;
  for (const auto& j : jobs) out.push_back(j->Info());
  return out;
}

void BackgroundShells::CloseAll() {
  std::vector<std::shared_ptr<BgJob>> jobs;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& [n, j] : jobs_) jobs.push_back(j);
  }
  // Jobs are stopped one after another, so the grace periods can add up; ended jobs return at
  // once.
  for (const auto& j : jobs) j->Kill();
}

// ---- the two tools ----

namespace {

base::Json IdSchema() {
  return ObjectSchema({{"id", Prop("string", "The background shell id bash returned")}}, {"id"});
}

std::string Quote(const std::string& s) { return base::Json(s).dump(); }

}  // namespace

Tool BashOutputTool(std::shared_ptr<const BuiltinEnv> env) {
  return BuiltinRecord(
      "bash_output",
      "Read the output a background bash command (started with run_in_background) produced since the last read, "
      "and whether it is still running.",
      IdSchema(), [env](const base::Json& args, const ToolContext*) {
        std::string id = ArgString(args, "id").first;
        std::shared_ptr<BgJob> j = env->bg->Get(id);
        if (j == nullptr) return BErr(fmt::format("bash_output: no background shell {}", Quote(id)));
        // What the job writes after this read stays beyond the mark for the next call.
        std::string fresh = j->TakeNew();
        BgInfo info = j->Info();
        std::string status = BgStatus(info);
        // The metadata keeps the first word only: "exited with code 3" becomes "exited", while
        // "running" has no blank and is kept whole.
        base::Json meta{{"id", id}, {"status", status.substr(0, status.find(' '))}};
        if (!info.running && !info.killed) meta["exitCode"] = info.exitCode;
        return BOk(fmt::format("{}\n[status: {}]", fresh, status), std::move(meta));
      });
}

Tool KillShellTool(std::shared_ptr<const BuiltinEnv> env) {
  return BuiltinRecord("kill_shell", "Stop a background bash command and everything it started.", IdSchema(),
                       [env](const base::Json& args, const ToolContext*) {
                         std::string id = ArgString(args, "id").first;
                         std::shared_ptr<BgJob> j = env->bg->Get(id);
                         if (j == nullptr) return BErr(fmt::format("kill_shell: no background shell {}", Quote(id)));
                         if (j->Kill()) {
                           return BOk(fmt::format("Killed background shell {}", id),
                                      base::Json{{"id", id}, {"killed", true}});
                         }
                         return BOk(fmt::format("Background shell {} had already {}", id, BgStatus(j->Info())),
                                    base::Json{{"id", id}, {"killed", false}});
                       });
}

}  // namespace corvantix::builtin
