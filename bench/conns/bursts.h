// Point-in-time shapes that make Wendle's ports wake many parked connections at once, measured on
// both ports of the running program: kept-alive connections that all send a call at once, peers
// that send one byte each, silent connections that close, and connect/close cycles.
#pragma once

#include <sys/types.h>

#include <string>

namespace connsbench {

// Prints each shape's figures for gRPC and HTTP and HTTP's time as a multiple of gRPC's; false
// when an HTTP shape takes more than 1.5 times gRPC's time.
bool RunBursts(pid_t pid, const std::string& grpcSock, const std::string& httpSock);

// Entries of /proc/<pid>/<dir>.
int Entries(pid_t pid, const char* dir);

}  // namespace connsbench
