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
    lumo_executable(${_name} ${_srcs})
    set_target_properties(${_name} PROPERTIES LUMO_TEST_PROGRAM ON)
    target_link_libraries(${_name} PRIVATE lumo_test_support GTest::gtest_main GTest::gmock)
    target_sources(${_name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/test_process_env.cpp)
    # One variable only: test discovery passes a list of them on as separate properties.
    gtest_discover_tests(${_name} DISCOVERY_MODE PRE_TEST
      PROPERTIES ENVIRONMENT "LUMO_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endforeach()
endfunction()
