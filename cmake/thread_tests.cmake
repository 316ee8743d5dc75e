# The tests of the engine's threaded paths carry the ctest label `threads`: the VM worker, the mixer
# and its decoder pool, the host's audio pull, the movie picture and audio threads, and whole sessions
# that start, play movies with sound and end. `.ci/run` builds the `tsan` preset and runs this label
# under ThreadSanitizer (`ctest --preset tsan -L threads -LE tsan_skip`), so a race or a lock misuse on these paths
# fails CI.
#
# Read twice: by tests/CMakeLists.txt at configure time (the folders whose test programs are labelled
# whole) and by ctest after the tests are listed (single tests of other programs, by name; a name that
# is gone is passed over).
set(LUMO_THREAD_TEST_DIRS
  engine/vm_worker
  engine/audio_player
  engine/subsystem/resources/videoplayer
  engine/subsystem/resources/videoplayer/threaded
  engine/subsystem/resources/videoplayer/h264
)
set(_lumo_thread_tests
  LumoHeadless.PlaysAMovieOfEachFormatTwiceInOneSession
  PluginMovies.DestroyJoinsTheMovieThreadsSoTheLibraryCanBeUnloaded
  PluginMovies.AMovieWithSoundPlaysTwiceInOneSession
  tsan_suppressions_keep_own_races
  ScriptMemory.TheSlotCarriesAThreadsCountWhole
  ScriptMemory.TheSlotsCheckAndThePlainCheckAgreeAtTheEdgeOfTheBudget
  NativeVfsTest.StreamsReadConcurrentlyFromOnePack
  ByteSources.CursorsOnOneSourceReadFromSeveralThreads
)
# Tests of the labelled programs that check decoding rather than threads and take minutes under
# ThreadSanitizer; the ordinary build runs them. ctest adds labels and never takes one away, so they
# get the label `tsan_skip` and the ThreadSanitizer run leaves that label out (`-LE tsan_skip`).
set(_lumo_thread_tests_left_out
  WmvPictureThread.BPicturesAreSentInDisplayOrderWithRisingTimes
)
if(NOT DEFINED PROJECT_SOURCE_DIR)
  foreach(_name ${_lumo_thread_tests})
    set_tests_properties(${_name} PROPERTIES LABELS threads)
  endforeach()
  foreach(_name ${_lumo_thread_tests_left_out})
    set_tests_properties(${_name} PROPERTIES LABELS tsan_skip)
  endforeach()
endif()
