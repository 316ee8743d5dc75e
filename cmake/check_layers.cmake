# Fails when a lower layer of the engine includes a header of a layer above it, so the folders'
# dependencies stay one-way. Run as: cmake -DSOURCE_DIR=<tree root> -P check_layers.cmake
#
# The layers, lowest first (each may include only the ones before it, and engine/gpu, engine/utils):
#   engine/utils             plain helpers: no other engine folder
#   engine/lumo_render       GPU resources (render targets, textures, meshes): not the renderer
#   engine/subsystem         the scene and its resources: neither the renderer nor its GPU resources
#   engine/rendering         the prim renderer, pipelines, dissolve, frame read-back
# and beside them:
#   engine/vm_runner, engine/vm_worker  the script's runner and its thread: below engine/app, reaching
#                            the process state they share with it through engine/utils/process_state.h
#   engine/audio_player      the audio engine: below the scene, reading game files through the byte
#                            sources its caller opens (engine/utils/byte_source.h)
#   engine/legacy_save_load_ui  the engine's save/load list: it asks the save manager for saves and
#                            loads (engine/subsystem/resources/save_manager.h), never the script's syscalls
# and inside the text subsystem (engine/subsystem/resources/text_manager/), lowest first:
#   fonts/                   font files, the registry, faces and glyphs: no other text folder
#   shaping/                 shaped text: fonts/ only, never the text manager, layout or translation
#   translation/, layout/    translation state, layout and raster: not the layout export
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR is not set")
endif()

set(_violations "")

# forbid_files(<prefix> <why> <files>...): none of the files includes "<prefix>...".
function(forbid_files prefix why)
  foreach(_f ${ARGN})
    file(STRINGS ${_f} _lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"${prefix}")
    foreach(_l ${_lines})
      file(RELATIVE_PATH _rel ${SOURCE_DIR} ${_f})
      string(STRIP "${_l}" _l)
      list(APPEND _violations "${_rel}: ${_l} (${why})")
    endforeach()
  endforeach()
  set(_violations "${_violations}" PARENT_SCOPE)
endfunction()

# forbid(<folder> <include prefix> <why>): no file under <folder> includes "<prefix>...".
function(forbid folder prefix why)
  file(GLOB_RECURSE _files ${SOURCE_DIR}/${folder}/*.h ${SOURCE_DIR}/${folder}/*.cpp)
  forbid_files("${prefix}" "${why}" ${_files})
  set(_violations "${_violations}" PARENT_SCOPE)
endfunction()

# forbid_module(<path without extension> <include prefix> <why>): the same for one module's files
# (<path>.h, <path>.cpp and <path>_*.h/.cpp).
function(forbid_module stem prefix why)
  file(GLOB _files ${SOURCE_DIR}/${stem}.h ${SOURCE_DIR}/${stem}.cpp ${SOURCE_DIR}/${stem}_*.h
    ${SOURCE_DIR}/${stem}_*.cpp)
  forbid_files("${prefix}" "${why}" ${_files})
  set(_violations "${_violations}" PARENT_SCOPE)
endfunction()

forbid(engine/lumo_render "engine/rendering/" "render targets sit below the renderer")
forbid(engine/subsystem "engine/rendering/" "the scene sits below the renderer")
forbid(engine/subsystem "engine/lumo_render/" "the scene does not hold GPU resources")
foreach(_upper app audio_player host_api lumo_render rendering script subsystem vm_worker)
  forbid(engine/utils "engine/${_upper}/" "utils is the lowest layer")
endforeach()
forbid(engine/utils "engine/[^/\"]*\"" "utils is the lowest layer")
forbid_module(engine/vm_runner "engine/app/" "the VM runner sits below the running engine")
forbid(engine/vm_worker "engine/app/" "the VM worker sits below the running engine")
forbid(engine/audio_player "engine/subsystem/" "the scene sits above the audio engine")
forbid_module(engine/legacy_save_load_ui "engine/subsystem/components/syscalls/"
  "the save/load list calls the save manager, never the syscalls")
set(_tm engine/subsystem/resources/text_manager)
forbid(${_tm}/fonts "${_tm}(\\.h|/(layout|shaping|translation|layout_export)/)"
  "fonts sit below the other text folders")
forbid(${_tm}/shaping "${_tm}(\\.h|/(layout|translation|layout_export)/)"
  "shaping sits below the text manager, layout and translation")
foreach(_job translation layout)
  forbid(${_tm}/${_job} "${_tm}/layout_export/" "the layout export sits above ${_job}")
endforeach()

if(_violations)
  list(JOIN _violations "\n  " _text)
  message(FATAL_ERROR "includes against the layer order:\n  ${_text}")
endif()
message(STATUS "engine layers are one-way")
