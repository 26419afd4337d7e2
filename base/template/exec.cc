// The template executor: walks the parse trees with the data, writing text
// or contextually escaped HTML.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/template/funcs.h"
#include "base/template/template.h"
#include "base/template/tree.h"

namespace base {

namespace template_detail {

namespace {

// Bounds nested template calls, so a template that calls itself ends with an error rather than
// exhausting the stack.
constexpr int kMaxExecDepth = 1000;

// Tells the walking code why it is unwinding. kBreak and kContinue travel up through Walk until
// WalkRange consumes them; they are not errors.
enum class Flow { kNormal, kBreak, kContinue };

// State of one execution. WalkNode turns nodes into output in out_, and the Eval methods compute
// values without writing any. vars_ is a stack: a block notes its size on entry and cuts back to
// it on leaving, which ends the scope of whatever was declared inside. The set and its Impl are
// held by reference and must outlive this object.
class Exec {
 public:
  Exec(const TemplateSet& set, const TemplateSet::Impl& impl) : set_(set), impl_(impl) {
    // One escaper serves the whole run, nested templates included, so whatever it has gathered
    // from earlier output carries over into a called template and back. In the other mode html_
    // stays null and values are printed unescaped.
    if (impl.mode == TemplateMode::kHTML) html_ = std::make_unique<template_detail::HtmlEscaper>();
  }

  Error Run(const std::string& name, const std::vector<Node>& tree, const TemplateValue& data) {
    cur_name_ = name;
    vars_.clear();
    // "$" sits at the bottom of the stack and holds the data the template was started with, even
    // while dot changes inside with and range.
    vars_.emplace_back("$", data);
    return Walk(tree, data);
  }

  // Moves the text out, so it is meant to be taken once, after Run has succeeded.
  std::string TakeOutput() { return std::move(out_); }

 private:
  // "template: NAME:LINE:COL: executing "DEF" at <src>: msg"
  Error Fail(size_t pos, size_t end, const Error& cause) {
    located_ = true;
    auto [line, col] = impl_.LineCol(pos);
    std::string ctx;
    // The quoted source is taken straight from the template text. It stays empty when the range is
    // empty or runs past the end of the source.
    if (end > pos && end <= impl_.source.size()) ctx = std::string(TrimSpace(std::string_view(impl_.source).substr(pos, end - pos)));
    if (ctx.size() > 20) ctx = std::string(TruncateRunes(ctx, 20)) + "...";
    return Error::WithCause(fmt::format("template: {}:{}:{}: executing {} at <{}>: {}", set_.name(), line, col,
                                        Quote(cur_name_), ctx, cause.message()),
                            cause);
  }

  Error FailNode(size_t pos, std::string_view msg) {
    located_ = true;
    auto [line, col] = impl_.LineCol(pos);
    return Error::Format("template: {}:{}:{}: executing {}: {}", set_.name(), line, col, Quote(cur_name_), msg);
  }

  void Emit(std::string_view text, bool literal) {
    if (html_) {
      // The escaper is told of literal text in output order, while the text itself is written
      // unchanged. Value receives nothing but the value, so skipping or reordering these calls
      // would leave the escaper without its surroundings.
      if (literal) html_->Literal(text);
    }
    out_ += text;
  }

  Error Walk(const std::vector<Node>& list, const TemplateValue& dot) {
    for (const Node& n : list) {
      if (Error e = WalkNode(n, dot)) return e;
      // After a break or continue the rest of the list is skipped. An enclosing if or with returns
      // normally to its own Walk, which stops here as well, and so on up to the loop.
      if (flow_ != Flow::kNormal) return {};
    }
    return {};
  }

  Error WalkNode(const Node& n, const TemplateValue& dot) {
    switch (n.type) {
      case Node::kText: Emit(n.text, true); return {};
      case Node::kAction: {
        auto v = EvalPipeline(*n.pipe, dot);
        if (!v) return v.error();
        // This covers both declaring and assigning, since either one lists its variables in decls.
        // A declared variable stays on the stack until the enclosing block cuts it back.
        if (!n.pipe->decls.empty()) return {};  // declarations print nothing
        if (html_) {
          out_ += html_->Value(*v);
        } else {
          out_ += v->String();
        }
        return {};
      }
      case Node::kIf:
      case Node::kWith: {
        // The mark is taken before the pipeline runs so that a variable declared in the condition
        // is visible in both branches and gone afterwards.
        size_t mark = vars_.size();
        auto v = EvalPipeline(*n.pipe, dot);
        if (!v) return v.error();
        Error e;
        if (v->Truth()) {
          // with makes the tested value the new dot, if keeps the old one; the else branch keeps
          // the old one in both cases.
          e = Walk(n.list, n.type == Node::kWith ? *v : dot);
        } else {
          e = Walk(n.else_list, dot);
        }
        vars_.resize(mark);
        return e;
      }
      case Node::kRange: return WalkRange(n, dot);
      case Node::kBreak: flow_ = Flow::kBreak; return {};
      case Node::kContinue: flow_ = Flow::kContinue; return {};
      case Node::kTemplate: {
        auto it = impl_.trees.find(n.text);
        if (it == impl_.trees.end()) return FailNode(n.pos, fmt::format("template {} not defined", Quote(n.text)));
        TemplateValue arg;
        if (n.pipe) {
          // The argument is evaluated while the caller's variables are still in place. Without a
          // pipeline the called template gets a null value as its data.
          auto v = EvalPipeline(*n.pipe, dot);
          if (!v) return v.error();
          arg = std::move(*v);
        }
        if (depth_ >= kMaxExecDepth) {
          return FailNode(n.pos, fmt::format("exceeded maximum template depth ({})", kMaxExecDepth));
        }
        depth_++;
        // The called template sees just its own "$", so the caller's variables are moved aside.
        // They are restored together with the name on failure too, since the error is returned
        // after these steps.
        std::vector<std::pair<std::string, TemplateValue>> saved_vars = std::move(vars_);
        std::string saved_name = std::move(cur_name_);
        vars_.clear();
        vars_.emplace_back("$", arg);
        cur_name_ = n.text;
        Error e = Walk(it->second, arg);
        vars_ = std::move(saved_vars);
        cur_name_ = std::move(saved_name);
        depth_--;
        return e;
      }
    }
    return {};
  }

  Error WalkRange(const Node& n, const TemplateValue& dot) {
    size_t mark = vars_.size();
    const PipeNode& pipe = *n.pipe;
    // Evaluate without the declarations; they are set per element.
    auto v = EvalCommands(pipe, dot);
    if (!v) return v.error();
    const size_t nvars = pipe.decls.size();
    // Declared loop variables get one slot each, reused for every element. With an assignment
    // nothing is pushed, so SetVar reaches the existing outer variables, which keep their last
    // values after the loop.
    if (!pipe.is_assign) {
      for (const auto& d : pipe.decls) vars_.emplace_back(d, TemplateValue());
    }
    auto set_vars = [&](const TemplateValue& key, const TemplateValue& elem) {
      // A single variable receives the element, not the key; with two, the key comes first.
      if (nvars == 1) SetVar(pipe.decls[0], elem);
      if (nvars == 2) {
        SetVar(pipe.decls[0], key);
        SetVar(pipe.decls[1], elem);
      }
    };
    auto one = [&](const TemplateValue& key, const TemplateValue& elem, bool* stop) -> Error {
      set_vars(key, elem);
      size_t inner = vars_.size();
      Error e = Walk(n.list, elem);
      // Drops what the body declared but keeps the loop variables, so the stack doesn't grow with
      // each pass.
      vars_.resize(inner);
      if (flow_ == Flow::kBreak) *stop = true;
      // The loop consumes the signal here. Continue has already cut the body short and needs
      // nothing more, and a break is remembered in *stop, so an outer loop sees neither.
      flow_ = Flow::kNormal;
      return e;
    };
    bool any = false, stop = false;
    Error e;
    switch (v->kind()) {
      case TemplateValue::Kind::kList: {
        const TemplateList& l = v->list();
        for (size_t i = 0; i < l.size() && !stop && !e; i++) {
          any = true;
          e = one(static_cast<int64_t>(i), l[i], &stop);
        }
        break;
      }
      case TemplateValue::Kind::kMap:
        for (auto it = v->map().begin(); it != v->map().end() && !stop && !e; ++it) {
          any = true;
          e = one(it->first, it->second, &stop);
        }
        break;
      case TemplateValue::Kind::kInt: {
        if (nvars > 1) {
          e = Fail(pipe.pos, pipe.end, Error::New("can't use an integer with two range variables"));
          break;
        }
        // An integer n counts from 0 to n - 1, so 3 gives 0, 1, 2. Zero or a negative number runs
        // no pass and leads to the else branch.
        for (int64_t i = 0; i < v->int_value() && !stop && !e; i++) {
          any = true;
          e = one(i, i, &stop);
        }
        break;
      }
      case TemplateValue::Kind::kNull: break;
      default:
        e = Fail(pipe.pos, pipe.end, Error::Format("range can't iterate over {}", v->String()));
    }
    // any is set before the body runs, so a loop broken off in its first pass doesn't fall into
    // the else branch.
    if (!e && !any) e = Walk(n.else_list, dot);
    vars_.resize(mark);
    return e;
  }

  // Assigns to the innermost variable `name`.
  void SetVar(const std::string& name, const TemplateValue& v) {
    // Searching from the top finds the innermost of several variables with the same name. An
    // unknown name is ignored.
    for (size_t i = vars_.size(); i-- > 0;) {
      if (vars_[i].first == name) {
        vars_[i].second = v;
        return;
      }
    }
  }

  Result<TemplateValue> EvalCommands(const PipeNode& pipe, const TemplateValue& dot) {
    // An optional keeps "nothing piped yet" apart from a piped null, which still counts as an
    // argument for the next command.
    std::optional<TemplateValue> final;
    for (const CmdNode& c : pipe.cmds) {
      auto v = EvalCommand(c, dot, final ? &*final : nullptr);
      if (!v) return v.error();
      final = std::move(*v);
    }
    return final ? std::move(*final) : TemplateValue();
  }

  Result<TemplateValue> EvalPipeline(const PipeNode& pipe, const TemplateValue& dot) {
    auto v = EvalCommands(pipe, dot);
    if (!v) return v;
    for (const auto& d : pipe.decls) {
      if (pipe.is_assign) {
        SetVar(d, *v);
      } else {
        vars_.emplace_back(d, *v);
      }
    }
    return v;
  }

  // The pointer refers into vars_ and is invalid once the stack grows or shrinks, so callers
  // should copy the value before evaluating anything else.
  const TemplateValue* FindVar(const std::string& name) const {
    for (size_t i = vars_.size(); i-- > 0;) {
      if (vars_[i].first == name) return &vars_[i].second;
    }
    return nullptr;
  }

  Result<TemplateValue> Field(const TemplateValue& recv, const std::string& name) {
    switch (recv.kind()) {
      case TemplateValue::Kind::kMap: {
        auto it = recv.map().find(name);
        // A missing key gives null, and null in turn has null fields, so .a.b.c on a map without
        // "a" ends in null. A record without the field is an error instead.
        if (it == recv.map().end()) return TemplateValue();
        return it->second;
      }
      case TemplateValue::Kind::kRecord: {
        auto r = recv.record().Field(name);
        if (!r) return Error::Format("can't evaluate field {} in type {}", name, recv.TypeName());
        return std::move(*r);
      }
      case TemplateValue::Kind::kNull: return TemplateValue();  // a missing value has empty fields
      default: return Error::Format("can't evaluate field {} in type {}", name, recv.TypeName());
    }
  }

  Result<TemplateValue> FieldChain(TemplateValue recv, const std::vector<std::string>& fields) {
    for (const auto& f : fields) {
      auto v = Field(recv, f);
      if (!v) return v;
      recv = std::move(*v);
    }
    return recv;
  }

  Result<TemplateValue> EvalArg(const ArgNode& a, const TemplateValue& dot) {
    switch (a.kind) {
      case ArgNode::kDot: return dot;
      case ArgNode::kNil: return TemplateValue();
      case ArgNode::kConst: return a.constant;
      case ArgNode::kField: return FieldChain(dot, a.fields);
      case ArgNode::kVar: {
        const TemplateValue* v = FindVar(a.name);
        if (!v) return Error::Format("undefined variable: {}", a.name);
        return FieldChain(*v, a.fields);
      }
      case ArgNode::kPipe: {
        // Variables declared inside parentheses end with them.
        size_t mark = vars_.size();
        auto v = EvalPipeline(*a.pipe, dot);
        vars_.resize(mark);
        return v;
      }
      case ArgNode::kFunc: return CallFunc(a, {}, dot, nullptr);
      case ArgNode::kChain: {
        auto b = EvalArg(*a.base, dot);
        if (!b) return b;
        return FieldChain(std::move(*b), a.fields);
      }
    }
    return TemplateValue();
  }

  // Calls the function of `fn` with the operands `rest` (evaluated here) and
  // the piped value.
  Result<TemplateValue> CallFunc(const ArgNode& fn, const std::vector<const ArgNode*>& rest, const TemplateValue& dot,
                                 const TemplateValue* final) {
    // and / or are handled before the operands are evaluated because they stop at the first
    // deciding one: in (and $a $b) an untrue $a is returned and $b is not evaluated. The result is
    // the operand itself, not a boolean. A set fn.func takes precedence over this path.
    if (!fn.func && (fn.builtin == kAnd || fn.builtin == kOr)) {
      size_t n = rest.size() + (final ? 1 : 0);
      if (n == 0) return Error::Format("error calling {}: wrong number of args: want at least 1 got 0", fn.name);
      TemplateValue v;
      for (size_t i = 0; i < n; i++) {
        if (i < rest.size()) {
          auto r = EvalArg(*rest[i], dot);
          if (!r) return r;
          v = std::move(*r);
        } else {
          v = *final;
        }
        bool t = v.Truth();
        if (fn.builtin == kAnd ? !t : t) return v;
      }
      return v;
    }
    TemplateArgs args;
    args.reserve(rest.size() + 1);
    for (const ArgNode* r : rest) {
      auto v = EvalArg(*r, dot);
      if (!v) return v;
      args.push_back(std::move(*v));
    }
    // The piped value goes last, so "x | f y" calls f with y, then x.
    if (final) args.push_back(*final);
    Result<TemplateValue> out = fn.func ? (*fn.func)(args) : CallBuiltin(fn.builtin, args);
    if (!out) return Error::WithCause(fmt::format("error calling {}: {}", fn.name, out.error().message()), out.error());
    return out;
  }

  Result<TemplateValue> EvalCommand(const CmdNode& c, const TemplateValue& dot, const TemplateValue* final) {
    auto r = EvalCommandInner(c, dot, final);
    if (!r) {
      // Errors carry the location of the innermost failing command only.
      if (located_) return r;
      return Fail(c.pos, c.end, r.error());
    }
    return r;
  }

  Result<TemplateValue> EvalCommandInner(const CmdNode& c, const TemplateValue& dot, const TemplateValue* final) {
    const ArgNode& first = c.args[0];
    if (first.kind == ArgNode::kFunc) {
      std::vector<const ArgNode*> rest;
      for (size_t i = 1; i < c.args.size(); i++) rest.push_back(&c.args[i]);
      return CallFunc(first, rest, dot, final);
    }
    // Past this point the command is a plain value, which can take neither operands nor a piped
    // value.
    if (c.args.size() > 1 || final) {
      if (first.kind == ArgNode::kField || first.kind == ArgNode::kChain ||
          (first.kind == ArgNode::kVar && !first.fields.empty())) {
        return Error::Format("{} is not a method but has arguments", first.fields.back());
      }
      return Error::New("can't give argument to non-function");
    }
    if (first.kind == ArgNode::kNil) return Error::New("nil is not a command");
    return EvalArg(first, dot);
  }

  const TemplateSet& set_;
  const TemplateSet::Impl& impl_;
  std::string out_;
  std::vector<std::pair<std::string, TemplateValue>> vars_;
  std::unique_ptr<template_detail::HtmlEscaper> html_;
  std::string cur_name_;
  int depth_ = 0;
  Flow flow_ = Flow::kNormal;
  bool located_ = false;  // the error being returned already names its place
};

}  // namespace

}  // namespace template_detail

Result<std::string> TemplateSet::Execute(std::string_view name, const TemplateValue& data) const {
  auto it = impl_->trees.find(name);
  if (it == impl_->trees.end()) {
    return Error::Format("template: no template {} associated with template {}", Quote(std::string(name)),
                         Quote(name_));
  }
  // A fresh Exec for each call keeps variables and output apart between executions. On an error
  // the text written so far is discarded with it.
  template_detail::Exec ex(*this, *impl_);
  if (Error e = ex.Run(it->first, it->second, data)) return e;
  return ex.TakeOutput();
}

}  // namespace base
