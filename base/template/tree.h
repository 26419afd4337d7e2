// Parse trees of a template set, made by the parser and walked by the
// executor. Internal to the template engine.
//
// Thread-safety: immutable once parsed; shared by every execution.
#pragma once

#include <algorithm>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/template/funcs.h"
#include "base/template/template.h"

namespace base {

namespace template_detail {

struct PipeNode;

// One operand of a command.
struct ArgNode {
  enum Kind { kField, kVar, kDot, kNil, kConst, kFunc, kPipe, kChain } kind = kDot;  // what the operand is
  size_t pos = 0;                   // source offset, for messages
  std::vector<std::string> fields;  // field chain (kField, kVar, kChain)
  std::string name;                 // variable or function name
  TemplateValue constant;           // kConst
  Builtin builtin = kNone;          // kFunc: a built-in
  const TemplateFunc* func = nullptr;  // kFunc: a custom function
  std::shared_ptr<PipeNode> pipe;   // kPipe
  std::shared_ptr<ArgNode> base;    // kChain: the operand the fields apply to
};

// One command of a pipeline: a function or value and its arguments.
struct CmdNode {
  std::vector<ArgNode> args;  // the first is the function or value
  size_t pos = 0, end = 0;  // source span, for messages
};

// A pipeline with the variables it declares or assigns.
struct PipeNode {
  bool is_assign = false;          // $x = ... rather than $x := ...
  std::vector<std::string> decls;  // declared or assigned variables
  std::vector<CmdNode> cmds;       // commands, each result piped into the next
  size_t pos = 0, end = 0;         // source span, for messages
};

// One node of a template's tree: text, an action or a control structure.
struct Node {
  enum Type { kText, kAction, kIf, kWith, kRange, kTemplate, kBreak, kContinue } type = kText;  // the kind
  size_t pos = 0;                     // source offset, for messages
  std::string text;                   // kText; kTemplate: the name called
  std::shared_ptr<PipeNode> pipe;     // may be null for kTemplate
  std::vector<Node> list, else_list;  // bodies of if, with and range
};

}  // namespace template_detail

// What a parsed set holds.
struct TemplateSet::Impl {
  std::string source;                  // the parsed text, for messages
  TemplateMode mode = TemplateMode::kText;  // output mode
  TemplateFuncs funcs;                 // custom functions
  std::map<std::string, std::vector<template_detail::Node>, std::less<>> trees;  // by template name

  // Line (from 1) and column (bytes from the line start, from 0) of a
  // source offset.
  std::pair<size_t, size_t> LineCol(size_t pos) const {
    pos = std::min(pos, source.size());
    size_t line = 1, line_start = 0;
    for (size_t i = 0; i < pos; i++) {
      if (source[i] == '\n') {
        line++;
        line_start = i + 1;
      }
    }
    return {line, pos - line_start};
  }
};

}  // namespace base
