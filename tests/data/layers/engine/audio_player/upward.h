// An audio engine that reaches up into the scene's file system: the layer check must refuse it.
#pragma once

#include "engine/subsystem/resources/vfs.h"
#include "engine/utils/byte_source.h"
