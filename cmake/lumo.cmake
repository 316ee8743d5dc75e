# lumo_library(<target> <folder> [EXCLUDE <sub-folder>...]): a static library of every .cpp under the
# folder (recursively), less the sub-folders named after EXCLUDE (they are libraries of their own).
# The folder's parent is the include root, so headers are included as "engine/utils/logger.h".
function(lumo_library target folder)
  cmake_parse_arguments(_arg "" "" "EXCLUDE" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${folder}/*.cpp ${PROJECT_SOURCE_DIR}/${folder}/*.c)
  list(FILTER _srcs EXCLUDE REGEX "/main\\.cpp$")
  foreach(_sub ${_arg_EXCLUDE})
    list(FILTER _srcs EXCLUDE REGEX "^${PROJECT_SOURCE_DIR}/${_sub}/")
  endforeach()
  if(NOT _srcs)
    # A folder with no sources yet still gives a linkable (empty) library.
    set(_srcs ${CMAKE_BINARY_DIR}/empty_${target}.cpp)
    file(WRITE ${_srcs} "// no sources yet\n")
  endif()
  add_library(${target} STATIC ${_srcs})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC lumo_flags)
  lumo_precompile(${target})
endfunction()

# lumo_precompile(<target> [TEST]): with LUMO_PCH, the target's C++ sources start from a precompiled
# cmake/pch/common.h (test programs: cmake/pch/test.h, with GoogleTest). A precompiled header is used
# only with the flags it was made with, so one is made per kind of target and the others of that kind
# reuse it: lumo_utils makes the libraries' one; the programs (compiled position-independent for an
# executable) and the test programs (at -O0, without the undefined-behaviour checks) each have an
# owner program of their own that does nothing else.
function(lumo_precompile target)
  cmake_parse_arguments(_arg "TEST" "" "" ${ARGN})
  if(NOT LUMO_PCH)
    return()
  endif()
  get_target_property(_type ${target} TYPE)
  if(_arg_TEST)
    set(_owner lumo_pch_test_program)
    set(_header ${PROJECT_SOURCE_DIR}/cmake/pch/test.h)
  elseif(_type STREQUAL "EXECUTABLE")
    set(_owner lumo_pch_program)
    set(_header ${PROJECT_SOURCE_DIR}/cmake/pch/common.h)
  else()
    set(_owner lumo_utils)
    set(_header ${PROJECT_SOURCE_DIR}/cmake/pch/common.h)
  endif()
  set(_pch "$<$<COMPILE_LANGUAGE:CXX>:${_header}>")
  if(target STREQUAL _owner)
    target_precompile_headers(${target} PRIVATE ${_pch})
    return()
  endif()
  if(NOT TARGET ${_owner})
    set(_main ${CMAKE_BINARY_DIR}/${_owner}.cpp)
    file(CONFIGURE OUTPUT ${_main} CONTENT "// Holds the precompiled header of its kind of program.\nint main() { return 0; }\n")
    lumo_executable(${_owner} ${_main})
    if(_arg_TEST)
      set_target_properties(${_owner} PROPERTIES LUMO_TEST_PROGRAM ON)
      target_link_libraries(${_owner} PRIVATE lumo_test_support GTest::gtest_main GTest::gmock)
    else()
      target_link_libraries(${_owner} PRIVATE lumo_tools)
    endif()
    target_precompile_headers(${_owner} PRIVATE ${_pch})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${_owner})
endfunction()

# lumo_executable(<target> <sources>...): a program of the project, with the sanitizer defaults every
# program shares (cmake/sanitizer_defaults.cpp says why they are needed).
add_library(lumo_program_defaults OBJECT ${PROJECT_SOURCE_DIR}/cmake/sanitizer_defaults.cpp)
function(lumo_executable target)
  add_executable(${target} ${ARGN} $<TARGET_OBJECTS:lumo_program_defaults>)
endfunction()

# lumo_test_dirs(<root>): one GoogleTest executable per folder under <root> that holds *_test.cpp
# files, named test_<folder path with underscores>; each test is registered with ctest.
function(lumo_test_dirs root)
  file(GLOB_RECURSE _tests CONFIGURE_DEPENDS ${root}/*_test.cpp)
  set(_dirs "")
  foreach(_t ${_tests})
    get_filename_component(_d ${_t} DIRECTORY)
    list(APPEND _dirs ${_d})
  endforeach()
  list(REMOVE_DUPLICATES _dirs)
  foreach(_d ${_dirs})
    file(RELATIVE_PATH _rel ${root} ${_d})
    string(REPLACE "/" "_" _name "test_${_rel}")
    file(GLOB _srcs CONFIGURE_DEPENDS ${_d}/*_test.cpp)
    lumo_executable(${_name} ${_srcs} $<TARGET_OBJECTS:lumo_test_process_env>)
    set_target_properties(${_name} PROPERTIES LUMO_TEST_PROGRAM ON)
    target_link_libraries(${_name} PRIVATE lumo_test_support GTest::gtest_main GTest::gmock)
    lumo_precompile(${_name} TEST)
    # Every test runs in a process of its own, some fifteen hundred a run, and a sanitized test program
    # holds about a million pointers in its data (the address sanitizer describes every global and
    # string literal). Linked at a fixed address the program starts without relocating them: a third
    # fewer page faults and about a sixth less start-up time per test.
    if(NOT "thread" IN_LIST LUMO_SANITIZE)
      target_link_options(${_name} PRIVATE -no-pie)
    endif()
    # One variable only: test discovery passes a list of them on as separate properties. The programs
    # of the threaded paths carry the label `threads` (cmake/thread_tests.cmake).
    set(_labels "")
    if(_rel IN_LIST LUMO_THREAD_TEST_DIRS)
      set(_labels LABELS threads)
    endif()
    gtest_discover_tests(${_name} DISCOVERY_MODE PRE_TEST
      PROPERTIES ENVIRONMENT "LUMO_SOURCE_DIR=${PROJECT_SOURCE_DIR}" ${_labels})
  endforeach()
endfunction()
