// Strict JSON reading into records, without building what the records do not keep. Parse checks
// the whole text once (syntax, nesting depth) and yields a Value: a view of the text, read on
// demand. Binding follows the record rules: exact member name first, otherwise a case-insensitive
// match; unknown members are skipped unread; a member given twice takes the last value; null
// leaves the member empty; numbers must be integral and in range for integer members.
//
// Working memory is bounded: the records that one decode keeps may take at most kKeepFactor times
// the input's size plus kKeepBase bytes; past that the decode fails.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"

namespace jsonio {

// Arrays and objects nested deeper than this fail to parse, wherever they stand.
constexpr std::size_t kMaxDepth = 10000;
constexpr std::size_t kKeepFactor = 16;
constexpr std::size_t kKeepBase = 1 << 20;

// A JSON value inside a parsed text. The text given to Parse must outlive the value and every
// value taken from it. Copies are cheap.
class Value {
 public:
  enum class Kind { Null, Bool, Int, Uint, Float, String, Array, Object };

  Value() = default;  // null
  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::Null; }
  bool Bool() const { return kind_ == Kind::Bool && text_[0] == 't'; }
  std::int64_t Int() const { return kind_ == Kind::Int ? i_ : 0; }     // negative integers
  std::uint64_t Uint() const { return kind_ == Kind::Uint ? u_ : 0; }  // other integers
  std::string_view Literal() const { return text_; }                     // as written
  // A string's text; an escape of a lone UTF-16 surrogate reads as U+FFFD. Empty for other kinds.
  std::string Str() const;
  std::size_t Size() const;  // items of an array, members of an object (duplicates counted)

  // Visit items or members in input order, stopping at the first error, which is returned.
  // A member's key is valid during its call only.
  template <class F>
  errors::Error ForEachItem(F&& f) const;
  template <class F>
  errors::Error ForEachMember(F&& f) const;

  // Accounts for `bytes` that a reader is about to keep from this decode; an error once the
  // decode's bound is passed.
  errors::Error Keep(std::size_t bytes, std::string_view where) const;

 private:
  friend errors::Error Parse(std::string_view text, Value* out);
  friend class Cursor;
  struct Budget {
    std::size_t kept = 0;
    std::size_t limit = 0;
    std::size_t input = 0;
  };
  Value(std::shared_ptr<Budget> budget, std::string_view text);
  void Set(std::string_view text);

  std::shared_ptr<Budget> budget_;
  Kind kind_ = Kind::Null;
  std::string_view text_ = "null";
  std::int64_t i_ = 0;
  std::uint64_t u_ = 0;
};

// Steps through the items of an array or the members of an object (nothing for other kinds).
class Cursor {
 public:
  explicit Cursor(const Value& container);
  // Each takes the next entry; a null pointer skips what it would receive.
  bool Next(Value* item);
  bool Next(std::string_view* key, Value* value);  // *key valid until the next call

 private:
  bool Step(Value* value);
  const Value& v_;
  std::size_t pos_ = 1;
  bool done_;
  std::string scratch_;
};

template <class F>
errors::Error Value::ForEachItem(F&& f) const {
  Cursor c(*this);
  Value item;
  while (c.Next(&item))
    if (errors::Error err = f(item)) return err;
  return {};
}

template <class F>
errors::Error Value::ForEachMember(F&& f) const {
  Cursor c(*this);
  std::string_view key;
  Value val;
  while (c.Next(&key, &val))
    if (errors::Error err = f(key, val)) return err;
  return {};
}

// Parses one JSON value; only blanks may follow it.
errors::Error Parse(std::string_view text, Value* out);

// Binding helpers. `where` names the member being read, for the error text.
errors::Error Read(const Value& v, std::string* out, std::string_view where);
errors::Error Read(const Value& v, bool* out, std::string_view where);
errors::Error Read(const Value& v, std::int64_t* out, std::string_view where);
errors::Error Read(const Value& v, std::int32_t* out, std::string_view where);
errors::Error Read(const Value& v, std::uint32_t* out, std::string_view where);
errors::Error Read(const Value& v, std::uint64_t* out, std::string_view where);
errors::Error Read(const Value& v, std::vector<std::uint8_t>* out, std::string_view where);  // base64 text

// Lists: null leaves the list unset (nullopt-like: the caller's `set` flag stays false).
template <class T>
errors::Error Read(const Value& v, std::vector<T>* out, std::string_view where);
template <class T>
errors::Error Read(const Value& v, std::map<std::string, T>* out, std::string_view where);

// Reads an object member by member. For each member of the input in order, finds the record
// member by exact name, else case-insensitively, and calls its reader; members nobody names are
// skipped. Use:
//   ObjectBinder b(v, "ImagePullSpec");
//   b.Field("Image", &spec.Image);
//   return b.Finish();
class ObjectBinder {
 public:
  ObjectBinder(const Value& v, std::string_view record) : v_(v), record_(record) {}

  template <class T>
  void Field(std::string_view name, T* dst) {
    fields_.push_back({name, [dst, name, this](const Value& val) {
                         std::string where = record_ + "." + std::string(name);
                         return Read(val, dst, where);
                       }});
  }
  // A member with a reader of its own (e.g. an optional sub-record).
  template <class F>
  void Custom(std::string_view name, F&& reader) {
    fields_.push_back({name, std::forward<F>(reader)});
  }
  errors::Error Finish();

 private:
  struct Entry {
    std::string_view name;
    std::function<errors::Error(const Value&)> read;
  };
  const Value& v_;
  std::string record_;
  std::vector<Entry> fields_;
};

errors::Error TypeError(const Value& v, std::string_view want, std::string_view where);

// What one map entry costs beside its key and value: the tree node's links and colour.
constexpr std::size_t kMapNodeOverhead = 32;
// The bytes a text holds outside its own record (none while it fits the record's inline buffer).
std::size_t HeapBytes(const std::string& s);

template <class T>
errors::Error Read(const Value& v, std::vector<T>* out, std::string_view where) {
  if (v.IsNull()) {
    out->clear();
    return {};
  }
  if (v.kind() != Value::Kind::Array) return TypeError(v, "list", where);
  std::size_t n = v.Size();
  if (auto err = v.Keep(n * sizeof(T), where)) return err;
  std::vector<T> items;
  items.reserve(n);
  if (auto err = v.ForEachItem([&](const Value& item) { return Read(item, &items.emplace_back(), where); })) return err;
  *out = std::move(items);
  return {};
}

template <class T>
errors::Error Read(const Value& v, std::map<std::string, T>* out, std::string_view where) {
  if (v.IsNull()) {
    out->clear();
    return {};
  }
  if (v.kind() != Value::Kind::Object) return TypeError(v, "object", where);
  std::map<std::string, T> m;
  errors::Error err = v.ForEachMember([&](std::string_view key, const Value& val) -> errors::Error {
    T item{};
    if (auto rerr = Read(val, &item, where)) return rerr;
    auto [it, added] = m.try_emplace(std::string(key));
    if (added) {
      std::size_t cost = sizeof(typename std::map<std::string, T>::value_type) + kMapNodeOverhead + HeapBytes(it->first);
      if (auto kerr = v.Keep(cost, where)) return kerr;
    }
    it->second = std::move(item);
    return {};
  });
  if (err) return err;
  *out = std::move(m);
  return {};
}

}  // namespace jsonio
