// A helper that reaches up into the engine root: the layer check must refuse it.
#pragma once

#include "engine/trace.h"
#include "engine/utils/error.h"
