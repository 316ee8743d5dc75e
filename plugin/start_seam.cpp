/*
 * Supplies the empty default body of the hook start calls.
 */
#include "plugin/start_seam.h"

namespace ndlumo::android_plugin {

void before_engine_start() {}

}  // namespace ndlumo::android_plugin
