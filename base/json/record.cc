/*
 * Reads typed fields out of a JSON tree through cursors, and rebuilds whole trees between the
 * sorted and the insertion-ordered object model. Looking up a member or element makes a new cursor
 * with a longer path and the same shared state. Typed reads pass through Check, which decides
 * whether the destination may be written, and a mismatch goes on to Fail, which stores it only if
 * no error is stored yet. The two copies are one template driven by a worklist of source and
 * target pointers.
 */
#include "base/json/record.h"

#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace base {

// Held through a shared_ptr, so an error met by a short-lived reader, such as the one Member
// returns inside String(key, out), is still there when the root reader's error() is asked.
struct RecordReader::State {
  RecordOptions opts;  // the record's rules
  Error err;           // the first failed read
};

DecodeError::DecodeError(std::string path_, std::string want_, std::string got_)
    : path(std::move(path_)), want(std::move(want_)), got(std::move(got_)) {}

std::string DecodeError::Text() const {
  if (path.empty()) return fmt::format("want {}, got {}", want, got);
  return fmt::format("{}: want {}, got {}", path, want, got);
}

RecordReader::RecordReader(const Json& value, RecordOptions opts, std::string path)
    : st_(std::make_shared<State>(State{opts, {}})), v_(&value), path_(std::move(path)) {}

RecordReader::RecordReader(std::shared_ptr<State> st, const Json* v, std::string path)
    : st_(std::move(st)), v_(v), path_(std::move(path)) {}

// The path is extended even when the member is missing, so a later Fail on the absent reader can
// name the place: "name" under "tools[2]" gives "tools[2].name", and under the root just "name".
RecordReader RecordReader::Member(std::string_view key) const {
  std::string path = path_.empty() ? std::string(key) : fmt::format("{}.{}", path_, key);
  const Json* m = nullptr;
  if (v_ != nullptr && v_->is_object()) {
    if (st_->opts.keys == KeyMatch::kExact) {
      auto it = v_->find(key);
      if (it != v_->end()) m = &*it;
    } else {
      m = FindKey(*v_, key);
    }
  }
  return RecordReader(st_, m, std::move(path));
}

RecordReader RecordReader::Object(std::string_view key) const {
  RecordReader m = Member(key);
  // Checks the type only and copies nothing. It is also false for null and after an earlier error,
  // so the reader returned in those cases is absent, and null() no longer tells that the member
  // was null.
  if (!m.Object()) m.v_ = nullptr;
  return m;
}

std::vector<RecordReader> RecordReader::Elements() const {
  std::vector<RecordReader> out;
  // A mismatch and an empty array both give an empty list; only error() tells them apart, and not
  // even that when mismatches are ignored.
  if (!Check(v_ != nullptr && v_->is_array(), "a list")) return out;
  out.reserve(v_->size());
  size_t i = 0;
  for (const Json& e : *v_) out.push_back(RecordReader(st_, &e, fmt::format("{}[{}]", path_, i++)));
  return out;
}

// The order matters: an earlier error silences everything, then absent and null return false
// without an error, and only a present value of the wrong type can reach Fail.
bool RecordReader::Check(bool fits, const char* want) const {
  if (st_->err || !present()) return false;
  if (fits) return true;
  if (!st_->opts.ignore_mismatch) Fail(want);
  return false;
}

bool RecordReader::String(std::string* out) const {
  // The argument is evaluated before Check runs, so present() has to come first here and in the
  // reads below: it keeps an absent reader from dereferencing its null pointer.
  if (!Check(present() && v_->is_string(), "a string")) return false;
  *out = v_->get_ref<const std::string&>();
  return true;
}

bool RecordReader::Bool(bool* out) const {
  if (!Check(present() && v_->is_boolean(), "a boolean")) return false;
  *out = v_->get<bool>();
  return true;
}

bool RecordReader::Int(int64_t* out) const {
  // Range and integrality are settled before Check, so 3.5 is reported as "want an integer, got
  // number".
  std::optional<int64_t> n = present() ? IntegerValue(*v_) : std::nullopt;
  if (!Check(n.has_value(), "an integer")) return false;
  *out = *n;
  return true;
}

bool RecordReader::Float(double* out) const {
  if (!Check(present() && v_->is_number(), "a number")) return false;
  *out = v_->get<double>();
  return true;
}

bool RecordReader::Object(Json* out) const {
  if (!Check(present() && v_->is_object(), "an object")) return false;
  if (out != nullptr) *out = *v_;
  return true;
}

bool RecordReader::Any(Json* out) const {
  // The value always fits, so the empty text is never reported; Check only filters out absent,
  // null and earlier errors.
  if (!Check(true, "")) return false;
  *out = *v_;
  return true;
}

void RecordReader::Fail(std::string want) const {
  if (st_->err) return;
  // An absent value is called "nothing", which keeps it apart from a JSON null, whose type name is
  // "null".
  std::string got = v_ == nullptr ? "nothing" : v_->type_name();
  st_->err = Error::Make<DecodeError>(path_, std::move(want), std::move(got));
}

void RecordReader::Fail(Error err) const {
  if (!st_->err) st_->err = std::move(err);
}

Error RecordReader::error() const { return st_->err; }

bool RecordReader::ok() const { return st_->err.ok(); }

std::optional<int64_t> IntegerValue(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_integer:
      return v.get<int64_t>();
    case Json::value_t::number_unsigned: {
      uint64_t u = v.get<uint64_t>();
      // Compared while still unsigned, because a cast first would turn large values negative:
      // 9223372036854775807 passes, 9223372036854775808 gives nullopt.
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
      return static_cast<int64_t>(u);
    }
    case Json::value_t::number_float: {
      double d = v.get<double>();
      // 2^63 is exact as a double; every integral double below it fits.
      constexpr double kLimit = 9223372036854775808.0;
      // All of this must hold before the cast, which is undefined for values out of range. The
      // bounds are uneven because -2^63 fits an int64 and 2^63 does not; 1e3 passes as 1000, while
      // 3.5 fails since it truncates to 3.
      if (!std::isfinite(d) || std::trunc(d) != d || d < -kLimit || d >= kLimit) return std::nullopt;
      return static_cast<int64_t>(d);
    }
    default:
      return std::nullopt;
  }
}

namespace {

// Copies a leaf (anything but an object or array) between object models.
template <typename From, typename To>
void CopyLeaf(const From& from, To& to) {
  switch (from.type()) {
    case From::value_t::boolean: to = from.template get<bool>(); break;
    case From::value_t::number_integer: to = from.template get<int64_t>(); break;
    case From::value_t::number_unsigned: to = from.template get<uint64_t>(); break;
    case From::value_t::number_float: to = from.template get<double>(); break;
    case From::value_t::string: to = from.template get_ref<const std::string&>(); break;
    case From::value_t::binary: {
      const auto& b = from.get_binary();
      typename To::binary_t::container_type bytes(b.begin(), b.end());
      // The subtype is carried over only when there is one, so a binary value without a subtype
      // does not gain one.
      to = b.has_subtype() ? To::binary(std::move(bytes), b.subtype()) : To::binary(std::move(bytes));
      break;
    }
    case From::value_t::discarded: to = To(To::value_t::discarded); break;
    default: to = nullptr; break;
  }
}

// An explicit stack instead of recursion: a value nested a million deep is
// copied as well as a flat one. Each container of the target gets all its
// children before any child is filled, so pointers to them stay valid
// (ordered objects live in a vector that grows on insertion).
template <typename From, typename To>
To CopyTree(const From& root) {
  To out;
  // Each pair is a source node and the target slot it fills. Slots are already in place when
  // pushed, so taking the last pair first does not change the order of the result.
  std::vector<std::pair<const From*, To*>> todo{{&root, &out}};
  while (!todo.empty()) {
    auto [from, to] = todo.back();
    todo.pop_back();
    if (from->is_array()) {
      *to = To::array();
      auto& arr = to->template get_ref<typename To::array_t&>();
      arr.resize(from->size());
      size_t i = 0;
      for (const From& e : *from) todo.emplace_back(&e, &arr[i++]);
    } else if (from->is_object()) {
      *to = To::object();
      auto& obj = to->template get_ref<typename To::object_t&>();
      const auto& src = from->template get_ref<const typename From::object_t&>();
      if constexpr (std::is_same_v<To, OrderedJson>) {
        // Keys of a sorted object are unique: appended in their order.
        obj.reserve(src.size());
        for (const auto& kv : src) obj.emplace_back(kv.first, nullptr);
        auto at = obj.begin();
        // Walks the target in step with the source, which works because the loop above appended
        // one entry per source key in the same order.
        for (const auto& kv : src) todo.emplace_back(&kv.second, &(at++)->second);
      } else {
        // Backwards, so that of a repeated key the last value is the one kept.
        for (auto it = src.rbegin(); it != src.rend(); ++it) {
          // emplace leaves an existing key alone: {"a":1,"b":2,"a":3} read backwards stores 3 for
          // "a", then 2 for "b", and the 1 is not fresh, so it is skipped.
          auto [slot, fresh] = obj.emplace(it->first, nullptr);
          if (fresh) todo.emplace_back(&it->second, &slot->second);
        }
      }
    } else {
      CopyLeaf(*from, *to);
    }
  }
  return out;
}

}  // namespace

OrderedJson OrderedCopy(const Json& v) { return CopyTree<Json, OrderedJson>(v); }

Json SortedCopy(const OrderedJson& v) { return CopyTree<OrderedJson, Json>(v); }

}  // namespace base
