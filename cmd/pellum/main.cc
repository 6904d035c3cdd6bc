/*
 * Hands the command line to pellum::Main, which ends the process itself.
 */
#include "cmd/pellum/app.h"

int main(int argc, char** argv) { return pellum::Main(argc, argv); }
