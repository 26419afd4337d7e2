// The template parser: tokens into parse trees, checked for undefined
// functions and variables and unbalanced actions.

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/template/funcs.h"
#include "base/template/lex.h"
#include "base/template/template.h"
#include "base/template/tree.h"

namespace base {

namespace template_detail {

namespace {

// Turns the token list from the lexer into node trees, one per named template, and offers them
// through TemplateSet. TemplateSet::Parse copies the source, lexes it and runs a Parser, which
// descends recursively: TextOrAction reads one item, Control and TemplateBody read lists of items,
// and Pipeline, Command, Operand and Term read the expressions inside an action. The methods share
// one cursor, a stack of variable names in scope and counters for open ranges and nesting.
// Finished bodies go to AddTree, which settles duplicate names. The first error ends the parse,
// and no set is handed out.
constexpr int kMaxParseDepth = 500;

// Keeps references to the name and tokens and a plain pointer to the Impl, so all three must
// outlive it. Token references returned by Peek and Next stay valid because the vector is not
// changed during the parse.
class Parser {
 public:
  Parser(const std::string& name, const std::vector<Token>& toks, TemplateSet::Impl* impl)
      : name_(name), toks_(toks), impl_(impl) {}

  Error Run() {
    std::vector<Node> main;
    while (Peek().t != Tok::kEOF) {
      // {{define}} is accepted at the top level alone; inside another body ActionInner refuses it.
      // The check just looks ahead, so other actions still start at their {{.
      if (Peek().t == Tok::kLeft && PeekNonSpaceAt(i_ + 1).t == Tok::kKeyword &&
          PeekNonSpaceAt(i_ + 1).val == "define") {
        Next();
        NextNonSpace();
        if (Error e = ParseDefine()) return e;
        continue;
      }
      Item it;
      if (Error e = TextOrAction(&it)) return e;
      if (it.kind == Item::kEnd) return ErrAt(it.pos, "unexpected {{end}}");
      if (it.kind == Item::kElse) return ErrAt(it.pos, "unexpected {{else}}");
      main.push_back(std::move(it.node));
    }
    return AddTree(name_, std::move(main), 0);
  }

 private:
  // What one step of parsing yields: a node for the tree, or the {{end}} or {{else}} that closes
  // the enclosing list. pos is filled in just for those two; a node has its own position.
  struct Item {
    enum Kind { kNode, kEnd, kElse } kind = kNode;
    Node node;
    size_t pos = 0;
  };

  const Token& Peek() const { return toks_[i_]; }
  const Token& PeekNonSpaceAt(size_t i) const {
    while (i < toks_.size() && toks_[i].t == Tok::kSpace) i++;
    return toks_[std::min(i, toks_.size() - 1)];
  }
  const Token& PeekNonSpace() const { return PeekNonSpaceAt(i_); }
  // Stays on the last token instead of passing it, so at the end each further call returns kEOF
  // again and i_ remains a valid index.
  const Token& Next() {
    const Token& t = toks_[i_];
    if (i_ + 1 < toks_.size()) i_++;
    return t;
  }
  const Token& NextNonSpace() {
    while (toks_[i_].t == Tok::kSpace) i_++;
    return Next();
  }

  // Turns a byte offset into a line number through LineCol. msg is an argument and not a format
  // string, so braces in it print as they are; texts built with fmt::format first have to double
  // theirs.
  Error ErrAt(size_t pos, std::string_view msg) const {
    return Error::Format("template: {}:{}: {}", name_, impl_->LineCol(pos).first, msg);
  }

  static std::string Describe(const Token& t) {
    switch (t.t) {
      case Tok::kEOF: return "EOF";
      case Tok::kRight: return "\"}}\"";
      case Tok::kLeft: return "\"{{\"";
      case Tok::kText: return "text";
      case Tok::kKeyword: return "<" + t.val + ">";
      case Tok::kField: return Quote("." + t.val);
      default: return Quote(t.val);
    }
  }

  Error Unexpected(const Token& t, std::string_view context) const {
    if (t.t == Tok::kEOF) return ErrAt(t.pos, "unexpected EOF");
    return ErrAt(t.pos, fmt::format("unexpected {} in {}", Describe(t), context));
  }

  // Stores a finished body under its name. Two bodies with content clash and fail; a blank one
  // neither clashes nor replaces, and one with content takes the place of a blank one. So {{define
  // "a"}} {{end}} followed by {{define "a"}}x{{end}} leaves x.
  Error AddTree(const std::string& name, std::vector<Node> list, size_t pos) {
    auto it = impl_->trees.find(name);
    if (it != impl_->trees.end()) {
      bool old_empty = IsEmpty(it->second), new_empty = IsEmpty(list);
      if (!old_empty && !new_empty) {
        return ErrAt(pos, fmt::format("multiple definition of template {}", Quote(name)));
      }
      if (new_empty) return {};
      it->second = std::move(list);
      return {};
    }
    impl_->trees.emplace(name, std::move(list));
    return {};
  }

  // Blank text counts as empty, and comments leave no node at all. Another kind of node, even one
  // that prints nothing, counts as content.
  static bool IsEmpty(const std::vector<Node>& list) {
    for (const Node& n : list) {
      if (n.type != Node::kText) return false;
      if (!TrimSpace(n.text).empty()) return false;
    }
    return true;
  }

  Error ExpectRight(std::string_view context) {
    const Token& t = NextNonSpace();
    if (t.t != Tok::kRight) return Unexpected(t, context);
    return {};
  }

  // After {{define: "name" }} body {{end}}.
  Error ParseDefine() {
    const Token& nt = NextNonSpace();
    if (nt.t != Tok::kString) return Unexpected(nt, "define clause");
    std::string name = nt.val;
    size_t pos = nt.pos;
    if (Error e = ExpectRight("define clause")) return e;
    std::vector<Node> body;
    if (Error e = TemplateBody("define", &body)) return e;
    return AddTree(name, std::move(body), pos);
  }

  // The body of a {{define}} or {{block}} up to its {{end}}, read as a
  // template of its own: only $ is in scope and no range is open.
  Error TemplateBody(std::string_view clause, std::vector<Node>* body) {
    // The saved state is put back on success alone. The error returns may skip that, since an
    // error ends the whole parse.
    std::vector<std::string> saved_vars = std::move(vars_);
    int saved_range = range_depth_;
    vars_ = {"$"};
    range_depth_ = 0;
    Item term;
    if (Error e = ItemList(body, &term, clause)) return e;
    if (term.kind != Item::kEnd) return ErrAt(term.pos, fmt::format("unexpected {{{{else}}}} in {}", clause));
    vars_ = std::move(saved_vars);
    range_depth_ = saved_range;
    return {};
  }

  // Items up to {{end}} or {{else}}; *term tells which.
  Error ItemList(std::vector<Node>* list, Item* term, std::string_view context) {
    while (true) {
      if (Peek().t == Tok::kEOF) return ErrAt(Peek().pos, fmt::format("unexpected EOF in {}", context));
      Item it;
      if (Error e = TextOrAction(&it)) return e;
      if (it.kind != Item::kNode) {
        *term = std::move(it);
        return {};
      }
      list->push_back(std::move(it.node));
    }
  }

  Error TextOrAction(Item* out) {
    const Token& t = Next();
    if (t.t == Tok::kText) {
      out->node.type = Node::kText;
      out->node.pos = t.pos;
      out->node.text = t.val;
      return {};
    }
    if (t.t == Tok::kLeft) return Action(out);
    return Unexpected(t, "input");
  }

  Error Action(Item* out) {
    // Counts nested actions, and Term counts parentheses with the same counter, so {{(x)}} reaches
    // 2. Up to 500 open levels pass and the next one fails.
    if (++depth_ > kMaxParseDepth) return ErrAt(Peek().pos, "max nesting depth exceeded");
    Error e = ActionInner(out);
    depth_--;
    return e;
  }

  Error ActionInner(Item* out) {
    const Token& t = PeekNonSpace();
    if (t.t == Tok::kKeyword) {
      NextNonSpace();
      const std::string& kw = t.val;
      size_t pos = t.pos;
      if (kw == "end") {
        if (Error e = ExpectRight("end")) return e;
        out->kind = Item::kEnd;
        out->pos = pos;
        return {};
      }
      // Leaves the closing }} unread, unlike {{end}} above, because Control must still see whether
      // if or with follows.
      if (kw == "else") {
        // "else if" and "else with" are handled by the control parser.
        out->kind = Item::kElse;
        out->pos = pos;
        return {};
      }
      if (kw == "if") return Control(Node::kIf, pos, out);
      if (kw == "with") return Control(Node::kWith, pos, out);
      if (kw == "range") return Control(Node::kRange, pos, out);
      if (kw == "template") return TemplateCall(pos, out);
      if (kw == "block") return Block(pos, out);
      if (kw == "break" || kw == "continue") {
        // TemplateBody resets the count, so a {{break}} inside a {{block}} does not reach a
        // {{range}} around that block and is refused.
        if (range_depth_ == 0) return ErrAt(pos, fmt::format("{{{{{}}}}} outside {{{{range}}}}", kw));
        if (Error e = ExpectRight(kw)) return e;
        out->node.type = kw == "break" ? Node::kBreak : Node::kContinue;
        out->node.pos = pos;
        return {};
      }
      return ErrAt(pos, fmt::format("unexpected <{}> in command", kw));
    }
    out->node.type = Node::kAction;
    out->node.pos = t.pos;
    auto pipe = std::make_shared<PipeNode>();
    if (Error e = Pipeline(pipe.get(), "command", Tok::kRight)) return e;
    out->node.pipe = std::move(pipe);
    return {};
  }

  // if / with / range: pipeline }} list [{{else}} list | {{else if ...}}] {{end}}
  Error Control(Node::Type type, size_t pos, Item* out) {
    const char* ctx = type == Node::kIf ? "if" : (type == Node::kWith ? "with" : "range");
    // Variables declared in the header or the lists go out of scope when the whole construct ends.
    // The cut comes after the else list, so {{if $x := .A}}1{{else}}{{$x}}{{end}} is accepted.
    size_t mark = vars_.size();
    Node n;
    n.type = type;
    n.pos = pos;
    auto pipe = std::make_shared<PipeNode>();
    if (Error e = Pipeline(pipe.get(), ctx, Tok::kRight)) return e;
    n.pipe = std::move(pipe);
    // Raised after the header and lowered before the else list: a {{break}} in the {{else}} of a
    // range belongs to an outer range, and is an error if there is none.
    if (type == Node::kRange) range_depth_++;
    Item term;
    Error e = ItemList(&n.list, &term, ctx);
    if (type == Node::kRange) range_depth_--;
    if (e) return e;
    if (term.kind == Item::kElse) {
      const Token& nx = PeekNonSpace();
      bool chain = (type == Node::kIf || type == Node::kWith) && nx.t == Tok::kKeyword &&
                   (nx.val == "if" || nx.val == "with");
      if (chain) {
        // {{else if x}} ... is {{else}}{{if x}} ... {{end}}{{end}} sharing one {{end}}.
        NextNonSpace();
        Item inner;
        // The inner Control reads through the shared {{end}}, so the outer one returns without
        // looking for its own. {{if .A}}1{{else if .B}}2{{else}}3{{end}} becomes an if whose
        // else_list holds one if, with 3 in that one's else_list.
        if (Error e2 = Control(nx.val == "if" ? Node::kIf : Node::kWith, nx.pos, &inner)) return e2;
        n.else_list.push_back(std::move(inner.node));
        vars_.resize(mark);
        out->node = std::move(n);
        return {};
      }
      if (Error e2 = ExpectRight("else")) return e2;
      Item term2;
      if (Error e2 = ItemList(&n.else_list, &term2, ctx)) return e2;
      if (term2.kind != Item::kEnd) return ErrAt(term2.pos, "expected end; found {{else}}");
    }
    vars_.resize(mark);
    out->node = std::move(n);
    return {};
  }

  // The name is not looked up here, so a template may be called before its definition appears in
  // the text.
  Error TemplateCall(size_t pos, Item* out) {
    const Token& nt = NextNonSpace();
    if (nt.t != Tok::kString) return Unexpected(nt, "template clause");
    Node n;
    n.type = Node::kTemplate;
    n.pos = pos;
    n.text = nt.val;
    if (PeekNonSpace().t != Tok::kRight) {
      auto pipe = std::make_shared<PipeNode>();
      if (Error e = Pipeline(pipe.get(), "template clause", Tok::kRight)) return e;
      n.pipe = std::move(pipe);
    } else {
      NextNonSpace();
    }
    out->node = std::move(n);
    return {};
  }

  // A definition and a call in one: the body is stored through AddTree, and the node returned is a
  // plain kTemplate that names it. The argument is required, and it is parsed before TemplateBody,
  // while the surrounding variables are still in scope.
  Error Block(size_t pos, Item* out) {
    const Token& nt = NextNonSpace();
    if (nt.t != Tok::kString) return Unexpected(nt, "block clause");
    std::string name = nt.val;
    Node n;
    n.type = Node::kTemplate;
    n.pos = pos;
    n.text = name;
    auto pipe = std::make_shared<PipeNode>();
    if (Error e = Pipeline(pipe.get(), "block clause", Tok::kRight)) return e;
    n.pipe = std::move(pipe);
    std::vector<Node> body;
    if (Error e = TemplateBody("block", &body)) return e;
    if (Error e = AddTree(name, std::move(body), pos)) return e;
    out->node = std::move(n);
    return {};
  }

  bool HasVar(std::string_view v) const { return std::find(vars_.begin(), vars_.end(), v) != vars_.end(); }

  // Declarations, then commands separated by "|", up to `end`.
  Error Pipeline(PipeNode* pipe, std::string_view context, Tok end) {
    pipe->pos = PeekNonSpace().pos;
    // Declarations: $x := / $x = / $i, $e := (range only).
    if (PeekNonSpace().t == Tok::kVar) {
      // A leading variable may also be an ordinary operand, as in {{$x | len}}. It takes a second
      // token to tell, so the cursor is saved and set back when no :=, = or comma follows.
      size_t save = i_;
      const Token& v = NextNonSpace();
      const Token& nx = PeekNonSpace();
      if (nx.t == Tok::kDeclare || nx.t == Tok::kAssign) {
        NextNonSpace();
        pipe->is_assign = nx.t == Tok::kAssign;
        if (pipe->is_assign && !HasVar(v.val)) return ErrAt(v.pos, fmt::format("undefined variable {}", Quote(v.val)));
        pipe->decls.push_back(v.val);
      } else if (nx.t == Tok::kComma && context == "range") {
        NextNonSpace();
        const Token& v2 = NextNonSpace();
        if (v2.t != Tok::kVar) return ErrAt(v2.pos, "range can only initialize variables");
        const Token& d = NextNonSpace();
        if (d.t != Tok::kDeclare && d.t != Tok::kAssign) return ErrAt(d.pos, "range can only initialize variables");
        pipe->is_assign = d.t == Tok::kAssign;
        pipe->decls.push_back(v.val);
        pipe->decls.push_back(v2.val);
        if (pipe->is_assign) {
          for (const auto& dv : pipe->decls) {
            if (!HasVar(dv)) return ErrAt(v.pos, fmt::format("undefined variable {}", Quote(dv)));
          }
        }
      } else if (nx.t == Tok::kComma) {
        return ErrAt(nx.pos, fmt::format("too many declarations in {}", context));
      } else {
        i_ = save;
      }
    }
    // Each turn reads one command. Command consumes the | after it but leaves the end token, which
    // is taken here.
    while (true) {
      const Token& t = PeekNonSpace();
      if (t.t == end) {
        NextNonSpace();
        pipe->end = t.pos;
        break;
      }
      switch (t.t) {
        case Tok::kBool:
        case Tok::kChar:
        case Tok::kDot:
        case Tok::kField:
        case Tok::kIdent:
        case Tok::kNumber:
        case Tok::kNil:
        case Tok::kString:
        case Tok::kVar:
        case Tok::kLParen: {
          CmdNode cmd;
          if (Error e = Command(&cmd, end)) return e;
          pipe->cmds.push_back(std::move(cmd));
          break;
        }
        default: return Unexpected(NextNonSpace(), context);
      }
    }
    // Declared variables come into scope after the pipeline.
    if (!pipe->is_assign) {
      // Adding the names this late makes {{$x := $x}} fail for an unknown $x, since the right side
      // was checked first. In {{$x := 1}}{{$x}} the second action finds it.
      for (const auto& d : pipe->decls) vars_.push_back(d);
    }
    if (pipe->cmds.empty()) return ErrAt(pipe->pos, fmt::format("missing value for {}", context));
    // Stages after the first must not start with a literal, nil or a lone dot: {{1 | 2}} fails at
    // k = 1 and is reported as stage 2. args[0] exists because Command rejects an empty command.
    for (size_t k = 1; k < pipe->cmds.size(); k++) {
      const ArgNode& a = pipe->cmds[k].args[0];
      if (a.kind == ArgNode::kConst || a.kind == ArgNode::kDot || a.kind == ArgNode::kNil) {
        return ErrAt(pipe->cmds[k].pos, fmt::format("non executable command in pipeline stage {}", k + 1));
      }
    }
    return {};
  }

  // Reads operands separated by blanks until | or end. For foo 1 | bar it collects foo and 1,
  // consumes the | and leaves bar for the next call.
  Error Command(CmdNode* cmd, Tok end) {
    cmd->pos = PeekNonSpace().pos;
    while (true) {
      while (Peek().t == Tok::kSpace) Next();
      ArgNode a;
      bool got = false;
      if (Error e = Operand(&a, &got)) return e;
      if (got) cmd->args.push_back(std::move(a));
      const Token& t = Peek();
      cmd->end = t.pos;
      if (t.t == Tok::kSpace) {
        Next();
        if (PeekNonSpace().t == end || PeekNonSpace().t == Tok::kPipe) {
          // trailing blank
        } else {
          continue;
        }
      }
      const Token& t2 = PeekNonSpace();
      if (t2.t == end) break;
      if (t2.t == Tok::kPipe) {
        NextNonSpace();
        break;
      }
      if (!got) return Unexpected(NextNonSpace(), "operand");
      // Two operands with no blank between them, such as "a""b", end up here.
      return Unexpected(NextNonSpace(), "operand");
    }
    if (cmd->args.empty()) return ErrAt(cmd->pos, "empty command");
    return {};
  }

  Error Operand(ArgNode* a, bool* got) {
    if (Error e = Term(a, got)) return e;
    if (!*got) return {};
    // A field directly after a term, with no kSpace between, selects from it: .A.B is one operand
    // with fields A and B, while .A .B is two.
    if (Peek().t == Tok::kField) {
      std::vector<std::string> chain;
      while (Peek().t == Tok::kField) chain.push_back(Next().val);
      switch (a->kind) {
        case ArgNode::kField:
        case ArgNode::kVar:
          for (auto& f : chain) a->fields.push_back(std::move(f));
          break;
        case ArgNode::kConst:
        case ArgNode::kNil:
        case ArgNode::kDot:
          return ErrAt(a->pos, "unexpected . after term");
        default: {
          // Functions and parenthesized pipelines are wrapped instead: (f .X).Y becomes a kChain
          // with the pipeline as base and Y in fields. The position is copied before *a is moved
          // from.
          ArgNode c;
          c.kind = ArgNode::kChain;
          c.pos = a->pos;
          c.base = std::make_shared<ArgNode>(std::move(*a));
          c.fields = std::move(chain);
          *a = std::move(c);
        }
      }
    }
    return {};
  }

  Error Term(ArgNode* a, bool* got) {
    const Token& t = Peek();
    a->pos = t.pos;
    *got = true;
    switch (t.t) {
      case Tok::kIdent: {
        Next();
        a->kind = ArgNode::kFunc;
        a->name = t.val;
        // The set's own functions come first, so one of them can replace a built-in of the same
        // name. The node keeps a pointer into impl_->funcs, so that entry must stay in place as
        // long as the tree is used. An unknown name fails here, during the parse.
        auto it = impl_->funcs.find(t.val);
        if (it != impl_->funcs.end()) {
          a->func = &it->second;
        } else {
          a->builtin = FindBuiltin(t.val);
          if (a->builtin == kNone) return ErrAt(t.pos, fmt::format("function {} not defined", Quote(t.val)));
        }
        return {};
      }
      case Tok::kDot: Next(); a->kind = ArgNode::kDot; return {};
      case Tok::kNil: Next(); a->kind = ArgNode::kNil; return {};
      case Tok::kVar:
        Next();
        if (!HasVar(t.val)) return ErrAt(t.pos, fmt::format("undefined variable {}", Quote(t.val)));
        a->kind = ArgNode::kVar;
        a->name = t.val;
        return {};
      case Tok::kField:
        Next();
        a->kind = ArgNode::kField;
        a->fields.push_back(t.val);
        return {};
      case Tok::kBool:
        Next();
        a->kind = ArgNode::kConst;
        a->constant = t.val == "true";
        return {};
      case Tok::kChar:
        Next();
        a->kind = ArgNode::kConst;
        a->constant = static_cast<int64_t>(std::stoll(t.val));
        return {};
      case Tok::kNumber: {
        Next();
        a->kind = ArgNode::kConst;
        auto v = ParseNumber(t.val);
        if (!v) return ErrAt(t.pos, fmt::format("illegal number syntax: {}", Quote(t.val)));
        a->constant = *v;
        return {};
      }
      case Tok::kString:
        Next();
        a->kind = ArgNode::kConst;
        a->constant = t.val;
        return {};
      case Tok::kLParen: {
        Next();
        if (++depth_ > kMaxParseDepth) return ErrAt(t.pos, "max nesting depth exceeded");
        auto pipe = std::make_shared<PipeNode>();
        Error e = Pipeline(pipe.get(), "parenthesized pipeline", Tok::kRParen);
        depth_--;
        if (e) return e;
        if (!pipe->decls.empty()) return ErrAt(t.pos, "variable declaration in parenthesized pipeline");
        a->kind = ArgNode::kPipe;
        a->pipe = std::move(pipe);
        return {};
      }
      default: *got = false; return {};
    }
  }

  // Converts a number token after dropping underscores. Base 0 lets the prefix choose, so 0x1F is
  // 31 and 010 is 8, while 08 is refused because strtoll stops at the 8.
  static std::optional<TemplateValue> ParseNumber(const std::string& text) {
    std::string t;
    for (char c : text) {
      if (c != '_') t += c;
    }
    // An e is a digit in hex, so 0x1e must be kept off the float path; it is the integer 30.
    bool is_float = t.find_first_of(".eE") != std::string::npos && t.find("0x") == std::string::npos &&
                    t.find("0X") == std::string::npos;
    errno = 0;
    char* end = nullptr;
    if (!is_float) {
      long long v = std::strtoll(t.c_str(), &end, 0);
      // strtoll sets errno on overflow, so 9223372036854775808 is refused and not turned into a
      // float.
      if (errno == 0 && end && *end == '\0') return TemplateValue(static_cast<int64_t>(v));
      return std::nullopt;
    }
    double d = std::strtod(t.c_str(), &end);
    if (!end || *end != '\0') return std::nullopt;
    // 1e999 overflows to infinity and is refused here.
    if (!std::isfinite(d)) return std::nullopt;
    return TemplateValue(d);
  }

  const std::string& name_;
  const std::vector<Token>& toks_;
  TemplateSet::Impl* impl_;
  size_t i_ = 0;
  // Works as a stack of scopes. $ is there from the start, so HasVar finds it in each body.
  std::vector<std::string> vars_ = {"$"};
  int range_depth_ = 0;
  int depth_ = 0;
};

}  // namespace

}  // namespace template_detail

TemplateSet::TemplateSet() : impl_(std::make_unique<Impl>()) {}
TemplateSet::~TemplateSet() = default;

// Builds a set in a fixed order: the functions go in before parsing, because Term looks them up,
// and the text is copied first, because offsets in tokens and errors refer to impl.source. On an
// error the partly filled set is dropped with its last pointer.
Result<std::shared_ptr<const TemplateSet>> TemplateSet::Parse(std::string name, std::string_view text,
                                                               TemplateOptions options) {
  std::shared_ptr<TemplateSet> set(new TemplateSet());
  set->name_ = std::move(name);
  Impl& impl = *set->impl_;
  impl.source = std::string(text);
  impl.mode = options.mode;
  impl.funcs = std::move(options.funcs);
  for (const auto& [fname, f] : impl.funcs) {
    if (!f) return Error::Format("template: {}: function {} is empty", set->name_, Quote(fname));
  }
  std::vector<template_detail::Token> toks;
  if (auto le = template_detail::Lex(impl.source, &toks)) {
    return Error::Format("template: {}:{}: {}", set->name_, impl.LineCol(le->pos).first, le->msg);
  }
  template_detail::Parser p(set->name_, toks, &impl);
  if (Error e = p.Run()) return e;
  return std::shared_ptr<const TemplateSet>(std::move(set));
}

// True for the main template as well, even with blank text, since Run leaves an entry for it in
// each successful parse.
bool TemplateSet::Defines(std::string_view name) const { return impl_->trees.find(name) != impl_->trees.end(); }

std::vector<std::string> TemplateSet::Names() const {
  std::vector<std::string> out;
  for (const auto& [n, t] : impl_->trees) out.push_back(n);
  return out;
}

}  // namespace base
