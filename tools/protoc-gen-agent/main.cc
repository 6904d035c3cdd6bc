/*
 * Runs Generator under protobuf's PluginMain, whose result becomes the exit status.
 */
#include <google/protobuf/compiler/plugin.h>

#include "tools/protoc-gen-agent/generator.h"

int main(int argc, char* argv[]) {
  agentgen::Generator generator;
  return google::protobuf::compiler::PluginMain(argc, argv, &generator);
}
