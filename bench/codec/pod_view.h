// The baselines' look at a decoded Pod: its name's length. As is, the Pod is a whole object tree.
// Like for like (CODEC_OPAQUE), the Pod is kept as bytes, as our object layer keeps it, and read
// once more into the small view that our layer fills while decoding.
#pragma once

#include <google/protobuf/arena.h>

#include <cstdint>

#ifdef CODEC_OPAQUE
#include "bench/codec/pod_view.pb.h"  // protoc's own output, from the baseline's include root
#endif

namespace codecbench {

template <class M>
std::uint64_t PodNameLength(const M& m, google::protobuf::Arena* arena) {
#ifdef CODEC_OPAQUE
  if (arena) {
    auto* view = google::protobuf::Arena::CreateMessage<codecview::Pod>(arena);
    view->ParseFromString(m.pod());
    return view->metadata().name().size();
  }
  codecview::Pod view;
  view.ParseFromString(m.pod());
  return view.metadata().name().size();
#else
  (void)arena;
  return m.pod().metadata().name().size();
#endif
}

}  // namespace codecbench
