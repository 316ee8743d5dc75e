// Precompiled for every library and program of the project (LUMO_PCH): the standard headers most
// sources include, fmt, and the engine's error and logger headers, which nine sources in ten include.
// Parsing these is most of a sanitized compile; a source still includes what it uses itself.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "engine/utils/error.h"
#include "engine/utils/logger.h"
