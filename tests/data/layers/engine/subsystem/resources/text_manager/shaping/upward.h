// A shaping header that reaches up into the text manager (refused) and down into the fonts (allowed).
#pragma once

#include "engine/subsystem/resources/text_manager.h"
#include "engine/subsystem/resources/text_manager/fonts/font_file.h"
