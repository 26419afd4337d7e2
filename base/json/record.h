// Strict reading of JSON records, and tree copies between the two object
// models.
//
// A `RecordReader` is a cursor over one JSON value inside a record, with the
// path that leads to it ("tools[2].function.name"). Readers made from it
// (members, elements) share its first error: once a read has failed, every
// later read does nothing and returns false, so a decoder reads all its
// fields and checks `error()` once.
//
// One rule per JSON type:
//   String  a JSON string.
//   Bool    a JSON boolean.
//   Int     a JSON integer in int64 range, or a float that is integral and
//           in int64 range ("3.0" and "1e3" read as 3 and 1000; "3.5", 1e30
//           and 18446744073709551615 are refused).
//   Float   any JSON number.
//   Object  a JSON object; Array a JSON array; Any any value.
// Absent and null are kept apart by `absent()` / `null()`, and both leave the
// destination of a typed read as it was (the zero value of the record).
// A value of another type fails with a `DecodeError`:
//   "tools[2].function.name: want a string, got number"
//
// Members are found exactly first and then without regard to ASCII letter
// case (`base::FindKey`), unless the record asks for exact names only. A
// record whose settings may be of any type and are then ignored (a lenient
// record) asks for `ignore_mismatch`: such a member reads as if absent.
//
// The reader never throws and never crashes on any `Json` value (binary and
// discarded values included); it holds pointers into the value it reads,
// which must outlive it.
//
// `OrderedCopy` / `SortedCopy` copy a tree from one object model to the
// other without text in between: string bytes are kept exactly as they are
// (invalid UTF-8 included; `Marshal` replaces it when the tree is written),
// each number keeps its kind (integer, unsigned, float), the key order of the
// source is kept where the target keeps order, and nesting of any depth is
// copied without recursion. They never throw.
//
// Thread-safety: a reader and the readers made from it belong to one thread;
// the copy functions share no state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"

namespace base {

// A member of a record that has another JSON type than the record wants.
class DecodeError : public ErrorDetail {
 public:
  DecodeError(std::string path, std::string want, std::string got);
  // "path: want <want>, got <got>"; without "path: " for the record itself.
  std::string Text() const override;

  std::string path;  // member path, e.g. "tools[2].function.name"; "" for the root
  std::string want;  // what the record wants, e.g. "a string"
  std::string got;   // JSON type found, e.g. "number"
};

// How member names are matched.
enum class KeyMatch {
  kExactThenFold,  // exact first, then ASCII case-insensitive
  kExact,          // exact only
};

// The rules of one record.
struct RecordOptions {
  KeyMatch keys = KeyMatch::kExactThenFold;  // member lookup
  bool ignore_mismatch = false;              // another type reads as absent, not an error
};

// A cursor over one value of a record; see the top of this file.
class RecordReader {
 public:
  // A reader of `value` (the record itself) whose errors start with `path`.
  explicit RecordReader(const Json& value, RecordOptions opts = {}, std::string path = {});
  // A reader keeps pointers into its value: a temporary would leave them dangling.
  explicit RecordReader(Json&& value, RecordOptions opts = {}, std::string path = {}) = delete;

  // The member `key` of this value; absent when this value is no object or
  // has no such member.
  RecordReader Member(std::string_view key) const;
  // The member `key`, which must be an object when present and not null; an
  // absent reader (and an error) when it is something else.
  RecordReader Object(std::string_view key) const;
  // The elements of this value, which must be an array when present and not
  // null; empty (and an error) when it is something else.
  std::vector<RecordReader> Elements() const;

  // True when the member does not exist.
  bool absent() const { return v_ == nullptr; }
  // True when the member exists and is JSON null.
  bool null() const { return v_ != nullptr && v_->is_null(); }
  // True when the member exists and is not null.
  bool present() const { return v_ != nullptr && !v_->is_null(); }
  // The value itself; null when absent.
  const Json* value() const { return v_; }
  // The path of this value in the record ("" for the record itself).
  const std::string& path() const { return path_; }

  // Typed reads of this value. True when `*out` was set; false when absent,
  // null, of another type (an error unless ignored) or after an earlier error.
  bool String(std::string* out) const;
  bool Bool(bool* out) const;
  bool Int(int64_t* out) const;
  bool Float(double* out) const;
  // An object; `out` may be null to check the type only.
  bool Object(Json* out = nullptr) const;
  // Any value but null.
  bool Any(Json* out) const;

  // The same reads of the member `key`.
  bool String(std::string_view key, std::string* out) const { return Member(key).String(out); }
  bool Bool(std::string_view key, bool* out) const { return Member(key).Bool(out); }
  bool Int(std::string_view key, int64_t* out) const { return Member(key).Int(out); }
  bool Float(std::string_view key, double* out) const { return Member(key).Float(out); }
  bool Object(std::string_view key, Json* out) const { return Member(key).Object(out); }
  bool Any(std::string_view key, Json* out) const { return Member(key).Any(out); }

  // Records that this value is not what the record wants (`want`, e.g.
  // "a date"), unless an error was recorded before.
  void Fail(std::string want) const;
  // Records `err` as the record's error, unless one was recorded before.
  void Fail(Error err) const;

  // The first error of this record; empty while every read went well.
  Error error() const;
  // True while no read has failed.
  bool ok() const;

 private:
  struct State;
  RecordReader(std::shared_ptr<State> st, const Json* v, std::string path);
  // False after an earlier error; records a mismatch (want) when the value
  // is present and `fits` is false.
  bool Check(bool fits, const char* want) const;

  std::shared_ptr<State> st_;  // options and first error, shared by the record's readers
  const Json* v_;              // the value; null when absent
  std::string path_;           // where the value is in the record
};

// The value `v` as an int64 under the integer rule above; nullopt otherwise.
std::optional<int64_t> IntegerValue(const Json& v);

// `v` with insertion-ordered objects (keys in `v`'s sorted order).
OrderedJson OrderedCopy(const Json& v);
// `v` with sorted objects; a key that repeats keeps its last value.
Json SortedCopy(const OrderedJson& v);

}  // namespace base
