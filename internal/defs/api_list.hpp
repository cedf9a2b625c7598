// The paged list of the control API: "itemCount", "pageCount" and "items"
// ([] when empty). The lister fills `Items` and leaves the counts at 0 for
// the API's paging.
#pragma once

#include <vector>

#include "internal/defs/fields.hpp"
#include "internal/defs/json.hpp"

namespace velm::defs {

#define VELM_API_LIST_FIELDS(FIELD, REPEAT, EMBED) \
  FIELD(int, ItemCount, "itemCount", {})           \
  FIELD(int, PageCount, "pageCount", {})           \
  FIELD(std::vector<T>, Items, "items", {})

// `MarshalJSON` is instantiated for the listed records beside their own.
template <typename T>
struct APIList {
  VELM_API_RECORD(VELM_API_LIST_FIELDS)
};

}  // namespace velm::defs
