// A seam in start: the one call start makes inside its exception boundary before it builds the engine.
// The library's definition (start_seam.cpp) does nothing. A test program that links its own definition
// in place of it (the linker then leaves start_seam.o out of the archive) can make start throw, and so
// check how start turns an escaping exception into its failure.
#pragma once

namespace ndlumo::android_plugin {

void before_engine_start();

}  // namespace ndlumo::android_plugin
