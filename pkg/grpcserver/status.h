// gRPC status codes and errors that carry one. A handler fails a call by returning an error: one
// made by StatusError answers with its own code and message; any other answers with Unknown and the
// error's text.
#pragma once

#include <string>

#include "pkg/errors/errors.h"

namespace grpcserver {

enum class Code : int {
  OK = 0,
  Cancelled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

struct Status {
  Code code = Code::OK;
  std::string message;
};

// An error whose text is message and which answers a call with code.
errors::Error StatusError(Code code, std::string message);

// The error for a request that does not decode: Internal, "grpc: error unmarshalling request: "
// and the reader's text.
errors::Error UnmarshalError(const errors::Error& err);

// The status that answers a call which failed with err (OK for no error), its message cut after
// maxMessage bytes: an error may quote megabytes that a peer sent.
Status StatusOf(const errors::Error& err, std::size_t maxMessage = std::string::npos);

}  // namespace grpcserver
