/*
 * Returns the path in TARVIK_SOURCE_DIR, a macro the build must define.
 */
#include "support/source_dir.hpp"

namespace tarvik::testing {

const char* source_dir() { return TARVIK_SOURCE_DIR; }

}  // namespace tarvik::testing
