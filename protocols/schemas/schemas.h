// Start-up registration of every schema module with the protobuf runtime. The program calls it
// once, before any serving task starts.
#pragma once

namespace schemas {

// The Kubernetes objects first (the schemas refer to them), then the schema modules in their
// start-up order. Once per process: later calls do nothing.
void Register();

}  // namespace schemas
