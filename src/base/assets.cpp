/*
 * Linear scan of the embedded files for an exact path match.
 */
#include "base/assets.hpp"

namespace vm::assets {

const Asset* find(std::string_view path) {
  for (const Asset& a : all()) {
    if (a.path == path) return &a;
  }
  return nullptr;
}

}  // namespace vm::assets
