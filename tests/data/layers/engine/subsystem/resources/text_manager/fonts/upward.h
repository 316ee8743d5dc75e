// A font header that reaches up into the slot layout: the layer check must refuse it.
#pragma once

#include "engine/subsystem/resources/text_manager/layout/layout.h"
