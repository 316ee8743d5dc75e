# Runs each code-table generator of tools/gen_codec_tables on the JSON data kept beside it (and, when
# NODE is given, the code-page generator of tools/gen_nls_tables on its index data) and fails when an
# output differs from the committed source (a table edited by hand, or data changed without
# regenerating). Arguments: PYTHON, SOURCE_DIR, WORK_DIR, optional NODE.
set(_tables ${SOURCE_DIR}/tools/gen_codec_tables/tables)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/msmpeg4 ${WORK_DIR}/vc1 ${WORK_DIR}/wmv2 ${WORK_DIR}/wma)
set(_runs
  "gen_msmpeg4.py|${_tables}|${WORK_DIR}/msmpeg4"
  "gen_vc1.py|${_tables}|${WORK_DIR}/vc1"
  "gen_wmv2.py|${_tables}|${WORK_DIR}/wmv2"
  "gen_wma.py|${_tables}|${WORK_DIR}/wma"
  "gen_mpeg.py|${_tables}/mpeg|${WORK_DIR}/mpeg_tables.h")
foreach(_run ${_runs})
  string(REPLACE "|" ";" _run "${_run}")
  list(GET _run 0 _script)
  list(GET _run 1 _in)
  list(GET _run 2 _out)
  execute_process(COMMAND ${PYTHON} ${SOURCE_DIR}/tools/gen_codec_tables/${_script} ${_in} ${_out}
    RESULT_VARIABLE _rc OUTPUT_VARIABLE _log ERROR_VARIABLE _log)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "${_script} failed: ${_log}")
  endif()
endforeach()
set(_pairs
  "msmpeg4/msmpeg4_tables.h|na_wmv_player/msmpeg4_tables.h"
  "msmpeg4/msmpeg4_tables.cpp|na_wmv_player/msmpeg4_tables.cpp"
  "vc1/vc1_tables.h|na_wmv_player/vc1_tables.h" "vc1/vc1_tables.cpp|na_wmv_player/vc1_tables.cpp"
  "wmv2/wmv2_tables.h|na_wmv_player/wmv2_tables.h" "wmv2/wmv2_tables.cpp|na_wmv_player/wmv2_tables.cpp"
  "wma/tables.h|na_wmv_player/wma/tables.h" "wma/tables.cpp|na_wmv_player/wma/tables.cpp"
  "mpeg_tables.h|na_mpeg2_decoder/mpeg_tables.h")
if(NODE)
  file(MAKE_DIRECTORY ${WORK_DIR}/nls)
  execute_process(COMMAND ${NODE} ${SOURCE_DIR}/tools/gen_nls_tables/gen_nls_tables.js
      ${SOURCE_DIR}/tools/gen_nls_tables/data/encoding-indexes.js ${WORK_DIR}/nls
    RESULT_VARIABLE _rc OUTPUT_VARIABLE _log ERROR_VARIABLE _log)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "gen_nls_tables.js failed: ${_log}")
  endif()
  list(APPEND _pairs "nls/nls_tables.h|engine/utils/nls_tables.h" "nls/nls_tables.cpp|engine/utils/nls_tables.cpp")
endif()
set(_differ "")
foreach(_pair ${_pairs})
  string(REPLACE "|" ";" _pair "${_pair}")
  list(GET _pair 0 _made)
  list(GET _pair 1 _kept)
  file(READ ${WORK_DIR}/${_made} _a)
  file(READ ${SOURCE_DIR}/${_kept} _b)
  if(NOT _a STREQUAL _b)
    list(APPEND _differ ${_kept})
  endif()
endforeach()
if(_differ)
  message(FATAL_ERROR "generated code tables differ from the committed sources: ${_differ}")
endif()
message(STATUS "every generated code table matches its committed source")
