/*
 * Starts child programs with chosen pipes, working folder and environment, and collects how they
 * ended. Process::Start forks, learns through a status pipe whether exec worked, and hands back a
 * Process holding the parent's pipe ends. Each child leads its own process group, which the
 * context, the timeout, Kill and the destructor end with SIGKILL. Those paths share one State,
 * whose mutex and reaped flag keep a signal from going to a pid that Wait has given back.
 * LineReader and ReadAll read descriptors with a size cap, and Run joins start, read and wait into
 * one call.
 */
#include "base/os/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/strings.h"

extern char** environ;

namespace base {

// Shared by the Process and the kill callback on its context, so the callback never depends on the
// Process object itself. Start sets pid before sharing it and nothing changes it later, which is
// why Pid reads it without the lock.
struct Process::State {
  std::mutex mu;
  pid_t pid = -1;
  bool reaped = false;     // waitpid collected the child; its pid may be reused
  bool by_context = false;  // the context or the timeout killed it
  ExitStatus status;
};

namespace {

// A descriptor >= 3 with close-on-exec, so that dup2 onto 0..2 in the child
// never clobbers another of our pipe ends.
int HighFd(int fd) {
  if (fd < 0 || fd >= 3) return fd;
  int high = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return high;
}

// When only one end could be moved up, the other is still open in fds; Start's close_all closes
// it.
bool MakePipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  fds[0] = HighFd(fds[0]);
  fds[1] = HighFd(fds[1]);
  return fds[0] >= 0 && fds[1] >= 0;
}

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGKILL: return "killed";
    case SIGTERM: return "terminated";
    case SIGINT: return "interrupt";
    case SIGHUP: return "hangup";
    case SIGSEGV: return "segmentation fault";
    case SIGABRT: return "aborted";
    case SIGPIPE: return "broken pipe";
    default: return LowerFirstAscii(strsignal(sig));
  }
}

// Runs in the forked child: only async-signal-safe calls until exec.
// `parent` > 0: the child gets SIGKILL when the starting thread ends.
[[noreturn]] void ChildExec(char* const* argv, char* const* envp, const char* dir, const int stdio[3], int errfd,
                            pid_t parent) {
  // The signal mask survives exec, so signals blocked in the starting thread would stay blocked in
  // the new program.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // An ignored signal stays ignored across exec too.
  signal(SIGPIPE, SIG_DFL);
  // The child's pid becomes its group id, so kill(-pid) also reaches the processes it starts that
  // stay in the group.
  setpgid(0, 0);
  for (int i = 0; i < 3; i++) {
    // dup2 leaves close-on-exec off on the copy, so 0..2 survive exec while the pipe ends they
    // came from close. An inherited stream is copied onto itself, which changes nothing.
    if (dup2(stdio[i], i) < 0) goto fail;
  }
  // Keep the error pipe at fd 3 (it closes on exec) and close everything above.
  if (dup2(errfd, 3) < 0) goto fail;
  fcntl(3, F_SETFD, FD_CLOEXEC);
  if (parent > 0) {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) goto fail;
    // The parent may have died between fork and prctl: then no signal
    // comes, and we were already handed to another process.
    if (getppid() != parent) _exit(127);
  }
  if (syscall(SYS_close_range, 4U, ~0U, 0U) != 0) {
    // Without close_range, descriptors are closed one by one, below 65536 when the limit is
    // unknown or larger.
    long max = sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 65536) max = 65536;
    for (int fd = 4; fd < max; fd++) close(fd);
  }
  if (dir != nullptr && chdir(dir) != 0) goto fail;
  execvpe(argv[0], argv, envp);
fail:
  int e = errno;
  ssize_t ignored = write(3, &e, sizeof e);
  (void)ignored;
  // Plain exit would run the parent's exit handlers and flush its stdio buffers a second time, as
  // fork copied both.
  _exit(127);
}

}  // namespace

Result<std::unique_ptr<Process>> Process::Start(ProcessOptions opts) {
  if (opts.Argv.empty() || opts.Argv[0].empty()) return Error::New("exec: no command");
  if (Error e = opts.Ctx.Err()) return e;
  const std::string& name = opts.Argv[0];

  // Everything the child needs is built before fork.
  std::vector<char*> argv;
  for (std::string& a : opts.Argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_strings;
  // An inherited variable is dropped when opts.Env names the same key: with "HOME=/x" in opts.Env,
  // the inherited HOME goes and only "HOME=/x" reaches the child.
  for (char** e = environ; e != nullptr && *e != nullptr; e++) {
    std::string_view kv = *e;
    std::string_view key = kv.substr(0, kv.find('='));
    bool replaced = false;
    for (const std::string& add : opts.Env) {
      if (std::string_view(add).substr(0, add.find('=')) == key) replaced = true;
    }
    if (!replaced) env_strings.emplace_back(kv);
  }
  for (const std::string& add : opts.Env) env_strings.push_back(add);
  std::vector<char*> envp;
  // Pointers are taken only once env_strings is complete, because growing the vector would move
  // its strings.
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  devnull = HighFd(devnull);
  if (devnull < 0) return Error::Format("open /dev/null: {}", LowerFirstAscii(std::strerror(errno)));
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, status_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in, out, err, status_pipe}) {
      CloseFd(p[0]);
      CloseFd(p[1]);
    }
    CloseFd(devnull);
  };
  auto pipe_error = [&] {
    // The message is built before close_all, since close may change errno.
    Error e = Error::Format("pipe: {}", LowerFirstAscii(std::strerror(errno)));
    close_all();
    return e;
  };
  if (opts.Stdin == Stdio::kPipe && !MakePipe(in)) return pipe_error();
  if (opts.Stdout == Stdio::kPipe && !MakePipe(out)) return pipe_error();
  if (opts.Stderr == Stdio::kPipe && !opts.MergeStderr && !MakePipe(err)) return pipe_error();
  if (!MakePipe(status_pipe)) return pipe_error();

  auto pick = [&](Stdio s, int pipe_end, int own) {
    switch (s) {
      case Stdio::kPipe: return pipe_end;
      case Stdio::kInherit: return own;
      default: return devnull;
    }
  };
  int stdio[3];
  stdio[0] = pick(opts.Stdin, in[0], 0);
  stdio[1] = pick(opts.Stdout, out[1], 1);
  // Merged stderr takes whatever stdout got, be it pipe, inherited stream or /dev/null.
  stdio[2] = opts.MergeStderr ? stdio[1] : pick(opts.Stderr, err[1], 2);
  const char* dir = opts.Dir.empty() ? nullptr : opts.Dir.c_str();
  const pid_t parent = opts.KillWithParent ? getpid() : 0;

  pid_t pid = fork();
  if (pid < 0) {
    Error e = Error::Format("fork/exec {}: {}", name, LowerFirstAscii(std::strerror(errno)));
    close_all();
    return e;
  }
  if (pid == 0) ChildExec(argv.data(), envp.data(), dir, stdio, status_pipe[1], parent);
  setpgid(pid, pid);  // also done by the child; whichever runs first wins

  // The parent's copy of the write end must go first: the read below sees the end of the pipe only
  // when no writer is left.
  CloseFd(status_pipe[1]);
  int child_errno = 0;
  ssize_t n;
  do {
    // A successful exec closes the child's end, so this returns 0; a failed step sends its errno,
    // a whole int, instead.
    n = read(status_pipe[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  CloseFd(status_pipe[0]);
  CloseFd(in[0]);
  CloseFd(out[1]);
  CloseFd(err[1]);
  CloseFd(devnull);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int st;
    // The failed child has no Process to collect it, so it is reaped here.
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    CloseFd(in[1]);
    CloseFd(out[0]);
    CloseFd(err[0]);
    if (child_errno == ENOENT && name.find('/') == std::string::npos) {
      return Error::Format("exec: \"{}\": executable file not found in $PATH", name);
    }
    if (dir != nullptr && child_errno == ENOENT) {
      return Error::Format("chdir {}: no such file or directory", opts.Dir);
    }
    return Error::Format("fork/exec {}: {}", name, LowerFirstAscii(std::strerror(child_errno)));
  }

  std::unique_ptr<Process> p(new Process());
  p->state_ = std::make_shared<State>();
  p->state_->pid = pid;
  p->stdin_ = in[1];
  p->stdout_ = out[0];
  p->stderr_ = err[0];
  Context ctx = opts.Ctx;
  if (opts.Timeout) {
    auto [tctx, cancel] = WithTimeout(ctx, *opts.Timeout);
    ctx = tctx;
    p->cancel_timeout_ = cancel;
  }
  std::shared_ptr<State> st = p->state_;
  // Checking reaped under the lock that Wait holds while reaping means the group is signalled
  // before the pid is freed or not at all.
  p->reg_ = ctx.OnCancel([st] {
    std::lock_guard lock(st->mu);
    if (st->reaped) return;
    st->by_context = true;
    kill(-st->pid, SIGKILL);
  });
  return p;
}

// The callback is stopped before the timeout's context is cancelled, so that cancelling is not
// taken for a reason to kill. A child nobody waited for is killed and reaped; after Wait or
// Release it is left alone.
Process::~Process() {
  reg_.Stop();
  if (!waited_) {
    Kill();
    (void)Wait();  // reaping only: a killed child's status is known
  }
  if (cancel_timeout_) cancel_timeout_();
  CloseFd(stdin_);
  CloseFd(stdout_);
  CloseFd(stderr_);
}

pid_t Process::Pid() const { return state_->pid; }

Error Process::WriteStdin(std::string_view data) {
  if (stdin_ < 0) return Error::New("write stdin: not a pipe");
  while (!data.empty()) {
    ssize_t n = ::write(stdin_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Format("write stdin: {}", LowerFirstAscii(std::strerror(errno)));
    }
    // A pipe may take only part of the data, so the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The child reads end of input once no write end is open; later WriteStdin calls fail with "not a
// pipe".
void Process::CloseStdin() { CloseFd(stdin_); }

void Process::Kill() {
  std::lock_guard lock(state_->mu);
  if (state_->reaped) return;
  kill(-state_->pid, SIGKILL);
}

Error Process::Wait() {
  // The first result is kept, so repeated calls return it without touching the pid again.
  if (waited_) return wait_err_;
  // Wait without reaping, so that Kill never signals a reused pid.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  int raw = 0;
  {
    // The child has already ended, so the lock is held only briefly, and Kill and the context
    // callback stay usable during the long wait above.
    std::lock_guard lock(state_->mu);
    while (waitpid(state_->pid, &raw, 0) < 0 && errno == EINTR) {
    }
    state_->reaped = true;
    if (WIFEXITED(raw)) {
      state_->status = {true, WEXITSTATUS(raw), 0};
    } else if (WIFSIGNALED(raw)) {
      state_->status = {false, -1, WTERMSIG(raw)};
    }
  }
  waited_ = true;
  const ExitStatus& s = state_->status;
  if (s.Exited && s.Code != 0) wait_err_ = Error::Format("exit status {}", s.Code);
  if (!s.Exited) wait_err_ = Error::Format("signal: {}", SignalName(s.Signal));
  return wait_err_;
}

// Holds the default ExitStatus until Wait has collected the child.
ExitStatus Process::Status() const {
  std::lock_guard lock(state_->mu);
  return state_->status;
}

bool Process::KilledByContext() const {
  std::lock_guard lock(state_->mu);
  return state_->by_context;
}

// Setting waited_ also makes the destructor skip its kill and wait, and later Wait calls return
// "released".
void Process::Release() {
  reg_.Stop();
  std::lock_guard lock(state_->mu);
  state_->reaped = true;  // no longer ours: never signalled from here again
  waited_ = true;
  wait_err_ = Error::New("released");
}

// ---- LineReader ----

LineReader::LineReader(int fd, size_t max_line) : fd_(fd), max_(max_line == 0 ? 1 : max_line) {}

// Next calls this once the buffer is used up, so the buffer holds at most one chunk however long a
// line is. A read error ends the input like end of file but is kept in err_.
bool LineReader::Fill() {
  if (eof_) return false;
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  char chunk[64 * 1024];
  for (;;) {
    ssize_t n = read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err_ = Error::Format("read: {}", LowerFirstAscii(std::strerror(errno)));
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }
}

// Collects a line across as many reads as it needs, and skips the rest of one that is too long up
// to its line end. With max_ 5, "hello\r\n" gives "hello" uncut, while "hello12\n" gives "hello"
// with cut set.
bool LineReader::Next(std::string* line, bool* cut) {
  line->clear();
  bool over = false;
  // One byte more than the cap, so a line of exactly the cap that ends in
  // "\r\n" is not taken for a long one.
  const size_t cap = max_ + 1;
  for (;;) {
    size_t nl = buf_.find('\n', pos_);
    size_t end = nl == std::string::npos ? buf_.size() : nl;
    if (!over) {
      size_t n = end - pos_;
      size_t room = cap - line->size();
      line->append(buf_, pos_, std::min(n, room));
      if (n > room) over = true;
    }
    bool done = nl != std::string::npos;
    if (done) {
      pos_ = nl + 1;
    } else {
      pos_ = buf_.size();
      // The last line may lack its line end.
      if (!Fill()) done = true;
    }
    if (done) {
      // Nothing was left before the end of input; an empty line that has its "\n" still returns
      // true.
      if (nl == std::string::npos && line->empty() && !over) return false;
      if (!over && !line->empty() && line->back() == '\r') line->pop_back();
      if (line->size() > max_) {
        line->resize(max_);
        over = true;
      }
      if (cut) *cut = over;
      return true;
    }
  }
}

// Reads to the end even past `cap`, dropping the excess, so the writer does not block on a full
// pipe. With cap 4096, 5000 bytes give the first 4096 and set cut; exactly 4096 leave it false.
Result<std::string> ReadAll(int fd, size_t cap, bool* cut) {
  std::string out;
  if (cut) *cut = false;
  char chunk[64 * 1024];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::Format("read: {}", LowerFirstAscii(std::strerror(errno)));
    if (n == 0) return out;
    size_t take = std::min(static_cast<size_t>(n), cap - out.size());
    out.append(chunk, take);
    if (take < static_cast<size_t>(n) && cut) *cut = true;
  }
}

RunResult Run(ProcessOptions opts, size_t cap) {
  RunResult r;
  opts.Stdout = Stdio::kPipe;
  auto p = Process::Start(std::move(opts));
  if (!p.ok()) {
    r.Err = p.error();
    return r;
  }
  // Output is read before Wait, because a child blocked on a full pipe would never exit.
  Result<std::string> out = ReadAll((*p)->Stdout(), cap);
  if (out.ok()) r.Output = std::move(*out);
  r.Err = (*p)->Wait();
  // The child's own failure takes precedence over a read error.
  if (r.Err.ok() && !out.ok()) r.Err = out.error();
  return r;
}

}  // namespace base
