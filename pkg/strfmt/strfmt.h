// printf-style formatting with the verbs the service's messages use: %v, %+v, %s, %d, %q, %t, %x,
// %w (an error, as %v), %%; width, precision and the flags "+-# 0". A bad verb, a missing or an
// extra argument is shown in the text (%!d(string=x), %!s(MISSING), %!(EXTRA int=1)) rather than
// failing, because messages are built on error paths.
//
// Any type can take part by declaring, next to it (found by argument-dependent lookup):
//   void StrfmtFormat(std::string& out, const strfmt::Spec& spec, const T& value);
// PrintFields() helps records print as {A:1 B:x} under %+v and {1 x} under %v. An error type
// declares instead
//   std::string StrfmtErrorText(const T& value);
// and prints as that text under %v, %s, %q and %w; only such an argument may stand at %w. It may
// also declare, to spare copies of long texts,
//   void StrfmtAppendErrorText(std::string& out, const T& value);
//   std::size_t StrfmtErrorTextSize(const T& value);
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace strfmt {

struct Spec {
  char verb = 'v';
  bool plus = false;   // '+': field names in records, sign on numbers
  bool sharp = false;  // '#'
  bool minus = false;  // '-': pad on the right
  bool zero = false;   // '0': pad numbers with zeros
  bool space = false;  // ' '
  int width = -1;
  int prec = -1;
};

class Arg;

namespace detail {
void FormatBool(std::string& out, const Spec& s, bool v);
void FormatInt(std::string& out, const Spec& s, std::int64_t v);
void FormatUint(std::string& out, const Spec& s, std::uint64_t v);
void FormatFloat(std::string& out, const Spec& s, double v);
void FormatString(std::string& out, const Spec& s, std::string_view v);
void FormatError(std::string& out, const Spec& s, std::string_view text);
void BadVerb(std::string& out, const Spec& s, const char* type, const Arg& value);

template <class T, class = void>
struct HasCustom : std::false_type {};
template <class T>
struct HasCustom<T, std::void_t<decltype(StrfmtFormat(std::declval<std::string&>(), std::declval<const Spec&>(),
                                                      std::declval<const T&>()))>> : std::true_type {};
template <class T, class = void>
struct IsError : std::false_type {};
template <class T>
struct IsError<T, std::void_t<decltype(StrfmtErrorText(std::declval<const T&>()))>> : std::true_type {};
template <class T, class = void>
struct AppendsError : std::false_type {};
template <class T>
struct AppendsError<T, std::void_t<decltype(StrfmtAppendErrorText(std::declval<std::string&>(), std::declval<const T&>())),
                                   decltype(StrfmtErrorTextSize(std::declval<const T&>()))>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

// A type-erased reference to one argument; valid only during the call that formats it.
class Arg {
 public:
  template <class T>
  Arg(const T& v)  // NOLINT: implicit on purpose
      : ptr_(&v), fn_(&Dispatch<T>), type_(TypeName<T>()), is_error_(detail::IsError<T>::value), size_(SizeOf(v)) {}
  Arg(const char* v) : ptr_(v), fn_(&CString), type_("string") {}  // NOLINT

  void Format(std::string& out, const Spec& s) const { fn_(out, s, ptr_, *this); }
  const char* type() const { return type_; }
  // True when the argument is of an error type (one that %w accepts).
  bool IsError() const { return is_error_; }
  // How long the value's text is likely to be (long strings and errors), or 0.
  std::size_t size() const { return size_; }
  // The value, when the argument is of type T; otherwise null.
  template <class T>
  const T* Get() const {
    return fn_ == &Dispatch<T> ? static_cast<const T*>(ptr_) : nullptr;
  }

 private:
  using Fn = void (*)(std::string&, const Spec&, const void*, const Arg&);

  static void CString(std::string& out, const Spec& s, const void* p, const Arg&) {
    detail::FormatString(out, s, p ? static_cast<const char*>(p) : "");
  }

  template <class T>
  static std::size_t SizeOf(const T& v) {
    if constexpr (std::is_convertible_v<const T&, std::string_view> && !std::is_pointer_v<T>) {
      return std::string_view(v).size();
    } else if constexpr (detail::AppendsError<T>::value) {
      return StrfmtErrorTextSize(v);
    } else {
      return 0;
    }
  }

  template <class T>
  static const char* TypeName() {
    if constexpr (std::is_same_v<T, bool>) return "bool";
    else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) return "int";
    else if constexpr (std::is_floating_point_v<T>) return "float64";
    else if constexpr (std::is_convertible_v<const T&, std::string_view>) return "string";
    else if constexpr (detail::IsError<T>::value) return "error";
    else if constexpr (detail::IsVector<T>::value) return "slice";
    else if constexpr (detail::IsMap<T>::value) return "map";
    else return "value";
  }

  template <class T>
  static void Dispatch(std::string& out, const Spec& s, const void* p, const Arg& self) {
    const T& v = *static_cast<const T*>(p);
    if constexpr (detail::HasCustom<T>::value) {
      StrfmtFormat(out, s, v);
    } else if constexpr (std::is_same_v<T, bool>) {
      detail::FormatBool(out, s, v);
    } else if constexpr (std::is_enum_v<T>) {
      detail::FormatInt(out, s, static_cast<std::int64_t>(v));
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      detail::FormatInt(out, s, v);
    } else if constexpr (std::is_integral_v<T>) {
      detail::FormatUint(out, s, v);
    } else if constexpr (std::is_floating_point_v<T>) {
      detail::FormatFloat(out, s, v);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      detail::FormatString(out, s, std::string_view(v));
    } else if constexpr (detail::IsError<T>::value) {
      if constexpr (detail::AppendsError<T>::value) {
        if ((s.verb == 'v' || s.verb == 's' || s.verb == 'w') && s.width < 0 && s.prec < 0) {
          StrfmtAppendErrorText(out, v);
          return;
        }
      }
      detail::FormatError(out, s, StrfmtErrorText(v));
    } else if constexpr (detail::IsVector<T>::value) {
      Spec inner = s;
      inner.width = -1;
      out += '[';
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += ' ';
        Arg(v[i]).Format(out, inner);
      }
      out += ']';
    } else if constexpr (detail::IsMap<T>::value) {
      Spec inner = s;
      inner.width = -1;
      out += "map[";
      bool first = true;
      for (const auto& [k, val] : v) {
        if (!first) out += ' ';
        first = false;
        Arg(k).Format(out, inner);
        out += ':';
        Arg(val).Format(out, inner);
      }
      out += ']';
    } else if constexpr (detail::IsOptional<T>::value) {
      if (v) Arg(*v).Format(out, s);
      else detail::FormatString(out, Spec{}, "<nil>");
    } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
      detail::FormatString(out, Spec{}, "<nil>");
    } else {
      static_assert(sizeof(T) == 0, "strfmt: no StrfmtFormat for this type");
    }
    (void)self;
  }

  const void* ptr_;
  Fn fn_;
  const char* type_;
  bool is_error_ = false;
  std::size_t size_ = 0;
};

std::string Sprintf(std::string_view format, std::initializer_list<Arg> args);
// Sprintf that also points *wrapped at the first argument formatted with %w (errors::Errorf).
std::string SprintfWrapping(std::string_view format, std::initializer_list<Arg> args, const Arg** wrapped);

template <class... A>
std::string Format(std::string_view format, const A&... args) {
  return Sprintf(format, {Arg(args)...});
}

// The text of one value as %v prints it.
template <class T>
std::string Text(const T& v) {
  std::string out;
  Arg(v).Format(out, Spec{});
  return out;
}

// Prints a record: "{Name:value Other:value}" under %+v, "{value value}" otherwise.
struct Field {
  const char* name;
  Arg value;
};
void PrintFields(std::string& out, const Spec& s, std::initializer_list<Field> fields);

// A Go-style quoted string: double quotes, backslash escapes, \u/\U for non-printables.
std::string Quote(std::string_view s);
// The same escapes without the quotes (a double quote stays as it is): text from outside made
// safe for one log line.
std::string Escape(std::string_view s);

}  // namespace strfmt
