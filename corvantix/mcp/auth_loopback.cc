/*
 * Receives the browser's redirect on a small HTTP server bound to a loopback address.
 * StartLoopback binds the listener and fixes the redirect URI; Wait then opens the authorization
 * page on a separate task and sleeps until a redirect, a failed open, a cancellation or the time
 * limit. The server's handler, the opener and the cancel hook report through one shared mailbox,
 * guarded by its mutex.
 */
#include "corvantix/mcp/auth_loopback.h"

#include "base/strings.h"
#include "corvantix/mcp/oauth_wire.h"

namespace corvantix::mcp {

LoopbackSession::~LoopbackSession() { Close(); }

void LoopbackSession::Close() {
  if (srv_) srv_->Stop();
  opener_.Stop();
}

base::Result<std::string> LoopbackSession::Wait(const base::Context& ctx, const Request& req) {
  if (!OpenableURL(req.URL)) {
    return base::Error::Wrap("open authorization URL", base::Error::New("refusing a URL that is not http(s)"));
  }
  // The callbacks capture the mailbox and not the session, so the mailbox lives as long as the
  // last of them.
  std::shared_ptr<Mailbox> box = box_;
  OpenURLFunc open = open_ ? open_ : OpenURLFunc(OpenBrowser);
  std::string url = req.URL;
  if (base::Error e = opener_.Go([box, open, url](const base::Context&) {
        base::Error err = open(url);
        std::lock_guard<std::mutex> lk(box->mu);
        box->opened = true;
        box->openErr = err;
        box->cv.notify_all();
      })) {
    return base::Error::Wrap("open authorization URL", e);
  }
  base::CancelRegistration wake = ctx.OnCancel([box] {
    // The lock keeps a cancellation from falling between the Done test and the wait below, where
    // its wake-up would be lost.
    std::lock_guard<std::mutex> lk(box->mu);
    box->cv.notify_all();
  });
  // Fixed once before the loop, so that wake-ups do not extend the limit.
  auto deadline = std::chrono::steady_clock::now() + limit_;
  bool watchOpener = true;
  std::unique_lock<std::mutex> lk(box->mu);
  while (true) {
    // Tested first, so a redirect that has arrived wins over a failed open or a cancellation.
    if (box->callback) return *box->callback;
    if (watchOpener && box->opened) {
      if (box->openErr) return base::Error::Wrap("open authorization URL", box->openErr);
      watchOpener = false;
    }
    if (ctx.Done()) return ctx.Err();
    if (box->cv.wait_until(lk, deadline) == std::cv_status::timeout && !box->callback) {
      return base::Error::New("authorization timed out");
    }
  }
}

base::Result<std::unique_ptr<LoopbackSession>> StartLoopback(const std::string& redirectURI, OpenURLFunc open,
                                                             std::chrono::milliseconds limit) {
  std::string host = "127.0.0.1";
  // Port 0 lets the system choose a free port; Start returns the real one.
  std::string port = "0";
  std::string path = "/callback";
  if (!redirectURI.empty()) {
    base::Result<OAuthURL> u = ParseURL(redirectURI);
    if (!u.ok()) return u.error();
    if (!IsLoopbackHost(u->hostname)) {
      return base::Error::Format("auth.redirectUri host {} is not a loopback address", base::Quote(u->hostname));
    }
    if (u->port.empty()) return base::Error::Format("listen tcp {}: missing port in address", u->host);
    host = base::EqualFoldAscii(u->hostname, "localhost") ? "127.0.0.1" : u->hostname;
    port = u->port;
    path = u->path.empty() ? "/" : u->path;
  }
  int portNum = 0;
  for (char c : port) {
    portNum = portNum * 10 + (c - '0');
    // Tested at each digit, so a long port cannot overflow the int: "70000" stops at its last
    // digit.
    if (portNum > 65535) return base::Error::Format("listen tcp {}:{}: invalid port", host, port);
  }
  std::unique_ptr<LoopbackSession> s(new LoopbackSession());
  s->path_ = path;
  s->open_ = std::move(open);
  s->limit_ = limit;
  std::shared_ptr<LoopbackSession::Mailbox> box = s->box_;
  base::ServerOptions so;
  so.Threads = 2;
  so.QueueLimit = 8;
  so.MaxConnections = 32;
  so.MaxConnectionsPerClient = 32;
  so.HeaderTimeout = std::chrono::seconds(10);
  so.DefaultBodyLimit = 64 << 10;
  s->srv_ = std::make_unique<base::HttpServer>(
      [box, path](base::Request& req, base::Response& res) {
        // Browsers also ask for things like an icon; such requests must not fill the mailbox.
        if (req.Path() != path) {
          res.Error(404, "404 page not found");
          return;
        }
        std::string url = "http://" + req.Host() + req.RawPath();
        if (!req.RawQuery().empty()) url += "?" + req.RawQuery();
        {
          std::lock_guard<std::mutex> lk(box->mu);
          // The first redirect counts; a reload gets the same page but changes nothing.
          if (!box->callback) {
            box->callback = std::move(url);
            box->cv.notify_all();
          }
        }
        res.SetHeader("Cache-Control", "no-store");
        res.Text(200, "Authorization received. You can close this window.");
      },
      so);
  base::Result<int> bound = s->srv_->Start(host, portNum);
  if (!bound.ok()) return bound.error();
  std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  s->redirect_ = "http://" + shown + ":" + std::to_string(*bound) + path;
  return s;
}

}  // namespace corvantix::mcp
