// The like-for-like baselines' Pod: its encoding kept as bytes, like our object layer keeps it, and
// read once more into the small view our layer fills while decoding.
#pragma once

#include <google/protobuf/arena.h>

#include <cstdint>
#include <string>

#include "bench/codec/pod_view.pb.h"  // protoc's own output, from the baseline's include root

namespace codecbench {

// Reads the view of a Pod's encoding (on arena when there is one); returns its name's length.
inline std::uint64_t ViewPod(const std::string& pod, google::protobuf::Arena* arena) {
  if (arena) {
    auto* view = google::protobuf::Arena::CreateMessage<codecview::Pod>(arena);
    view->ParseFromString(pod);
    return view->metadata().name().size();
  }
  codecview::Pod view;
  view.ParseFromString(pod);
  return view.metadata().name().size();
}

}  // namespace codecbench
