#include "internal/conf/path.hpp"

namespace velm::conf {

VELM_CONF_RECORD_DEFINE(Path, VELM_PATH_FIELDS)
VELM_CONF_VIEW_DEFINE(OptionalPathValues, VELM_PATH_FIELDS)

template void CopyPathFields<Path, OptionalPathValues>(Path&, const OptionalPathValues&);
template void CopyPathFields<OptionalPathValues, OptionalPathValues>(OptionalPathValues&, const OptionalPathValues&);

Path NewPath(const Path& defaults, const OptionalPath& entry) {
  Path p = defaults;
  CopyPathFields(p, entry.Values);
  return p;
}

}  // namespace velm::conf
