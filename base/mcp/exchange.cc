/*
 * Takes one POST from its raw body to its answer: media type, size and shape are checked first,
 * then the parsed message passes the optional hooks and reaches the method registered under its
 * name. A refusal is answered as configured, and one with status 0 writes nothing and makes
 * ServePost return false, leaving the request to the caller. The hooks and the method work on one
 * Exchange, which exists only once the body has been accepted.
 */
#include "base/mcp/exchange.h"

#include "base/strings.h"

namespace base::mcp {

namespace {

// Answers a refusal of step 1; false when it leaves the request.
bool refuse(Response& res, const Refusal& r) {
  if (r.status == 0) return false;
  // Code 0 selects a plain error text; any other code gives a JSON-RPC error whose empty id is
  // written as null.
  if (r.code == 0) {
    res.Error(r.status, r.text);
  } else {
    res.Bytes(r.status, "application/json", jsonrpc::ErrorText("", r.code, r.text) + "\n");
  }
  return true;
}

}  // namespace

const Json& Exchange::Params() const {
  // Static, so the reference returned for a message without params stays valid after the call.
  static const Json none;
  return msg.Params ? *msg.Params : none;
}

bool IsJSONMediaType(std::string_view ct) {
  std::string_view type = TrimSpace(ct.substr(0, ct.find(';')));
  size_t slash = type.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == type.size()) return false;
  if (!EqualFoldAscii(type, "application/json")) return false;
  // Each parameter must be name=value.
  std::string_view rest = ct.find(';') == std::string_view::npos ? std::string_view() : ct.substr(ct.find(';') + 1);
  while (!rest.empty()) {
    size_t semi = rest.find(';');
    std::string_view param = TrimSpace(rest.substr(0, semi));
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    // A trailing semicolon, as in "application/json; ", is accepted; an empty parameter with more
    // after it fails below for lack of '='.
    if (param.empty() && rest.empty()) break;
    size_t eq = param.find('=');
    if (eq == std::string_view::npos || eq == 0) return false;
  }
  return true;
}

void WriteReply(Response& res, std::string_view id, const Reply& reply) {
  if (reply.deferred) return;
  if (reply.error) {
    const RpcError& e = *reply.error;
    res.Bytes(e.status, "application/json",
              jsonrpc::ErrorText(id, e.code, e.message, e.data ? &*e.data : nullptr) + "\n");
    return;
  }
  res.Bytes(200, "application/json", jsonrpc::ResultText(id, reply.result) + "\n");
}

Reply Server::Dispatch(Exchange& ex) const {
  for (const auto& [name, method] : cfg_.Methods) {
    if (name == ex.msg.Method) return method(ex);
  }
  return Reply::Error(cfg_.Unknown(ex.msg.Method));
}

bool Server::ServePost(Context ctx, Request& req, Response& res) const {
  const Refusals& no = cfg_.Refuse;
  if (cfg_.JsonOnly && !IsJSONMediaType(req.Header("Content-Type"))) return refuse(res, no.MediaType);
  Result<std::string> body = req.Body();
  if (!body.ok()) return refuse(res, body.error().Is(ErrBodyTooLarge()) ? no.TooLarge : no.Read);
  if (body->size() > cfg_.MaxBody) return refuse(res, no.TooLarge);
  const std::string_view text = TrimSpace(*body);
  // Tested before Parse, which also rejects arrays, so that a batch gets its own refusal instead
  // of the malformed one.
  if (!text.empty() && text.front() == '[') return refuse(res, no.Batch);
  Result<jsonrpc::Message> msg = jsonrpc::Parse(*body);
  if (!msg.ok() || (cfg_.Utf8Only && !ValidUtf8(*body)) || (cfg_.RequireMethod && msg->Method.empty())) {
    return refuse(res, no.Malformed);
  }

  // The body and message are moved out here, so later steps must go through ex; `text` pointed
  // into the old body and must not be used any more.
  Exchange ex{std::move(ctx), req, res, std::move(*body), std::move(*msg)};
  if (cfg_.Take) {
    Step s = cfg_.Take(ex);
    if (s == Step::kLeave) return false;
    if (s == Step::kAnswered) return true;
  }
  // Nothing is dispatched without both a method and an id. Of these messages only a response with
  // a real id reaches OnResponse, and each gets a bare 202.
  if (ex.msg.Method.empty() || ex.msg.NoID()) {
    if (ex.msg.Method.empty() && !ex.msg.NoID() && cfg_.OnResponse) cfg_.OnResponse(ex);
    res.SetStatus(202);
    return true;
  }
  // A false from Admit ends the request as handled with nothing written here, so any answer has to
  // come from the hook.
  if (cfg_.Admit && !cfg_.Admit(ex)) return true;
  WriteReply(res, ex.msg.ID, Dispatch(ex));
  return true;
}

}  // namespace base::mcp
