#include "platform/stl_to_usd.h"

namespace platform {

ServiceSlot<StlToUsd>& stl_to_usd_converter() {
  static ServiceSlot<StlToUsd> slot{"core.stl_to_usd"};
  return slot;
}

}  // namespace platform
