// A GPU resource that reaches up into the renderer: the layer check must refuse it.
#pragma once

#include "engine/rendering/pipelines.h"
