#include "internal/conf/conf.hpp"

namespace velm::conf {

// The checks of the settings, the mapping of deprecated keys onto their
// successors and the resolution of the path entries into `Paths` are added
// here; until then every loaded configuration is accepted as it is.
common::Status Conf::Validate(logger::Writer* /*l*/) { return common::Ok(); }

}  // namespace velm::conf
