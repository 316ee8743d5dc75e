// Precompiled for the test programs (LUMO_PCH): the common headers and GoogleTest, which every test
// source includes.
#pragma once

#include "cmake/pch/common.h"

#include <gtest/gtest.h>
