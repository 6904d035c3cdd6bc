// Strict JSON reading into records. The document is parsed (with nlohmann's SAX parser) into a
// small tree that keeps object members in input order, duplicates included, so that binding can
// apply the record rules: exact member name first, otherwise a case-insensitive match; unknown
// members ignored; a member given twice takes the last value; null leaves the member empty; numbers
// must be integral and in range for integer members.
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

struct Value {
  enum class Kind { Null, Bool, Int, Uint, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
  std::string str;  // String; for numbers, the literal as written
  std::vector<Value> items;
  // A pair of Value could not be named here, where Value is still incomplete.
  struct Member;
  std::vector<Member> members;  // input order, duplicates kept

  bool IsNull() const { return kind == Kind::Null; }
};

struct Value::Member {
  std::string first;  // the name
  Value second;
};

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
template <class K, class T>
errors::Error Read(const Value& v, std::map<K, T>* out, std::string_view where);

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

template <class T>
errors::Error Read(const Value& v, std::vector<T>* out, std::string_view where) {
  if (v.IsNull()) {
    out->clear();
    return {};
  }
  if (v.kind != Value::Kind::Array) return TypeError(v, "list", where);
  std::vector<T> items(v.items.size());
  for (std::size_t k = 0; k < v.items.size(); ++k) {
    if (auto err = Read(v.items[k], &items[k], where)) return err;
  }
  *out = std::move(items);
  return {};
}

template <class K, class T>
errors::Error Read(const Value& v, std::map<K, T>* out, std::string_view where) {
  if (v.IsNull()) {
    out->clear();
    return {};
  }
  if (v.kind != Value::Kind::Object) return TypeError(v, "object", where);
  std::map<K, T> m;
  for (const auto& [key, val] : v.members) {
    T item{};
    if (auto err = Read(val, &item, where)) return err;
    m[key] = std::move(item);
  }
  *out = std::move(m);
  return {};
}

}  // namespace jsonio
