// WendleService requests for tests, encoded by hand, independent of the codec under test.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace wendletest {

inline std::string Varint(std::uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out += static_cast<char>(v | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
  return out;
}
inline std::string Bytes(int field, const std::string& b) { return Varint(field << 3 | 2) + Varint(b.size()) + b; }
inline std::string Number(int field, std::uint64_t v) { return Varint(field << 3) + Varint(v); }

struct PodSpec {
  std::string name, ns, uid;
  std::map<std::string, std::string> annotations;
  std::vector<std::pair<std::string, int>> containers;  // name, restart count
};

// The Kubernetes core v1 Pod: metadata (name, namespace, UID, annotations) and the container
// statuses (name, restart count).
inline std::string PodBytes(const PodSpec& p) {
  std::string meta = Bytes(1, p.name) + Bytes(3, p.ns) + Bytes(5, p.uid);
  for (const auto& [k, v] : p.annotations) meta += Bytes(12, Bytes(1, k) + Bytes(2, v));
  std::string status;
  for (const auto& [name, restarts] : p.containers) status += Bytes(8, Bytes(1, name) + Number(5, restarts));
  return Bytes(1, meta) + Bytes(3, status);
}

inline std::string AddPodRequest(const PodSpec& p) { return Bytes(1, PodBytes(p)); }
inline std::string RemovePodRequest(const std::string& uid) { return uid.empty() ? "" : Bytes(1, uid); }

inline const char kAddPod[] = "/wendle.WendleService/AddPod";
inline const char kRemovePod[] = "/wendle.WendleService/RemovePod";

}  // namespace wendletest
