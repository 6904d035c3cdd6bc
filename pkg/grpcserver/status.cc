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

Status StatusOf(const errors::Error& err) {
  if (!err) return {};
  if (auto* node = dynamic_cast<const StatusNode*>(err.node())) return node->status();
  return {Code::Unknown, err.Text()};
}

}  // namespace grpcserver
