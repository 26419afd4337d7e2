/*
 * Maps a method and path to a handler through one tree of path segments per method, with the tree
 * under "" for patterns that name no method. Handle parses a pattern and adds it under the
 * exclusive lock; Match, ServeHTTP and BodyLimitFor look up through Find under the shared lock.
 * routes_ owns the routes and the nodes only point at them; nothing here removes a route, so the
 * pointer Find returns stays usable after its lock is released.
 */
#include "base/http/router.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>

#include "base/http/parse_internal.h"
#include "base/strings.h"

namespace base {

using http_internal::ParseUint;

struct Router::Route {
  std::string pattern;             // as registered
  std::string method;              // "" for any
  std::vector<std::string> names;  // wildcard names in path order
  Handler handler;
  RouteOptions opts;
};

struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>> lit;  // literal segments; "/" = {$}
  std::unique_ptr<Node> single;                      // {name}
  std::unique_ptr<Node> multi;                       // {name...} or trailing "/"
  bool multi_named = false;                          // multi carries a value
  const Route* route = nullptr;                      // a pattern ends here
};

namespace {

// The first segment of a path and the rest ("/a/b" -> "a", "/b"; "/" -> "/").
std::pair<std::string, std::string_view> FirstSegment(std::string_view path) {
  if (path == "/") return {"/", ""};
  path.remove_prefix(1);
  size_t i = path.find('/');
  if (i == std::string_view::npos) i = path.size();
  // Splitting comes before unescaping, so an escaped slash stays inside its segment: /a%2Fb is the
  // one segment a/b.
  return {PathUnescape(path.substr(0, i)), path.substr(i)};
}

// Searches depth first, trying literal, then single, then multi at each node, and backs up when a
// branch fails. With /a/b and /{x}/c registered, /a/c enters the literal a, finds no c, comes back
// and matches with x = a. A returned node has a route.
template <typename NodeT>
const NodeT* MatchPath(const NodeT* n, std::string_view path, std::vector<std::string>* matches) {
  if (n == nullptr) return nullptr;
  // Only a route ending exactly here counts, so /a does not match the pattern /a/.
  if (path.empty()) return n->route ? n : nullptr;
  auto [seg, rest] = FirstSegment(path);
  auto it = n->lit.find(seg);
  if (it != n->lit.end()) {
    size_t keep = matches->size();
    if (auto* m = MatchPath<NodeT>(it->second.get(), rest, matches)) return m;
    // Drops values that the failed branch pushed, which would otherwise shift the later ones
    // against their names.
    matches->resize(keep);
  }
  // A segment of "/" means the path ended in a slash, and a single wildcard needs a real segment:
  // /a/ does not match /a/{x}.
  if (seg != "/" && n->single) {
    size_t keep = matches->size();
    matches->push_back(seg);
    if (auto* m = MatchPath<NodeT>(n->single.get(), rest, matches)) return m;
    matches->resize(keep);
  }
  if (n->multi && n->multi->route) {
    // Takes all that is left without its leading slash, so the value may hold slashes or be empty:
    // for /f/{p...}, /f/x/y gives x/y and /f/ gives an empty value.
    if (n->multi_named) matches->push_back(PathUnescape(path.substr(1)));
    return n->multi.get();
  }
  return nullptr;
}

bool ValidName(std::string_view s) {
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) return false;
  for (unsigned char c : s) {
    // Bytes from 0x80 up pass, so names may hold UTF-8 letters; the encoding is not checked.
    if (!(std::isalnum(c) || c == '_' || c >= 0x80)) return false;
  }
  return true;
}

}  // namespace

Router::Router() = default;
Router::~Router() = default;

Error Router::Handle(std::string_view pattern, Handler h, RouteOptions opts) {
  std::string_view p = TrimSpace(pattern);
  std::string method;
  // With no blank the whole text is the path and method stays empty, which means any method.
  size_t sp = p.find_first_of(" \t");
  std::string_view path = p;
  if (sp != std::string_view::npos) {
    method = std::string(p.substr(0, sp));
    path = TrimSpace(p.substr(sp + 1));
  }
  auto bad = [&](std::string_view why) {
    return Error::Format("pattern {}: {}", Quote(pattern), why);
  };
  if (path.empty() || path[0] != '/') return bad("path must begin with /");
  if (!h) return bad("no handler");
  for (char c : method) {
    if (!std::isupper(static_cast<unsigned char>(c))) return bad("bad method");
  }

  // Segments: kind 'l' literal, 'e' end ({$}), 's' single, 'm' multi.
  struct Seg {
    char kind;
    std::string text;
  };
  std::vector<Seg> segs;
  std::vector<std::string> names;
  std::string_view rest = path.substr(1);
  // The pattern / is an unnamed multi at the root, so it matches every path that starts with a
  // slash and has no closer match in its tree.
  if (rest.empty()) segs.push_back({'m', ""});
  while (!rest.empty()) {
    size_t i = rest.find('/');
    std::string_view seg = rest.substr(0, i);
    bool last = i == std::string_view::npos;
    rest = last ? std::string_view() : rest.substr(i + 1);
    bool has_brace = seg.find_first_of("{}") != std::string_view::npos;
    if (has_brace) {
      if (seg.size() < 2 || seg.front() != '{' || seg.back() != '}') return bad("bad wildcard segment");
      std::string_view name = seg.substr(1, seg.size() - 2);
      if (name == "$") {
        if (!last) return bad("{$} not at end");
        segs.push_back({'e', ""});
        break;
      }
      // The size test keeps {...} from counting as a multi with an empty name; it fails ValidName
      // instead.
      bool multi = name.size() > 3 && name.substr(name.size() - 3) == "...";
      if (multi) name.remove_suffix(3);
      if (!ValidName(name)) return bad("bad wildcard name");
      if (std::find(names.begin(), names.end(), name) != names.end()) return bad("duplicate wildcard name");
      names.emplace_back(name);
      if (multi) {
        if (!last) return bad("{...} wildcard not at end");
        segs.push_back({'m', std::string(name)});
        break;
      }
      segs.push_back({'s', std::string(name)});
    } else {
      segs.push_back({'l', PathUnescape(seg)});
    }
    // The slash just cut was the last character: /files/{id}/ becomes literal files, single id,
    // unnamed multi.
    if (!last && rest.empty()) segs.push_back({'m', ""});  // trailing slash: subtree
  }

  // Taken only after parsing, so a malformed pattern never touches the trees.
  std::unique_lock lock(mu_);
  std::unique_ptr<Node>& root = trees_[method];
  if (!root) root = std::make_unique<Node>();
  Node* n = root.get();
  for (const Seg& s : segs) {
    std::unique_ptr<Node>* slot;
    switch (s.kind) {
      case 'l': slot = &n->lit[s.text]; break;
      case 'e': slot = &n->lit["/"]; break;
      // Wildcards at one place share a node whatever their names: /u/{a}/x and /u/{b}/y live
      // together, as each route keeps its own names, but /u/{a} and /u/{b} conflict.
      case 's': slot = &n->single; break;
      default:
        // A named multi and a trailing slash share this node but only one multi_named flag, so
        // they cannot both be registered at one place. Two of the same kind are caught by the
        // route check after the loop.
        if (n->multi && n->multi->route && n->multi_named != !s.text.empty()) {
          return Error::Format("pattern {} conflicts with pattern {}", Quote(pattern),
                               Quote(n->multi->route->pattern));
        }
        n->multi_named = !s.text.empty();
        slot = &n->multi;
        break;
    }
    if (!*slot) *slot = std::make_unique<Node>();
    n = slot->get();
  }
  // A conflict means the whole chain of nodes existed already, so a refused pattern leaves the
  // tree as it was.
  if (n->route) {
    return Error::Format("pattern {} conflicts with pattern {}", Quote(pattern), Quote(n->route->pattern));
  }
  auto route = std::make_unique<Route>(Route{std::string(pattern), method, names, std::move(h), opts});
  // The route is on the heap, so this pointer holds when routes_ grows.
  n->route = route.get();
  routes_.push_back(std::move(route));
  return {};
}

const Router::Route* Router::Find(std::string_view method, std::string_view raw_path,
                                  std::vector<std::pair<std::string, std::string>>* values, int* status,
                                  std::string* allow) const {
  std::shared_lock lock(mu_);
  std::vector<std::string> matches;
  auto try_tree = [&](const std::string& m) -> const Node* {
    auto it = trees_.find(m);
    if (it == trees_.end()) return nullptr;
    matches.clear();
    return MatchPath<Node>(it->second.get(), raw_path, &matches);
  };
  // The method's own tree wins even over a closer pattern without a method: GET /a/b goes to the
  // pattern GET / before /a/b. HEAD falls back to GET, then to the tree for any method.
  const Node* hit = try_tree(std::string(method));
  if (!hit && method == "HEAD") hit = try_tree("GET");
  if (!hit) hit = try_tree("");
  if (hit) {
    const Route* r = hit->route;
    if (values) {
      values->clear();
      // Names and matches are both in path order, so they pair by index.
      for (size_t i = 0; i < r->names.size() && i < matches.size(); i++) values->emplace_back(r->names[i], matches[i]);
    }
    if (status) *status = 200;
    return r;
  }
  std::set<std::string> methods;
  for (const auto& [m, tree] : trees_) {
    // The tree for any method has already missed above.
    if (m.empty()) continue;
    if (try_tree(m)) {
      methods.insert(m);
      if (m == "GET") methods.insert("HEAD");
    }
  }
  if (status) *status = methods.empty() ? 404 : 405;
  // The set sorts and removes duplicates: GET and POST routes give GET, HEAD, POST.
  if (allow) *allow = Join(std::vector<std::string>(methods.begin(), methods.end()), ", ");
  return nullptr;
}

std::string Router::Match(std::string_view method, std::string_view raw_path,
                          std::vector<std::pair<std::string, std::string>>* values, int* status,
                          std::string* allow) const {
  const Route* r = Find(method, raw_path, values, status, allow);
  return r ? r->pattern : "";
}

void Router::ServeHTTP(Request& req, Response& res) const {
  std::vector<std::pair<std::string, std::string>> values;
  int status = 0;
  std::string allow;
  const Route* r = Find(req.Method(), req.RawPath(), &values, &status, &allow);
  if (r == nullptr) {
    if (status == 405) {
      res.SetHeader("Allow", allow);
      res.Error(405, "Method Not Allowed");
    } else {
      res.Error(404, "404 page not found");
    }
    return;
  }
  // Set before Check, TooLarge and the handler run, so all three can read the path values.
  for (auto& [k, v] : values) req.SetPathValue(k, v);
  auto too_large = [&] {
    if (r->opts.TooLarge) {
      r->opts.TooLarge(req, res);
    } else {
      res.Error(413, ErrBodyTooLarge().message());
    }
  };
  // Runs only for a request not yet admitted; one that is goes straight to the body test and the
  // handler.
  if (!req.Admitted()) {
    req.SetBodyLimit(r->opts.BodyLimit);
    // When Check returns false, res stays as Check left it and the request is not admitted.
    if (r->opts.Check && !r->opts.Check(req, res)) return;
    if (req.HasHeader("Content-Length")) {
      // Answered by TooLarge when the handler would run: on the pool, with
      // the body never read.
      std::optional<uint64_t> n = ParseUint(req.Header("Content-Length"));
      // A length equal to the limit passes: with a limit of 1000, 1001 is the first to be marked.
      if (n && *n > r->opts.BodyLimit) req.MarkBodyUnread(true);
    }
    req.Admit(r->opts.Quick, r->opts.BodyLimit);
    if (req.HeaderPhase()) return;
  }
  if (req.BodyPastRouteLimit()) return too_large();
  r->handler(req, res);
}

size_t Router::BodyLimitFor(std::string_view method, std::string_view raw_path) const {
  const Route* r = Find(method, raw_path, nullptr, nullptr, nullptr);
  // The 0 for no route looks the same as a route whose limit is 0.
  return r ? r->opts.BodyLimit : 0;
}

}  // namespace base
