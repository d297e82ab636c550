# The embedded front end: `ui/` is built with Vite and every file of its
# output is compressed into a generated C++ table that larkwhistle_lib carries
# (with the nine locale catalogs). Included from src/CMakeLists.txt.
# (Node.js and npm: cmake/Node.cmake.)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)

set(LW_UI_DIR ${CMAKE_SOURCE_DIR}/ui)
set(LW_UI_DIST ${CMAKE_CURRENT_BINARY_DIR}/ui-dist)
set(LW_ASSETS_CPP ${CMAKE_CURRENT_BINARY_DIR}/assets_generated.cpp)

# scripts/setup installs the front end's packages (the tests' npm peers among
# them); a configure does the same when node_modules is missing or was
# installed from another package-lock.json (the stamp scripts/setup keeps),
# so that neither the build nor the tests stop for want of them. A changed
# lock file reruns the configure.
set(lw_ui_stamp ${LW_UI_DIR}/node_modules/.larkwhistle-lock)
if(EXISTS ${LW_UI_DIR}/package-lock.json)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${LW_UI_DIR}/package-lock.json)
  set(lw_ui_installed FALSE)
  if(EXISTS ${lw_ui_stamp})
    file(SHA256 ${LW_UI_DIR}/package-lock.json lw_ui_lock_hash)
    file(SHA256 ${lw_ui_stamp} lw_ui_stamp_hash)
    if(lw_ui_lock_hash STREQUAL lw_ui_stamp_hash)
      set(lw_ui_installed TRUE)
    endif()
  endif()
  if(NOT lw_ui_installed)
    message(STATUS "Installing the front end's packages (npm ci)")
    execute_process(COMMAND ${LW_WITH_NODE} ${LW_NPM} ci --no-audit --no-fund
      WORKING_DIRECTORY ${LW_UI_DIR} RESULT_VARIABLE lw_npm_result)
    if(NOT lw_npm_result EQUAL 0)
      message(FATAL_ERROR "npm ci failed in ${LW_UI_DIR}")
    endif()
    file(COPY_FILE ${LW_UI_DIR}/package-lock.json ${lw_ui_stamp})
  endif()
endif()

file(GLOB_RECURSE LW_UI_INPUTS CONFIGURE_DEPENDS
  ${LW_UI_DIR}/src/* ${LW_UI_DIR}/public/*)
list(APPEND LW_UI_INPUTS ${LW_UI_DIR}/index.html ${LW_UI_DIR}/vite.config.ts
  ${LW_UI_DIR}/package.json ${LW_UI_DIR}/package-lock.json ${LW_UI_DIR}/scripts/embed-assets.mjs)

add_custom_command(
  OUTPUT ${LW_ASSETS_CPP}
  COMMAND ${LW_WITH_NODE} ${LW_NPM} run --silent build -- --outDir ${LW_UI_DIST} --emptyOutDir --logLevel warn
  COMMAND ${LW_NODE} ${LW_UI_DIR}/scripts/embed-assets.mjs ${LW_UI_DIST} ${LW_UI_DIR}/src/locales ${LW_ASSETS_CPP}
  DEPENDS ${LW_UI_INPUTS}
  WORKING_DIRECTORY ${LW_UI_DIR}
  COMMENT "Building the front end and its embedded asset table"
  VERBATIM)

target_sources(larkwhistle_lib PRIVATE ${LW_ASSETS_CPP})
target_link_libraries(larkwhistle_lib PUBLIC PkgConfig::BROTLIDEC)
