# The front end, built with npm and embedded into the executable as the `manager_assets` library.
#
# With VELMORA_BUILD_UI on, the build runs `npm run build` in ui/ (into a folder of this build
# tree, so that several build trees never write into each other's output) whenever a front-end
# source changes, then tools/embed_assets.cpp turns every built file into a generated C++ table.
# Configuring needs only npm on the PATH; ui/node_modules must exist by the time the build runs
# (`npm ci --prefix ui`). With VELMORA_BUILD_UI off the table is empty.
#
# This file is also run as a script (cmake -P) by the build step itself; that part is at the end.

if(NOT CMAKE_SCRIPT_MODE_FILE)

set(VELMORA_UI_DIR ${CMAKE_SOURCE_DIR}/ui)
set(VELMORA_UI_DIST ${CMAKE_BINARY_DIR}/ui-dist)
set(VELMORA_UI_STAMP ${CMAKE_BINARY_DIR}/ui-build.stamp)
set(VELMORA_ASSETS_CPP ${CMAKE_BINARY_DIR}/generated/assets_table.cpp)

if(VELMORA_BUILD_UI)
  find_program(VELMORA_NPM npm)
  if(NOT VELMORA_NPM)
    message(FATAL_ERROR
      "npm was not found, but VELMORA_BUILD_UI is ON and the front end must be built into the "
      "program. Install Node.js with npm (and run `npm ci --prefix ui`), or configure with "
      "-DVELMORA_BUILD_UI=OFF for a build without the front end.")
  endif()

  # Everything the front-end build reads. The globs are checked again at every build, so an
  # added or removed source file re-runs the build too.
  file(GLOB_RECURSE VELMORA_UI_SOURCES CONFIGURE_DEPENDS
       ${VELMORA_UI_DIR}/src/* ${VELMORA_UI_DIR}/public/*)
  file(GLOB VELMORA_UI_CONFIG CONFIGURE_DEPENDS
       ${VELMORA_UI_DIR}/index.html ${VELMORA_UI_DIR}/package.json
       ${VELMORA_UI_DIR}/package-lock.json ${VELMORA_UI_DIR}/tsconfig*.json
       ${VELMORA_UI_DIR}/vite.config.*)
  # A file removed from ui/ changes no input's time, so the list itself is an input too.
  set(VELMORA_UI_INPUTS ${CMAKE_BINARY_DIR}/ui-inputs.txt)
  list(JOIN VELMORA_UI_SOURCES "\n" inputs_text)
  file(CONFIGURE OUTPUT ${VELMORA_UI_INPUTS} CONTENT "${inputs_text}\n" @ONLY)

  add_custom_command(
    OUTPUT ${VELMORA_UI_STAMP}
    COMMAND ${CMAKE_COMMAND} -DUI_DIR=${VELMORA_UI_DIR} -DUI_DIST=${VELMORA_UI_DIST}
            -DUI_STAMP=${VELMORA_UI_STAMP} -DNPM=${VELMORA_NPM} -P ${CMAKE_CURRENT_LIST_FILE}
    DEPENDS ${VELMORA_UI_SOURCES} ${VELMORA_UI_CONFIG} ${VELMORA_UI_INPUTS} ${CMAKE_CURRENT_LIST_FILE}
    WORKING_DIRECTORY ${VELMORA_UI_DIR}
    COMMENT "Building the front end (npm run build)"
    USES_TERMINAL
    VERBATIM)

  # The generator runs on the build machine; it only reads a folder and writes a source file.
  add_executable(embed_assets ${CMAKE_SOURCE_DIR}/tools/embed_assets.cpp)

  add_custom_command(
    OUTPUT ${VELMORA_ASSETS_CPP}
    COMMAND embed_assets ${VELMORA_UI_DIST} ${VELMORA_ASSETS_CPP}
    DEPENDS ${VELMORA_UI_STAMP} embed_assets
    COMMENT "Embedding the front end"
    VERBATIM)

  # Its own target, so that the front end builds while the C++ libraries compile rather than
  # after them (commands attached to manager_assets would wait for manager_core).
  add_custom_target(manager_ui DEPENDS ${VELMORA_ASSETS_CPP})
else()
  file(CONFIGURE OUTPUT ${VELMORA_ASSETS_CPP} CONTENT
"// Built without the front end (VELMORA_BUILD_UI is OFF): the table is empty.
#include \"base/assets.hpp\"

namespace vm::assets {

std::span<const Asset> all() { return {}; }

}  // namespace vm::assets
")
endif()

add_library(manager_assets STATIC ${VELMORA_ASSETS_CPP})
target_link_libraries(manager_assets PUBLIC manager_core)
if(TARGET manager_ui)
  add_dependencies(manager_assets manager_ui)
endif()

return()
endif()

# ---- script mode: one front-end build -----------------------------------------------------------
# Arguments: UI_DIR (the ui/ folder), UI_DIST (output folder), UI_STAMP (touched on success), NPM.
foreach(arg UI_DIR UI_DIST UI_STAMP NPM)
  if(NOT DEFINED ${arg})
    message(FATAL_ERROR "ui.cmake: ${arg} is not set")
  endif()
endforeach()

if(NOT EXISTS ${UI_DIR}/node_modules/.bin/vite)
  message(FATAL_ERROR
    "The front end's packages are not installed (${UI_DIR}/node_modules is missing or "
    "incomplete). Run `npm ci --prefix ${UI_DIR}` once, then build again.")
endif()

# The stamp goes first, so that a failed build is tried again next time.
file(REMOVE ${UI_STAMP})
execute_process(
  COMMAND ${NPM} run build -- --outDir ${UI_DIST} --emptyOutDir
  WORKING_DIRECTORY ${UI_DIR}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "The front-end build failed (npm run build: ${result}); see above.")
endif()
if(NOT EXISTS ${UI_DIST}/index.html)
  message(FATAL_ERROR "The front-end build wrote no index.html into ${UI_DIST}.")
endif()
file(TOUCH ${UI_STAMP})
