// The checkout the tests were built from, for the scripts they run.
//
// It is compiled into one file only (source_dir.cpp): a path on the compile
// line of every test file would make the compiler cache of another clone of
// the project miss on each of them.
//
// Thread-safety: a constant.
#pragma once

namespace tarvik::testing {

const char* source_dir();

}  // namespace tarvik::testing
