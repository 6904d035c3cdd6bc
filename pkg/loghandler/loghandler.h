// The container-log route: the log options from the query, then the container's log streamed as
// chunked transfer with a flush after every write, optionally capped in bytes. Every failure is
// answered with status 400 and its text, appended to the stream once writing has begun.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "pkg/errors/errors.h"
#include "pkg/httpserver/http.h"
#include "pkg/logfile/datedlog.h"
#include "pkg/logfile/recordwriter.h"
#include "pkg/loghandler/logoptions.h"
#include "pkg/stream/stream.h"

namespace loghandler {

// "unable to decode query" and "failed to validate log options".
extern const errors::Error ErrDecodeQuery;
extern const errors::Error ErrValidateOptions;

// Opens the log of one container instance (the previous one when `previous` is set) of a
// registered pod: a dated log that holds the only reference to its read-only chain.
using LogLookup = std::function<errors::Result<std::unique_ptr<logfile::DatedLog>>(
    const std::string& ns, const std::string& pod, const std::string& container, bool previous)>;

// Serves "/containerLogs/{namespace}/{pod}/{container}".
void Handler(httpserver::ResponseWriter& w, httpserver::Request& r, const LogLookup& lookup);

// The options of a request: the query decoded and validated, the container taken from the route,
// and a tail count of -1 (every line) when none was given.
errors::Result<PodLogOptions> parseLogOptions(const httpserver::Request& r);

// Writes the log to w as the options ask, then drops the log's reference.
errors::Error logWriter(logfile::DatedLog& log, const PodLogOptions& opts, stream::Writer& w);

}  // namespace loghandler
