/*
 * Implements the error kinds as immutable nodes behind shared handles. An annotation keeps its
 * sentence and cause apart and joins them when text is asked for, while a wrap holds its finished
 * text and keeps the cause only for lookups. Is(), ErrnoOf() and Cause() walk from the outermost
 * node inwards through Unwrapped(); Is() leaves the comparison to each node's Matches(), which is
 * identity unless a kind overrides it.
 */
#include "pkg/errors/errors.h"

#include <cstring>

namespace errors {
namespace {

class Sentinel final : public Node {
 public:
  explicit Sentinel(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }
  void AppendText(std::string& out) const override { out += text_; }
  std::size_t TextSize() const override { return text_.size(); }
  void AppendTextPrefix(std::string& out, std::size_t max) const override { out.append(text_, 0, max); }

 private:
  std::string text_;
};

class Annotation final : public Node {
 public:
  Annotation(Error cause, std::string sentence) : cause_(std::move(cause)), sentence_(std::move(sentence)) {}
  std::string Text() const override {
    std::string out;
    // Sized once for the whole chain, so nested annotations append into one buffer without
    // regrowing it.
    out.reserve(TextSize());
    AppendText(out);
    return out;
  }
  void AppendText(std::string& out) const override {
    out += sentence_;
    out += ": ";
    cause_.AppendText(out);
  }
  std::size_t TextSize() const override { return sentence_.size() + 2 + cause_.TextSize(); }
  void AppendTextPrefix(std::string& out, std::size_t max) const override {
    out.append(sentence_, 0, max);
    // For the sentence "open", max 7 leaves 3: two for the separator, one for the cause. Max 5
    // leaves 1, so only the colon is added.
    if (max <= sentence_.size()) return;
    max -= sentence_.size();
    out.append(": ", 0, max);
    if (max > 2) cause_.AppendTextPrefix(out, max - 2);
  }
  const Error* Unwrapped() const override { return &cause_; }
  bool IsAnnotation() const override { return true; }

 private:
  Error cause_;
  std::string sentence_;
};

class Wrapped final : public Node {
 public:
  Wrapped(Error cause, std::string text) : cause_(std::move(cause)), text_(std::move(text)) {}
  std::string Text() const override { return text_; }
  void AppendText(std::string& out) const override { out += text_; }
  std::size_t TextSize() const override { return text_.size(); }
  void AppendTextPrefix(std::string& out, std::size_t max) const override { out.append(text_, 0, max); }
  // A wrap may have no cause, as when Errorf() gets no %w; null then ends the walk.
  const Error* Unwrapped() const override { return cause_ ? &cause_ : nullptr; }

 private:
  Error cause_;
  std::string text_;
};

class SystemCode final : public Node {
 public:
  explicit SystemCode(int code) : code_(code) {}
  std::string Text() const override {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not be buf. Lower-cased like the other
    // sentences that end up after a colon.
    std::string text = ::strerror_r(code_, buf, sizeof buf);
    // Lowers a lone capital, "Input/output error" to "input/output error", but keeps a word that
    // starts with two capitals, as an acronym does.
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z')))
      text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
  }
  bool Matches(const Node& target) const override {
    auto* other = dynamic_cast<const SystemCode*>(&target);
    return other ? other->code_ == code_ : this == &target;
  }
  int code() const { return code_; }

 private:
  int code_;
};

}  // namespace

Error New(std::string text) { return Error(std::make_shared<Sentinel>(std::move(text))); }

const Error ErrEOF = New("EOF");
const Error ErrNotFound = New("not found");
const Error ErrInvalidIPAddrFormat = New("Invalid ip address format");
const Error ErrUnexpectedEOF = New("unexpected EOF");

Error Annotate(Error cause, std::string sentence) {
  return Error(std::make_shared<Annotation>(std::move(cause), std::move(sentence)));
}

Error Wrap(Error cause, std::string text) {
  return Error(std::make_shared<Wrapped>(std::move(cause), std::move(text)));
}

Error Errno(int code) { return Error(std::make_shared<SystemCode>(code)); }

int ErrnoOf(const Error& err) {
  // The outermost code wins when a chain holds several.
  auto* sc = As<SystemCode>(err);
  return sc ? sc->code() : 0;
}

bool Is(const Error& err, const Error& target) {
  // A null target matches only a null err, and returning here keeps target.node() below from being
  // null.
  if (!target) return !err;
  for (const Error* e = &err; e && *e; e = e->node()->Unwrapped()) {
    if (e->node()->Matches(*target.node())) return true;
  }
  return false;
}

Error Cause(const Error& err) {
  // Annotation::Unwrapped() never returns a null pointer, so the loop can dereference it; an
  // annotation over no error ends the loop with a null result.
  Error e = err;
  while (e && e.node()->IsAnnotation()) e = *e.node()->Unwrapped();
  return e;
}

}  // namespace errors
