#include <unistd.h>

#include <cstdio>

#include "cmd/wendle/app.h"
#include "pkg/glogflags/glogflags.h"

int main(int argc, char** argv) {
  int status = wendle::Main(argc, argv);
  glogflags::Flush();
  std::fflush(stderr);
  // Serving threads may still run: end without static destructors.
  ::_exit(status);
}
