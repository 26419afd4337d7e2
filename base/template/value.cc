// Template values: construction, conversions, truth and printing.

#include "base/template/value.h"

#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/template/template.h"

namespace base {

// ---------------------------------------------------------------------------
// Values

namespace {

// Adapts a plain callable to the record interface, so Record() needs no new subclass for each
// source of fields. Field() runs the callable on every lookup and caches nothing, so whatever it
// captures must stay valid as long as any value shares this record.
class LambdaRecord : public TemplateRecord {
 public:
  LambdaRecord(std::string type, std::function<std::optional<TemplateValue>(std::string_view)> f)
      : type_(std::move(type)), f_(std::move(f)) {}
  std::string TypeName() const override { return type_; }
  std::optional<Result<TemplateValue>> Field(std::string_view name) const override {
    std::optional<TemplateValue> v = f_(name);
    // An empty optional means there is no such field, which differs from a field that exists and
    // holds null. This adapter never produces an error Result itself.
    if (!v) return std::nullopt;
    return Result<TemplateValue>(std::move(*v));
  }

 private:
  std::string type_;
  std::function<std::optional<TemplateValue>(std::string_view)> f_;
};

}  // namespace

TemplateValue::TemplateValue(TemplateList l) : v_(std::make_shared<const TemplateList>(std::move(l))) {}
TemplateValue::TemplateValue(TemplateMap m) : v_(std::make_shared<const TemplateMap>(std::move(m))) {}
// A null pointer leaves v_ at its default instead of storing an empty record pointer, which
// TypeName() and printing would go on to dereference.
TemplateValue::TemplateValue(std::shared_ptr<const TemplateRecord> r) {
  if (r) v_ = std::move(r);
}

TemplateValue TemplateValue::SafeHTML(std::string html) {
  TemplateValue v(std::move(html));
  // The flag is the only difference from a plain string value. The conversions, Truth() and
  // printing below ignore it, so the mark is lost once the value is turned into a std::string.
  v.safe_html_ = true;
  return v;
}

TemplateValue TemplateValue::Record(std::string type_name,
                                    std::function<std::optional<TemplateValue>(std::string_view)> field) {
  return TemplateValue(std::shared_ptr<const TemplateRecord>(
      std::make_shared<LambdaRecord>(std::move(type_name), std::move(field))));
}

// Builds a deep copy, recursing once per nesting level of arrays and objects. Discarded and binary
// values become null, just like a JSON null.
TemplateValue TemplateValue::FromJson(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: return {};
    case Json::value_t::boolean: return j.get<bool>();
    case Json::value_t::number_integer: return j.get<int64_t>();
    case Json::value_t::number_unsigned: {
      uint64_t u = j.get<uint64_t>();
      // Integers past the int64_t range become floats instead of wrapping negative:
      // 9223372036854775807 stays an integer, while 9223372036854775808 becomes a double, which
      // ToInt() then rejects and which may lose low digits.
      if (u > static_cast<uint64_t>(INT64_MAX)) return static_cast<double>(u);
      return static_cast<int64_t>(u);
    }
    case Json::value_t::number_float: return j.get<double>();
    case Json::value_t::string: return j.get<std::string>();
    case Json::value_t::array: {
      TemplateList l;
      l.reserve(j.size());
      for (const auto& e : j) l.push_back(FromJson(e));
      return l;
    }
    case Json::value_t::object: {
      TemplateMap m;
      for (auto it = j.begin(); it != j.end(); ++it) m.emplace(it.key(), FromJson(it.value()));
      return m;
    }
    case Json::value_t::binary: return {};
  }
  return {};
}

std::string TemplateValue::TypeName() const {
  switch (kind()) {
    case Kind::kNull: return "nil";
    case Kind::kBool: return "bool";
    case Kind::kInt: return "int";
    case Kind::kFloat: return "float64";
    case Kind::kText: return "string";
    case Kind::kList: return "list";
    case Kind::kMap: return "map";
    case Kind::kRecord: return record().TypeName();
  }
  return "?";
}

// Does no coercion: a float of 3.0 or the text "3" is an error, not 3.
Result<int64_t> TemplateValue::ToInt() const {
  if (kind() == Kind::kInt) return int_value();
  return Error::Format("expected integer; found {}", TypeName());
}

Result<double> TemplateValue::ToFloat() const {
  if (kind() == Kind::kFloat) return float_value();
  // Widening is exact only up to 2^53 in magnitude; 9007199254740993 comes out as
  // 9007199254740992.
  if (kind() == Kind::kInt) return static_cast<double>(int_value());
  return Error::Format("expected number; found {}", TypeName());
}

Result<std::string> TemplateValue::ToText() const {
  if (kind() == Kind::kText) return text();
  return Error::Format("expected string; found {}", TypeName());
}

// Zero and empty values are false. Text is judged by length alone, so "false" and "0" are true,
// and a NaN float is true because it compares unequal to 0.
bool TemplateValue::Truth() const {
  switch (kind()) {
    case Kind::kNull: return false;
    case Kind::kBool: return bool_value();
    case Kind::kInt: return int_value() != 0;
    case Kind::kFloat: return float_value() != 0;
    case Kind::kText: return !text().empty();
    case Kind::kList: return !list().empty();
    case Kind::kMap: return !map().empty();
    case Kind::kRecord: return true;
  }
  return false;
}

namespace template_detail {

// Go's %v; `nil_text` is what null prints as.
void AppendValue(std::string& out, const TemplateValue& v, std::string_view nil_text) {
  using K = TemplateValue::Kind;
  switch (v.kind()) {
    case K::kNull: out += nil_text; return;
    case K::kBool: out += v.bool_value() ? "true" : "false"; return;
    case K::kInt: out += fmt::format("{}", v.int_value()); return;
    case K::kFloat: out += FormatFloat(v.float_value()); return;
    case K::kText: out += v.text(); return;
    case K::kList: {
      out += '[';
      bool first = true;
      for (const auto& e : v.list()) {
        if (!first) out += ' ';
        first = false;
        // nil_text covers only a null at the top level; nested nulls always print as <nil>, so
        // they stay visible between separators. Text is not quoted: a list of 1, null and "a b"
        // gives [1 <nil> a b].
        AppendValue(out, e, "<nil>");
      }
      out += ']';
      return;
    }
    case K::kMap: {
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : v.map()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        AppendValue(out, e, "<nil>");
      }
      out += ']';
      return;
    }
    // Prints just the type name in braces; no field is looked up, so printing never runs a
    // record's callable.
    case K::kRecord: out += '{' + v.record().TypeName() + '}'; return;
  }
}

std::string GoString(const TemplateValue& v) {
  std::string s;
  AppendValue(s, v, "<nil>");
  return s;
}

}  // namespace template_detail

// Differs from GoString() only for a top-level null, which gives an empty string here and <nil>
// there.
std::string TemplateValue::String() const {
  std::string s;
  template_detail::AppendValue(s, *this, "");
  return s;
}

// Demands an exact count, so it does not suit functions with optional arguments. A
// default-constructed Error means success.
Error CheckTemplateArgs(const TemplateArgs& args, size_t want) {
  if (args.size() == want) return {};
  return Error::Format("wrong number of args: want {} got {}", want, args.size());
}

}  // namespace base
