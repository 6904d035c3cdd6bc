// The project's one error type. An Error is a cheap, immutable handle (null when there is no
// error). Four kinds exist:
//   - sentinels, made once at module level with New() and compared by identity;
//   - annotations, Annotate(cause, sentence): text "sentence: cause";
//   - formatted wraps, Errorf("... %w", cause) (errorf.h): text exactly as the format gives it;
//   - system error codes, Errno(code): compared by code, not identity.
// Is() sees through both annotations and wraps; Cause() follows annotations only.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace errors {

class Error;

// Base of every error node. Modules may derive their own kinds (e.g. an error record that carries
// a class number) and find them again with As<T>().
class Node {
 public:
  virtual ~Node() = default;
  virtual std::string Text() const = 0;
  // Text() appended to out, and its size: kinds that hold their text override these to spare the
  // copy (a text may be megabytes long when it quotes what a peer sent).
  virtual void AppendText(std::string& out) const { out += Text(); }
  virtual std::size_t TextSize() const { return Text().size(); }
  // The first max bytes of Text() appended to out, without the whole text being made.
  virtual void AppendTextPrefix(std::string& out, std::size_t max) const { out.append(Text(), 0, max); }
  // The error this one wraps (through either kind), or null.
  virtual const Error* Unwrapped() const { return nullptr; }
  // True only for annotations: Cause() follows these and nothing else.
  virtual bool IsAnnotation() const { return false; }
  // Identity test hook: system error codes compare by value.
  virtual bool Matches(const Node& target) const { return this == &target; }
};

// Never dropped silently: a caller handles an error, logs it, or calls IgnoreError() beside a
// comment that says why it may be dropped.
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  explicit operator bool() const { return node_ != nullptr; }
  // The error's whole text; "<nil>" for no error.
  std::string Text() const { return node_ ? node_->Text() : "<nil>"; }
  void AppendText(std::string& out) const {
    if (node_) node_->AppendText(out);
    else out += "<nil>";
  }
  std::size_t TextSize() const { return node_ ? node_->TextSize() : 5; }
  void AppendTextPrefix(std::string& out, std::size_t max) const {
    if (node_) node_->AppendTextPrefix(out, max);
    else out.append("<nil>", 0, max);
  }
  const Node* node() const { return node_.get(); }
  // Drops the error on purpose.
  void IgnoreError() const {}

  // Identity: the same node (a sentinel compared with itself), or both null.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }
  friend bool operator!=(const Error& a, const Error& b) { return !(a == b); }

 private:
  std::shared_ptr<const Node> node_;
};

// What pkg/strfmt prints for an error; also what lets it stand at %w (errorf.h).
inline std::string StrfmtErrorText(const Error& err) { return err.Text(); }
inline void StrfmtAppendErrorText(std::string& out, const Error& err) { err.AppendText(out); }
inline std::size_t StrfmtErrorTextSize(const Error& err) { return err.TextSize(); }

// "EOF": the normal end of a stream (and of a closed log chain).
extern const Error ErrEOF;

// "not found": the named thing does not exist (a snapshot, registry content).
extern const Error ErrNotFound;

// Marks every address text that does not parse (name servers, gateways, interface addresses).
extern const Error ErrInvalidIPAddrFormat;

// The end-of-input error: a stream or an encoded value ended in the middle ("unexpected EOF").
extern const Error ErrUnexpectedEOF;

// A new error with a fixed text and its own identity (module-level sentinels).
Error New(std::string text);

// "sentence: <cause text>", transparent to Is(), followed by Cause().
Error Annotate(Error cause, std::string sentence);

// A formatted wrap: `text` is the whole message; `cause` (may be null) is what Is() sees through.
Error Wrap(Error cause, std::string text);

// A system error code (errno). Two such errors with the same code match under Is().
Error Errno(int code);

// The system error code of err or of anything it wraps; 0 when there is none.
int ErrnoOf(const Error& err);

// True when err, or any error it wraps through either kind, is target.
bool Is(const Error& err, const Error& target);

// Follows annotations only, down to the first error that is not an annotation.
Error Cause(const Error& err);

// The first node in err's chain (through either kind) of type T, or null.
template <class T>
const T* As(const Error& err) {
  for (const Error* e = &err; e && *e; e = e->node()->Unwrapped()) {
    if (auto* t = dynamic_cast<const T*>(e->node())) return t;
  }
  return nullptr;
}

}  // namespace errors

// Every user of Error gets Result, the must-use value-and-error pair.
#include "pkg/errors/result.h"  // IWYU pragma: export
