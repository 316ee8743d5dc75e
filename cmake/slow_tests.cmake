# Read by ctest after the test programs' tests are listed (tests/CMakeLists.txt adds it to the test
# files). The tests that take longest in the sanitized build, with about their time in seconds as COST:
# ctest starts the costliest first, so a run on two cores does not end with one long test on one core
# while the other idles. After a run ctest also keeps measured times (Testing/Temporary/
# CTestCostData.txt), but a fresh clone, as in CI, has none; a name that is gone is passed over.
set(_slow_tests
  "PluginLibrary.ExportsAndDescriptor 19"
  "Vc1AgainstFfmpeg.WholeFilesThroughTheAsfDecoder 23"
  "LumoHeadless.PlaysTheDemoGameToItsEnd 14"
  "MakeHostileGames.WritesEveryGameWithAScriptThatParses 13"
  "PluginPictures.AHundredFullHdPicturesLoadAndDrawAndRefusalsReachTheReport 30"
)
foreach(_entry ${_slow_tests})
  string(REPLACE " " ";" _entry "${_entry}")
  list(GET _entry 0 _name)
  list(GET _entry 1 _cost)
  set_tests_properties(${_name} PROPERTIES COST ${_cost})
endforeach()
