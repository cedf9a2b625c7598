// The functions of the views of `Conf`, and the field copies between them
// and the record, compiled once.
#include "internal/conf/conf.hpp"

namespace velm::conf {

VELM_CONF_VIEW_DEFINE(GlobalValues, VELM_CONF_FIELDS)
VELM_CONF_VIEW_DEFINE(OptionalGlobalValues, VELM_CONF_FIELDS)

template void CopyConfFields<GlobalValues, Conf>(GlobalValues&, const Conf&);
template void CopyConfFields<Conf, OptionalGlobalValues>(Conf&, const OptionalGlobalValues&);

}  // namespace velm::conf
