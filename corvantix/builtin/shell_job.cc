#include "corvantix/builtin/shell_job.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "base/os/platform.h"

namespace corvantix::inline builtin {

struct ShellJob::State {
  mutable std::mutex mu;                   // guards the fields below
  mutable std::condition_variable cv;      // signalled on done and on eof
  std::string buf;                         // output so far, never trimmed
  bool done = false;                       // the shell has been waited for
  bool eof = false;                        // the output stream has closed
  base::Error err;                         // the wait result
  base::ExitStatus status;                 // how the shell ended
  std::unique_ptr<base::Process> proc;     // the shell
};

base::Result<std::unique_ptr<ShellJob>> ShellJob::Start(const std::vector<std::string>& argv,
                                                        const std::string& command, const std::string& dir) {
  if (argv.empty()) return base::Error::New("no shell program");
  base::ProcessOptions o;
  o.Argv = argv;
  o.Argv.push_back(command);
  o.Dir = dir;
  o.Stdin = base::Stdio::kNull;
  o.Stdout = base::Stdio::kPipe;
  o.MergeStderr = true;
  auto p = base::Process::Start(std::move(o));
  if (!p.ok()) return p.error();
  std::unique_ptr<ShellJob> job(new ShellJob());
  job->st_ = std::make_shared<State>();
  job->pid_ = (*p)->Pid();
  int fd = (*p)->Stdout();
  job->st_->proc = std::move(*p);
  std::shared_ptr<State> st = job->st_;
  // The reader stops at end of stream, or when the job is dropped.
  base::Error e = job->threads_.Go([st, fd](const base::Context& ctx) {
    char chunk[8192];
    while (!ctx.Done()) {
      pollfd pf{fd, POLLIN, 0};
      int r = poll(&pf, 1, 100);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) continue;
      ssize_t n = read(fd, chunk, sizeof chunk);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      std::lock_guard<std::mutex> l(st->mu);
      st->buf.append(chunk, static_cast<size_t>(n));
    }
    std::lock_guard<std::mutex> l(st->mu);
    st->eof = true;
    st->cv.notify_all();
  });
  if (e) {
    job->st_->proc->Kill();
    return e;
  }
  e = job->threads_.Go([st](const base::Context&) {
    base::Error err = st->proc->Wait();
    base::ExitStatus status = st->proc->Status();
    std::unique_lock<std::mutex> l(st->mu);
    // The shell's last words may still be in the pipe: the command counts as
    // ended once they are read, or after a short while when a process it
    // left running holds the stream open.
    st->cv.wait_for(l, std::chrono::milliseconds(200), [&] { return st->eof; });
    st->err = err;
    st->status = status;
    st->done = true;
    st->cv.notify_all();
  });
  if (e) {
    job->st_->proc->Kill();
    return e;
  }
  return job;
}

ShellJob::~ShellJob() {
  if (st_ == nullptr) return;
  if (!Done()) st_->proc->Kill();
  threads_.Stop();
}

std::string ShellJob::Output() const {
  std::lock_guard<std::mutex> l(st_->mu);
  return st_->buf;
}

std::pair<std::string, size_t> ShellJob::OutputFrom(size_t from) const {
  std::lock_guard<std::mutex> l(st_->mu);
  if (from >= st_->buf.size()) return {std::string(), st_->buf.size()};
  return {st_->buf.substr(from), st_->buf.size()};
}

bool ShellJob::WaitFor(std::chrono::steady_clock::duration d) const {
  std::unique_lock<std::mutex> l(st_->mu);
  return st_->cv.wait_for(l, d, [&] { return st_->done; });
}

void ShellJob::Wait() const {
  std::unique_lock<std::mutex> l(st_->mu);
  st_->cv.wait(l, [&] { return st_->done; });
}

bool ShellJob::Done() const {
  std::lock_guard<std::mutex> l(st_->mu);
  return st_->done;
}

base::Error ShellJob::Err() const {
  std::lock_guard<std::mutex> l(st_->mu);
  return st_->err;
}

base::ExitStatus ShellJob::Status() const {
  std::lock_guard<std::mutex> l(st_->mu);
  return st_->status;
}

void ShellJob::SettleOutput() const {
  std::unique_lock<std::mutex> l(st_->mu);
  st_->cv.wait_for(l, std::chrono::milliseconds(200), [&] { return st_->eof; });
}

base::Error ShellJob::Signal(bool soft) const {
  base::Platform* p = base::Platform::Default();
  return soft ? p->TerminateProcessTree(pid_) : p->KillProcessTree(pid_);
}

}  // namespace corvantix::builtin
