// The functions of `Conf`, compiled once.
#include "internal/conf/conf.hpp"

namespace velm::conf {

VELM_CONF_RECORD_DEFINE(Conf, VELM_CONF_FIELDS)

conf::Global Conf::Global() const {
  conf::Global g;
  CopyConfFields(g.Values, *this);
  return g;
}

}  // namespace velm::conf
