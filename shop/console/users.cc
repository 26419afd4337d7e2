/*
 * Shows the web chat's users and the customers on one page and handles the small forms that change
 * them. Each form makes one change through the store and then goes back to /users with a line that
 * tells of success or gives the error, so the lists are read afresh after every change.
 * UsersRoutes gives each handler its own copy of the frame, through which they reach the store.
 */
#include "shop/console/users.h"

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "base/template/template.h"
#include "shop/channels/webchat_store.h"
#include "shop/console/web.h"
#include "shop/store/db.h"

namespace shop::console {

using base::Request;
using base::Response;
using base::TemplateList;
using base::TemplateMap;

void usersPage(const App& a, Response& w, Request& r) {
  // Read failures are not shown: the page lists what could be read.
  TemplateList webUsers;
  // The result exists only inside this if. When the read fails the list stays empty, and the
  // customers below are still read.
  if (base::Result<std::vector<WebUser>> us = channels::WebUsers(*a.S); us.ok()) {
    for (const WebUser& u : *us) {
      webUsers.emplace_back(TemplateMap{
          {"ID", u.ID}, {"Username", u.Username}, {"DisplayName", u.DisplayName}, {"Created", u.Created}});
    }
  }
  TemplateList customers;
  if (base::Result<std::vector<CustomerRow>> cs = a.S->Customers(); cs.ok()) {
    for (const CustomerRow& c : *cs) {
      customers.emplace_back(TemplateMap{{"ID", c.ID},
                                         {"Phone", c.Phone},
                                         {"Name", c.Name},
                                         {"Channel", c.Channel},
                                         {"Orders", c.Orders},
                                         {"Blocked", c.Blocked}});
    }
  }
  // Both lists are moved into the page data and are empty afterwards, so they must not be used
  // below this call.
  a.page(w, "users",
         TemplateMap{{"WebUsers", std::move(webUsers)}, {"Customers", std::move(customers)}, {"Msg", r.Query("msg")}});
}

// Serves both the block and the unblock route; `block` chooses the value to store as well as the
// line shown afterwards.
void blockRoute(const App& a, Response& w, Request& r, bool block) {
  if (base::Error e = a.S->SetBlocked(r.PathValue("id"), block)) {
    back(w, r, "/users", e.message());
    return;
  }
  back(w, r, "/users", block ? kBlockedLine : kUnblockedLine);
}

namespace {

// Checks none of the three fields itself: whatever AddWebUser refuses comes back as its error,
// shown after "Not added: ". The password is not repeated in the answer by this handler.
void addWebUserRoute(const App& a, Response& w, Request& r) {
  if (base::Error e =
          channels::AddWebUser(*a.S, r.FormValue("username"), r.FormValue("password"), r.FormValue("display_name"))) {
    back(w, r, "/users", "Not added: " + e.message());
    return;
  }
  back(w, r, "/users", kWebUserAdded);
}

// The id comes from the address, not from a form field, and goes to the store code unchecked; an
// error from there becomes the feedback line.
void deleteWebUserRoute(const App& a, Response& w, Request& r) {
  if (base::Error e = channels::DeleteWebUser(*a.S, r.PathValue("id"))) {
    back(w, r, "/users", e.message());
    return;
  }
  back(w, r, "/users", kWebUserDeleted);
}

}  // namespace

void UsersRoutes(base::Router& r, const App& frame) {
  struct Route {
    const char* pattern;                           // method and path
    std::function<void(Request&, Response&)> fn;   // what answers it
  };
  // Changes are POST only, so following a link to one of these addresses does not delete or block
  // anybody. The last two routes share blockRoute and differ only in the flag they pass.
  const Route routes[] = {
      {"GET /users", [frame](Request& q, Response& w) { usersPage(frame, w, q); }},
      {"POST /users/web", [frame](Request& q, Response& w) { addWebUserRoute(frame, w, q); }},
      {"POST /users/web/{id}/delete", [frame](Request& q, Response& w) { deleteWebUserRoute(frame, w, q); }},
      {"POST /users/{id}/block", [frame](Request& q, Response& w) { blockRoute(frame, w, q, true); }},
      {"POST /users/{id}/unblock", [frame](Request& q, Response& w) { blockRoute(frame, w, q, false); }},
  };
  for (const Route& route : routes) {
    handleConsoleRoute(r, route.pattern, route.fn);
  }
}

}  // namespace shop::console
