#include "corvantix/mcp/stdio_transport.h"

#include <fmt/format.h>

#include <utility>

namespace corvantix::mcp {

base::Result<std::unique_ptr<StdioTransport>> StdioTransport::Launch(const StdioCommand& cmd, size_t cap) {
  base::ProcessOptions o;
  o.Argv = cmd.argv;
  o.Env = cmd.env;
  o.Dir = cmd.dir;
  o.Stdin = base::Stdio::kPipe;
  o.Stdout = base::Stdio::kPipe;
  o.Stderr = base::Stdio::kInherit;
  base::Result<std::unique_ptr<base::Process>> p = base::Process::Start(std::move(o));
  if (!p.ok()) return p.error();
  return std::unique_ptr<StdioTransport>(new StdioTransport(std::move(*p), "", cap));
}

std::unique_ptr<StdioTransport> StdioTransport::Adopt(ProbeHandoff h, size_t cap) {
  return std::unique_ptr<StdioTransport>(new StdioTransport(std::move(h.process), std::move(h.buffered), cap));
}

StdioTransport::StdioTransport(std::unique_ptr<base::Process> p, std::string buffered, size_t cap)
    : proc_(std::move(p)), buffered_(std::move(buffered)), cap_(cap) {}

StdioTransport::~StdioTransport() { Close(); }

pid_t StdioTransport::Pid() const { return proc_ != nullptr ? proc_->Pid() : -1; }

base::Error StdioTransport::Start(const base::Context& ctx, MessageSink sink, FailureSink failed) {
  if (ctx.Done()) return ctx.Err();
  if (proc_ == nullptr || proc_->Stdout() < 0 || proc_->Stdin() < 0) {
    return base::Error::New("mcp stdio: the child has no pipes");
  }
  return reader_.Go([this, sink = std::move(sink), failed = std::move(failed)](const base::Context&) {
    read(sink, failed);
  });
}

void StdioTransport::read(const MessageSink& sink, const FailureSink& failed) {
  auto tooLong = [&] { failed(base::Error::New(fmt::format("mcp stdio: message over {} bytes", cap_))); };
  // Whole lines the probe had already read come first; a part line left
  // over is the start of the next line read from the pipe.
  std::string head;
  size_t pos = 0;
  while (true) {
    size_t nl = buffered_.find('\n', pos);
    if (nl == std::string::npos) break;
    std::string_view line(buffered_.data() + pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > cap_) return tooLong();
    if (!line.empty()) sink(line);
    pos = nl + 1;
  }
  head = buffered_.substr(pos);
  buffered_.clear();

  base::LineReader lines(proc_->Stdout(), cap_ + 1);
  std::string line;
  bool cut = false;
  while (lines.Next(&line, &cut)) {
    if (!head.empty()) {
      line = head + line;
      head.clear();
    }
    if (cut || line.size() > cap_) return tooLong();
    if (line.empty()) continue;
    sink(line);
  }
  {
    std::lock_guard<std::mutex> l(writeMu_);
    if (closed_) return;
  }
  if (lines.Err()) {
    failed(base::Error::Wrap("mcp stdio: reading the server's output", lines.Err()));
  } else {
    failed(base::Error::New("mcp stdio: the server closed its output"));
  }
}

base::Error StdioTransport::Send(const base::Context& ctx, const std::string& text, const std::function<bool()>&) {
  if (ctx.Done()) return ctx.Err();
  std::lock_guard<std::mutex> l(writeMu_);
  if (closed_) return base::Error::New("mcp stdio: transport closed");
  std::string line = text;
  line.push_back('\n');
  if (base::Error e = proc_->WriteStdin(line)) return base::Error::Wrap("mcp stdio: writing to the server", e);
  return {};
}

void StdioTransport::Close() {
  {
    std::lock_guard<std::mutex> l(writeMu_);
    if (closed_) return;
    closed_ = true;
    if (proc_ != nullptr) proc_->CloseStdin();
  }
  if (proc_ != nullptr) {
    // The whole group, so programs the server started go with it.
    proc_->Kill();
    (void)proc_->Wait();  // killed on purpose: its exit status says nothing
  }
  reader_.Stop();
}

}  // namespace corvantix::mcp
