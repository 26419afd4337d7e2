/*
 * Puts the public server calls on top of one Engine, adding a bound-port check and an optional
 * background thread. Bind must succeed before Serve, which blocks its caller; Start does both,
 * running the loop on its own thread.
 */
#include "base/http/http_server.h"

#include "base/http/engine_internal.h"

namespace base {

using http_internal::tInHandler;

HttpServer::HttpServer(const Router& router, ServerOptions opts)
    : HttpServer([&router](Request& q, Response& s) { router.ServeHTTP(q, s); },
                 [&] {
                   // The router is kept by reference here and in the handler, so it must outlive
                   // the server.
                   if (opts.BodyLimits == nullptr) opts.BodyLimits = &router;
                   return opts;
                 }()) {}

HttpServer::HttpServer(Handler h, ServerOptions opts)
    : handler_(std::move(h)), opts_(opts), engine_(std::make_unique<Engine>(handler_, opts_)) {}

HttpServer::~HttpServer() {
  Stop();
  if (thread_.joinable()) thread_.join();
}

Result<int> HttpServer::Bind(const std::string& host, int port) {
  if (port_ != 0) return Error::New("http: already bound");
  Result<int> got = engine_->Bind(host, port);
  // Stored only on success, so a failed Bind can be retried; asking for port 0 stores the port the
  // system picked.
  if (got.ok()) port_ = *got;
  return got;
}

Error HttpServer::Serve() {
  if (port_ == 0) return Error::New("http: serve before bind");
  return engine_->Serve();
}

Result<int> HttpServer::Start(const std::string& host, int port) {
  Result<int> bound = Bind(host, port);
  if (!bound.ok()) return bound;
  // A loop that cannot start shows as a server that answers nothing;
  // Start's caller has nowhere to receive it once Start has returned.
  thread_ = std::thread([this] { (void)engine_->Serve(); });
  return bound;
}

void HttpServer::Stop() {
  engine_->Stop();
  // A handler must not join a thread whose teardown waits for handlers to finish, nor can a thread
  // join itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id() && !tInHandler) thread_.join();
}

}  // namespace base

