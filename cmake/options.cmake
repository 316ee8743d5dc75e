# Compiler flags shared by every target of the project.
set(LUMO_SANITIZE "" CACHE STRING "Sanitizers to build with (address;undefined or thread)")
option(LUMO_FUZZ "Build the libFuzzer targets (needs clang)" OFF)
option(LUMO_WERROR "Treat warnings as errors" OFF)

add_library(lumo_flags INTERFACE)
target_compile_options(lumo_flags INTERFACE -Wall -Wextra -Wno-unused-parameter)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  # Once -O2 inlines the standard library's vector and string code, g++ 12's flow-based checks report
  # sizes no program can have ("accessing 9223372036854775810 or more bytes", "a region of size 0") on
  # plain push_back, insert and operator+ calls: known false positives of that compiler. The debug build,
  # which CI compiles with warnings as errors, keeps them on.
  target_compile_options(lumo_flags INTERFACE -Wno-stringop-overflow -Wno-stringop-overread -Wno-restrict
                                              -Wno-dangling-pointer)
endif()
if(LUMO_WERROR)
  target_compile_options(lumo_flags INTERFACE -Werror)
endif()
if(LUMO_SANITIZE)
  list(JOIN LUMO_SANITIZE "," _san)
  target_compile_options(lumo_flags INTERFACE -fsanitize=${_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(lumo_flags INTERFACE -fsanitize=${_san})
endif()
if(LUMO_FUZZ)
  # Instrument every library for coverage; only the fuzz binaries link libFuzzer's main.
  target_compile_options(lumo_flags INTERFACE -fsanitize=fuzzer-no-link)
endif()
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  # The sanitized build is what every test run compiles, so its flags are chosen for compile time:
  # line tables only (-g1: sanitizer reports keep file and line), -O1 for the engine, whose sanitized
  # code at -O0 runs needlessly slowly, and -O0 for test programs (LUMO_TEST_PROGRAM), whose long test
  # bodies take three times as long to compile at -O1 and spend almost no run time of their own.
  set(CMAKE_C_FLAGS_DEBUG "")
  set(CMAKE_CXX_FLAGS_DEBUG "")
  target_compile_options(lumo_flags INTERFACE -g1 $<IF:$<BOOL:$<TARGET_PROPERTY:LUMO_TEST_PROGRAM>>,-O0,-O1>)
endif()
if("undefined" IN_LIST LUMO_SANITIZE)
  # The undefined-behaviour checks are for the engine, its tools and the plug-in; in the test programs'
  # own code (assertions, fixtures) they would double those programs' compile time and find nothing.
  target_compile_options(lumo_flags INTERFACE $<$<BOOL:$<TARGET_PROPERTY:LUMO_TEST_PROGRAM>>:-fno-sanitize=undefined>)
endif()

# Precompiled headers (see lumo_precompile in lumo.cmake): with g++ only. The clang build (the fuzz
# preset) compiles every source without them, so a source that leans on a header it does not include
# itself still fails to build somewhere.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(_pch_default ON)
else()
  set(_pch_default OFF)
endif()
option(LUMO_PCH "Precompile the standard library, fmt, GoogleTest and the engine's common headers" ${_pch_default})

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  if(LUMO_PCH)
    # ccache caches a compile that uses a precompiled header only with these two relaxed.
    set(_launcher ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros ${CCACHE_PROGRAM})
  else()
    set(_launcher ${CCACHE_PROGRAM})
  endif()
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_launcher})
  set(CMAKE_C_COMPILER_LAUNCHER ${_launcher})
endif()
