// Helper of bench/logs/run.sh:
//   logs_bench gen DIR MiB        writes a chain of five rotated files of 100-byte records in DIR
//   logs_bench serve SOCKET ROOT  serves the container-log route on the unix socket SOCKET; the log
//                                 of /containerLogs/<ns>/<pod>/<container> is the chain ROOT/<pod>
#include <sys/socket.h>

#include <cstdio>
#include <string>

#include "bench/logtail/logchain.h"
#include "pkg/httpserver/router.h"
#include "pkg/httpserver/server.h"
#include "pkg/listener/listener.h"
#include "pkg/loghandler/loghandler.h"

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "gen" && argc == 4) {
    logchain::Generate(argv[2], std::stoull(argv[3]) << 20);
    return 0;
  }
  if (mode != "serve" || argc != 4) {
    std::fprintf(stderr, "usage: logs_bench gen DIR MiB | serve SOCKET ROOT\n");
    return 2;
  }
  std::string root = argv[3];
  httpserver::Router router;
  router.HandleAny("/containerLogs/{namespace}/{pod}/{container}",
                   [root](httpserver::ResponseWriter& w, httpserver::Request& r) {
                     loghandler::Handler(w, r,
                                         [&root](const std::string&, const std::string& pod, const std::string&,
                                                 bool) -> errors::Result<std::unique_ptr<logfile::DatedLog>> {
                                           auto [log, err] = logfile::NewReadOnlyLog(root + "/" + pod + "/0.log");
                                           if (err) return {nullptr, err};
                                           return {logfile::NewDatedLog(std::move(log)), errors::Error()};
                                         });
                   });
  httpserver::Server srv(router.AsHandler());
  auto [fd, err] = listener::Unix(argv[2], SOMAXCONN);
  if (err) {
    std::fprintf(stderr, "listen: %s\n", err.Text().c_str());
    return 1;
  }
  std::fprintf(stderr, "serving: %s\n", srv.Serve(fd).Text().c_str());
  return 1;
}
