#include "corvantix/mcp/stdio_transport.h"

#include <errno.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "base/strings.h"

namespace corvantix::mcp {

const base::Error& ErrStdioClosed() {
  static const base::Error e = base::Error::New("mcp stdio: the server closed its output");
  return e;
}

base::Result<std::unique_ptr<StdioTransport>> StdioTransport::Launch(const StdioCommand& cmd, Options o) {
  base::ProcessOptions po;
  po.Argv = cmd.argv;
  po.Env = cmd.env;
  po.Dir = cmd.dir;
  po.Stdin = base::Stdio::kPipe;
  po.Stdout = base::Stdio::kPipe;
  po.Stderr = base::Stdio::kInherit;
  base::Result<std::unique_ptr<base::Process>> p = base::Process::Start(std::move(po));
  if (!p.ok()) return p.error();
  return std::unique_ptr<StdioTransport>(new StdioTransport(std::move(*p), "", o));
}

std::unique_ptr<StdioTransport> StdioTransport::Adopt(ProbeHandoff h, Options o) {
  return std::unique_ptr<StdioTransport>(new StdioTransport(std::move(h.process), std::move(h.buffered), o));
}

StdioTransport::StdioTransport(std::unique_ptr<base::Process> p, std::string buffered, Options o)
    : proc_(std::move(p)), o_(o), lines_(o.cap), parkPending_(o.park) {
  lines_.Append(buffered);  // what the probe read comes first
}

StdioTransport::~StdioTransport() {
  Close();
  reader_.Stop();
}

pid_t StdioTransport::Pid() const { return proc_ != nullptr ? proc_->Pid() : -1; }

base::Error StdioTransport::Start(const base::Context& ctx, TransportSinks sinks) {
  if (ctx.Done()) return ctx.Err();
  if (proc_ == nullptr || proc_->Stdout() < 0 || proc_->Stdin() < 0) {
    return base::Error::New("mcp stdio: the child has no pipes");
  }
  sinks_ = std::move(sinks);
  if (base::Error e = reader_.Go([this](const base::Context& c) { read(c); })) return e;
  std::lock_guard<std::mutex> l(mu_);
  reading_ = true;
  return {};
}

void StdioTransport::read(const base::Context& ctx) {
  base::CancelRegistration wake = ctx.OnCancel([this] {
    std::lock_guard<std::mutex> l(mu_);
    cv_.notify_all();
  });
  const int fd = proc_->Stdout();
  std::vector<char> chunk(size_t{64} << 10);
  base::Error readErr;
  for (;;) {
    while (std::optional<base::LineSplitter::Piece> p = lines_.Next()) {
      if (!deliver(ctx, *p)) return;  // handed over, or stopping: the output is no longer ours
    }
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) readErr = base::Error::Format("read: {}", base::ToLowerAscii(std::strerror(errno)));
    if (n <= 0) break;
    lines_.Append(std::string_view(chunk.data(), static_cast<size_t>(n)));
  }
  if (std::optional<base::LineSplitter::Piece> p = lines_.Finish()) (void)deliver(ctx, *p);  // no line end
  {
    std::lock_guard<std::mutex> l(mu_);
    done_ = true;
    cv_.notify_all();
    if (ended_) return;  // closed on purpose: nobody waits for word
  }
  if (sinks_.failed) {
    sinks_.failed(readErr ? base::Error::Wrap("mcp stdio: reading the server's output", readErr) : ErrStdioClosed());
  }
}

bool StdioTransport::deliver(const base::Context& ctx, const base::LineSplitter::Piece& p) {
  if (p.over) {
    // Too long to hold: looked through for the request it answers, then
    // dropped; the next line is read as usual.
    if (p.first) {
      scan_ = RpcEnvelopeScanner();
      overBytes_ = 0;
    }
    scan_.Feed(p.text);
    overBytes_ += p.text.size();
    if (p.last && sinks_.oversized) sinks_.oversized(OversizedMessage{scan_.id(), scan_.hasMethod(), overBytes_, o_.cap});
    return true;
  }
  if (p.text.empty() || !sinks_.message) return true;
  if (!sinks_.message(p.text)) return true;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!parkPending_) return true;
  }
  return park(ctx);
}

bool StdioTransport::park(const base::Context& ctx) {
  std::unique_lock<std::mutex> l(mu_);
  parkPending_ = false;
  parked_ = true;
  cv_.notify_all();
  cv_.wait(l, [&] { return resume_.has_value() || ctx.Done(); });
  parked_ = false;
  return resume_.value_or(false);
}

void StdioTransport::KeepReading() {
  std::lock_guard<std::mutex> l(mu_);
  // Kept for a reader not parked yet: it reads the decision when it parks.
  if (!resume_) resume_ = true;
  cv_.notify_all();
}

std::optional<ProbeHandoff> StdioTransport::Handoff() {
  std::unique_lock<std::mutex> l(mu_);
  if (ended_) return std::nullopt;
  if (!cv_.wait_for(l, std::chrono::seconds(1), [&] { return parked_ || done_; }) || done_ || resume_) {
    return std::nullopt;
  }
  resume_ = false;
  ended_ = true;
  cv_.notify_all();
  l.unlock();
  reader_.Stop();  // the parked reader returns at once with the decision
  ProbeHandoff h;
  h.buffered = std::string(lines_.Unread());
  std::lock_guard<std::mutex> w(writeMu_);
  h.process = std::move(proc_);
  return h;
}

base::Error StdioTransport::WriteLine(const std::string& text) {
  std::lock_guard<std::mutex> w(writeMu_);
  {
    std::lock_guard<std::mutex> l(mu_);
    if (ended_ || proc_ == nullptr) return base::Error::New("stdio server closed");
  }
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  return proc_->WriteStdin(line);
}

base::Error StdioTransport::Send(const base::Context& ctx, const std::string& text, const std::function<bool()>&) {
  if (ctx.Done()) return ctx.Err();
  if (base::Error e = WriteLine(text)) return base::Error::Wrap("mcp stdio: writing to the server", e);
  return {};
}

void StdioTransport::stopReader() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!resume_) resume_ = false;
    cv_.notify_all();
  }
  reader_.Stop();
}

void StdioTransport::Close() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (ended_) return;
    ended_ = true;
    // A reader still parked on the probe reads on, so it sees the end of
    // the output.
    if (!resume_) resume_ = true;
    cv_.notify_all();
  }
  {
    // A write stuck on a child that reads no more would hold the lock for
    // good: ending the child frees it.
    std::unique_lock<std::mutex> w(writeMu_, std::try_to_lock);
    if (!w.owns_lock()) {
      proc_->Kill();
      w.lock();
    }
    proc_->CloseStdin();
  }
  bool ended = false;
  if (o_.closeGrace.count() > 0) {
    std::unique_lock<std::mutex> l(mu_);
    // Only a reader can see the child end its output.
    if (reading_) ended = cv_.wait_for(l, o_.closeGrace, [&] { return done_; });
  }
  // The whole group, so programs the server started go with it.
  if (!ended) proc_->Kill();
  stopReader();
  (void)proc_->Wait();  // ended on purpose: its exit status says nothing
}

void StdioTransport::Kill() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (ended_) return;
    ended_ = true;
    cv_.notify_all();
  }
  proc_->Kill();
  {
    std::lock_guard<std::mutex> w(writeMu_);
    proc_->CloseStdin();
  }
  stopReader();
  (void)proc_->Wait();
}

}  // namespace corvantix::mcp
