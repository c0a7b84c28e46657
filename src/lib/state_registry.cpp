/*
 * Holds the process-wide registry, built on first use and never destroyed.
 */
#include "lib/state_registry.hpp"

namespace kavi {

StateRegistry& states() {
  static StateRegistry* r = new StateRegistry();
  return *r;
}

}  // namespace kavi
