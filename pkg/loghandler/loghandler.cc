#include "pkg/loghandler/loghandler.h"

#include <glog/logging.h>

#include <optional>

#include "pkg/limitwriter/limitwriter.h"
#include "pkg/strfmt/strfmt.h"

namespace loghandler {

const errors::Error ErrDecodeQuery = errors::New("unable to decode query");
const errors::Error ErrValidateOptions = errors::New("failed to validate log options");

namespace {

// Passes every write to the answer and sends it at once.
class flushWriter final : public stream::Writer {
 public:
  explicit flushWriter(httpserver::ResponseWriter& w) : w(w) {}
  errors::Result<std::size_t> Write(std::string_view p) override {
    auto [n, err] = w.Write(p);
    if (err) return {n, err};
    return {n, w.Flush()};
  }

 private:
  httpserver::ResponseWriter& w;
};

void fail(httpserver::ResponseWriter& w, const errors::Error& err) {
  LOG(ERROR) << err.Text();
  httpserver::Error(w, err.Text(), 400);
}

}  // namespace

errors::Result<PodLogOptions> parseLogOptions(const httpserver::Request& r) {
  QueryValues query = httpserver::ParseQuery(r.rawQuery);
  for (const auto& [k, v] : query) {
    if (k != "tailLines") continue;
    if (v == "all") std::erase_if(query, [](const auto& kv) { return kv.first == "tailLines"; });
    break;
  }
  PodLogOptions opts;
  if (DecodePodLogOptions(query, &opts)) return {{}, ErrDecodeQuery};
  auto it = r.vars.find("container");
  opts.container = it == r.vars.end() ? std::string() : it->second;
  if (!ValidPodLogOptions(opts)) return {{}, ErrValidateOptions};
  if (!opts.tailLines) opts.tailLines = -1;
  return {std::move(opts), {}};
}

errors::Error logWriter(logfile::DatedLog& log, const PodLogOptions& opts, stream::Writer& w) {
  rfc3339::Time since = rfc3339::UnixEpoch();
  // Validation keeps sinceSeconds at 1 or more, so its negation cannot overflow.
  if (opts.sinceSeconds) since = rfc3339::AddSeconds(rfc3339::Now(), -*opts.sinceSeconds);
  if (opts.sinceTime && rfc3339::Before(since, *opts.sinceTime)) since = *opts.sinceTime;
  logfile::RecordWriter records = logfile::NewRecordWriter(w, opts.timestamps, since);
  std::int64_t tail = opts.tailLines.value_or(-1);

  logfile::PositionDesc pos = log.GetPositionDesc(0);
  auto [next, err] = opts.follow ? log.Tail(tail, pos, records) : log.PartialTail(tail, pos, records);
  // The request holds the only reference: dropping it closes every file of the chain.
  if (auto cerr = log.ReleaseRef()) LOG(ERROR) << strfmt::Format("Failed to close log file: %v", cerr);
  if (err) return err;
  if (!opts.follow) return {};

  // On the closed chain the first follow pass ends at once. When the newest file grew while the
  // first pass read it, the position reached lies past the sizes recorded at opening; the lines
  // that grew were delivered by that pass, so the answer ends there too.
  for (;;) {
    auto [after, ferr] = log.WaitForTail(-1, next, records);
    if (ferr) {
      if (errors::Is(ferr, errors::ErrEOF) || errors::Is(ferr, logfile::ErrPosNotInChain)) return {};
      return ferr;
    }
    next = after;
  }
}

void Handler(httpserver::ResponseWriter& w, httpserver::Request& r, const LogLookup& lookup) {
  auto [opts, err] = parseLogOptions(r);
  if (err) return fail(w, err);
  if (opts.tailLines == 0) return;

  w.header().Set("Transfer-Encoding", "chunked");
  flushWriter flusher(w);
  std::optional<limitwriter::limitWriter> limiter;
  if (opts.limitBytes) limiter.emplace(flusher, *opts.limitBytes);
  stream::Writer& out = limiter ? static_cast<stream::Writer&>(*limiter) : flusher;

  auto [log, lerr] = lookup(r.vars["namespace"], r.vars["pod"], opts.container, opts.previous);
  if (lerr) return fail(w, lerr);
  if (auto werr = logWriter(*log, opts, out); werr && !errors::Is(werr, limitwriter::ErrMaximumWrite)) fail(w, werr);
}

}  // namespace loghandler
