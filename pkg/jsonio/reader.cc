#include "pkg/jsonio/reader.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "pkg/strfmt/strfmt.h"

namespace jsonio {
namespace {

// Builds our Value tree from SAX events. Depth is bounded so that hostile nesting cannot
// exhaust the stack.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  static constexpr std::size_t kMaxDepth = 512;

  explicit TreeBuilder(Value* root) : root_(root) {}

  bool null() override { return Put(Value{}); }
  bool boolean(bool val) override {
    Value v;
    v.kind = Value::Kind::Bool;
    v.b = val;
    return Put(std::move(v));
  }
  bool number_integer(number_integer_t val) override {
    Value v;
    v.kind = Value::Kind::Int;
    v.i = val;
    return Put(std::move(v));
  }
  bool number_unsigned(number_unsigned_t val) override {
    Value v;
    v.kind = Value::Kind::Uint;
    v.u = val;
    return Put(std::move(v));
  }
  bool number_float(number_float_t val, const string_t& s) override {
    Value v;
    v.kind = Value::Kind::Float;
    v.f = val;
    v.str = s;
    return Put(std::move(v));
  }
  bool string(string_t& val) override {
    Value v;
    v.kind = Value::Kind::String;
    v.str = std::move(val);
    return Put(std::move(v));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    Value v;
    v.kind = Value::Kind::Object;
    return Open(std::move(v));
  }
  bool key(string_t& val) override {
    stack_.back()->members.push_back({std::move(val), Value{}});
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    Value v;
    v.kind = Value::Kind::Array;
    return Open(std::move(v));
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    position_ = position;
    message_ = ex.what();
    failed_ = true;
    return false;
  }

  bool failed() const { return failed_; }
  bool too_deep() const { return too_deep_; }
  std::size_t position() const { return position_; }
  const std::string& message() const { return message_; }

 private:
  Value* Slot() {
    if (stack_.empty()) return root_;
    Value* top = stack_.back();
    if (top->kind == Value::Kind::Array) {
      top->items.emplace_back();
      return &top->items.back();
    }
    return &top->members.back().second;
  }
  bool Put(Value v) {
    *Slot() = std::move(v);
    return true;
  }
  bool Open(Value v) {
    if (stack_.size() >= kMaxDepth) {
      too_deep_ = true;
      return false;
    }
    Value* slot = Slot();
    *slot = std::move(v);
    stack_.push_back(slot);
    return true;
  }

  Value* root_;
  std::vector<Value*> stack_;
  bool failed_ = false;
  bool too_deep_ = false;
  std::size_t position_ = 0;
  std::string message_;
};

const char* KindName(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return "bool";
    case Value::Kind::Int:
    case Value::Kind::Uint:
    case Value::Kind::Float: return "number";
    case Value::Kind::String: return "string";
    case Value::Kind::Array: return "array";
    case Value::Kind::Object: return "object";
  }
  return "value";
}

std::string NumberText(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Int: return std::to_string(v.i);
    case Value::Kind::Uint: return std::to_string(v.u);
    default: return v.str;
  }
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    auto x = static_cast<unsigned char>(a[k]);
    auto y = static_cast<unsigned char>(b[k]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

template <class T>
errors::Error ReadInteger(const Value& v, T* out, std::string_view where, std::string_view type) {
  if (v.IsNull()) return {};
  auto bad = [&] {
    return errors::New(strfmt::Format("json: cannot read %s %s into %s of type %s", KindName(v), NumberText(v), where, type));
  };
  if (v.kind == Value::Kind::Int) {
    if constexpr (std::is_signed_v<T>) {
      if (v.i < std::numeric_limits<T>::min() || v.i > std::numeric_limits<T>::max()) return bad();
    } else {
      if (v.i < 0 || static_cast<std::uint64_t>(v.i) > std::numeric_limits<T>::max()) return bad();
    }
    *out = static_cast<T>(v.i);
    return {};
  }
  if (v.kind == Value::Kind::Uint) {
    if (v.u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return bad();
    *out = static_cast<T>(v.u);
    return {};
  }
  if (v.kind == Value::Kind::Float) return bad();
  return TypeError(v, type, where);
}

}  // namespace

errors::Error TypeError(const Value& v, std::string_view want, std::string_view where) {
  std::string got = KindName(v);
  if (v.kind == Value::Kind::Int || v.kind == Value::Kind::Uint || v.kind == Value::Kind::Float) got += " " + NumberText(v);
  return errors::New(strfmt::Format("json: cannot read %s into %s of type %s", got, where, want));
}

errors::Error Parse(std::string_view text, Value* out) {
  *out = Value{};
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return errors::New("unexpected end of JSON input");
  TreeBuilder builder(out);
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true);
  if (ok) return {};
  if (builder.too_deep()) return errors::New("json: exceeded max depth");
  std::string msg = builder.message();
  // Drop the library's "[json.exception.parse_error.101] " prefix; keep its description.
  if (auto close = msg.find("] "); !msg.empty() && msg[0] == '[' && close != std::string::npos) msg = msg.substr(close + 2);
  return errors::New("invalid JSON: " + msg);
}

errors::Error Read(const Value& v, std::string* out, std::string_view where) {
  if (v.IsNull()) return {};
  if (v.kind != Value::Kind::String) return TypeError(v, "string", where);
  *out = v.str;
  return {};
}

errors::Error Read(const Value& v, bool* out, std::string_view where) {
  if (v.IsNull()) return {};
  if (v.kind != Value::Kind::Bool) return TypeError(v, "bool", where);
  *out = v.b;
  return {};
}

errors::Error Read(const Value& v, std::int64_t* out, std::string_view where) { return ReadInteger(v, out, where, "int64"); }
errors::Error Read(const Value& v, std::int32_t* out, std::string_view where) { return ReadInteger(v, out, where, "int32"); }
errors::Error Read(const Value& v, std::uint32_t* out, std::string_view where) { return ReadInteger(v, out, where, "uint32"); }
errors::Error Read(const Value& v, std::uint64_t* out, std::string_view where) { return ReadInteger(v, out, where, "uint64"); }

errors::Error Read(const Value& v, std::vector<std::uint8_t>* out, std::string_view where) {
  if (v.IsNull()) {
    out->clear();
    return {};
  }
  if (v.kind != Value::Kind::String) return TypeError(v, "[]byte", where);
  static const auto table = [] {
    std::array<int, 256> t{};
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int k = 0; k < 64; ++k) t[static_cast<unsigned char>(alphabet[k])] = k;
    return t;
  }();
  const std::string& s = v.str;
  if (s.size() % 4 != 0) return errors::New(strfmt::Format("illegal base64 data in %s", where));
  std::vector<std::uint8_t> bytes;
  bytes.reserve(s.size() / 4 * 3);
  for (std::size_t k = 0; k < s.size(); k += 4) {
    int pad = 0;
    std::uint32_t acc = 0;
    for (int j = 0; j < 4; ++j) {
      char c = s[k + j];
      int d;
      if (c == '=' && k + 4 == s.size() && j >= 2) {
        ++pad;
        d = 0;
      } else {
        if (pad) return errors::New(strfmt::Format("illegal base64 data in %s", where));
        d = table[static_cast<unsigned char>(c)];
        if (d < 0) return errors::New(strfmt::Format("illegal base64 data in %s", where));
      }
      acc = (acc << 6) | static_cast<std::uint32_t>(d);
    }
    bytes.push_back(static_cast<std::uint8_t>(acc >> 16));
    if (pad < 2) bytes.push_back(static_cast<std::uint8_t>(acc >> 8));
    if (pad < 1) bytes.push_back(static_cast<std::uint8_t>(acc));
  }
  *out = std::move(bytes);
  return {};
}

errors::Error ObjectBinder::Finish() {
  if (v_.IsNull()) return {};
  if (v_.kind != Value::Kind::Object) return TypeError(v_, record_, record_);
  for (const auto& [key, val] : v_.members) {
    const Entry* match = nullptr;
    for (const auto& f : fields_) {
      if (f.name == key) {
        match = &f;
        break;
      }
    }
    if (!match) {
      for (const auto& f : fields_) {
        if (EqualFold(f.name, key)) {
          match = &f;
          break;
        }
      }
    }
    if (!match) continue;
    if (auto err = match->read(val)) return err;
  }
  return {};
}

}  // namespace jsonio
