// A VM worker that reaches up into the running engine: the layer check must refuse it.
#pragma once

#include "engine/app/process.h"
#include "engine/utils/process_state.h"
