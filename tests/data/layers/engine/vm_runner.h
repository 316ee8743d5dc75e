// A runner that reaches up into the running engine's process state: the layer check must refuse it.
#pragma once

#include "engine/app/process.h"
