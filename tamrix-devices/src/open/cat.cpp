// The CAT roads: a single CAT transceiver and a composite's CAT member.
#include "tamrix/base/log.hpp"
#include "internal.hpp"

namespace tamrix::devices::detail {

runtime::Task<ChildResult> open_cat_child(const CatRadioEntry& entry, radio::RoleFlags roles, const OpenContext& context) {
  (void)roles;
  (void)context;
  co_return Err{OpenError::failed(fmt::format("composite: could not open '{}'", display_name_with_detail(entry)))};
}

}  // namespace tamrix::devices::detail
