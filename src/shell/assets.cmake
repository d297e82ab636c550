# The embedded front end: `ui/` is built with Vite and every file of its
# output is compressed into a generated C++ table that larkwhistle_lib carries
# (with the nine locale catalogs). Included from src/CMakeLists.txt.
find_program(LW_NPM npm REQUIRED)
find_program(LW_NODE node REQUIRED)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)

set(LW_UI_DIR ${CMAKE_SOURCE_DIR}/ui)
set(LW_UI_DIST ${CMAKE_CURRENT_BINARY_DIR}/ui-dist)
set(LW_ASSETS_CPP ${CMAKE_CURRENT_BINARY_DIR}/assets_generated.cpp)

# scripts/setup installs the front end's packages; a plain configure of a
# fresh tree does the same so that the build never stops for want of them.
if(NOT EXISTS ${LW_UI_DIR}/node_modules AND EXISTS ${LW_UI_DIR}/package-lock.json)
  message(STATUS "Installing the front end's packages (npm ci)")
  execute_process(COMMAND ${LW_NPM} ci --no-audit --no-fund
    WORKING_DIRECTORY ${LW_UI_DIR} RESULT_VARIABLE lw_npm_result)
  if(NOT lw_npm_result EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${LW_UI_DIR}")
  endif()
endif()

file(GLOB_RECURSE LW_UI_INPUTS CONFIGURE_DEPENDS
  ${LW_UI_DIR}/src/* ${LW_UI_DIR}/public/*)
list(APPEND LW_UI_INPUTS ${LW_UI_DIR}/index.html ${LW_UI_DIR}/vite.config.ts
  ${LW_UI_DIR}/package.json ${LW_UI_DIR}/package-lock.json ${LW_UI_DIR}/scripts/embed-assets.mjs)

add_custom_command(
  OUTPUT ${LW_ASSETS_CPP}
  COMMAND ${LW_NPM} run --silent build -- --outDir ${LW_UI_DIST} --emptyOutDir --logLevel warn
  COMMAND ${LW_NODE} ${LW_UI_DIR}/scripts/embed-assets.mjs ${LW_UI_DIST} ${LW_UI_DIR}/src/locales ${LW_ASSETS_CPP}
  DEPENDS ${LW_UI_INPUTS}
  WORKING_DIRECTORY ${LW_UI_DIR}
  COMMENT "Building the front end and its embedded asset table"
  VERBATIM)

target_sources(larkwhistle_lib PRIVATE ${LW_ASSETS_CPP})
target_link_libraries(larkwhistle_lib PUBLIC PkgConfig::BROTLIDEC)
