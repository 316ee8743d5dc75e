// A save/load list that reaches into the syscalls: refused. The save manager is its own to call.
#include "engine/subsystem/components/syscalls/saveload.h"
#include "engine/subsystem/resources/save_manager.h"
