/*
 * Lets an ordinary error carry a status code and gets the code back. StatusError puts code and
 * text in a node type private to this unit, and StatusOf recognises that type again and copies a
 * bounded part of the text.
 */
#include "pkg/grpcserver/status.h"

#include <memory>
#include <utility>

#include "pkg/strfmt/strfmt.h"

namespace grpcserver {
namespace {

class StatusNode : public errors::Node {
 public:
  StatusNode(Code code, std::string message) : status_{code, std::move(message)} {}
  std::string Text() const override { return status_.message; }
  void AppendText(std::string& out) const override { out += status_.message; }
  std::size_t TextSize() const override { return status_.message.size(); }
  // append stops at the end of the text, so npos takes all of it.
  void AppendTextPrefix(std::string& out, std::size_t max) const override { out.append(status_.message, 0, max); }
  const Status& status() const { return status_; }

 private:
  Status status_;
};

}  // namespace

errors::Error StatusError(Code code, std::string message) {
  return errors::Error(std::make_shared<StatusNode>(code, std::move(message)));
}

errors::Error UnmarshalError(const errors::Error& err) {
  return StatusError(Code::Internal, strfmt::Format("grpc: error unmarshalling request: %v", err));
}

Status StatusOf(const errors::Error& err, std::size_t maxMessage) {
  if (!err) return {};
  Status s{Code::Unknown, {}};
  // An error whose node is of another type keeps Unknown, yet its text is still copied.
  if (auto* node = dynamic_cast<const StatusNode*>(err.node())) s.code = node->status().code;
  err.AppendTextPrefix(s.message, maxMessage);
  return s;
}

}  // namespace grpcserver
