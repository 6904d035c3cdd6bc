/*
 * Looks up a pod annotation by exact key, reporting absence through one shared error that callers
 * can compare with.
 */
#include "pkg/annotations/annotations.h"

namespace annotations {

const errors::Error ErrPodVMAnnotationsMissing = errors::New("PodVMAnnotationsMissing");

errors::Result<std::string> PodAnnotation(const std::map<std::string, std::string>& podAnnotations,
                                          std::string_view key) {
  // The map's default comparator cannot search by string_view, hence the copy.
  auto it = podAnnotations.find(std::string(key));
  if (it == podAnnotations.end()) return {"", ErrPodVMAnnotationsMissing};
  return {it->second, {}};
}

}  // namespace annotations
