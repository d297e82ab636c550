# Node.js for the front end's build and tests. Where the machine's own is too
# old, scripts/setup brings a current one into the build folder: it comes
# first, for npm and the scripts npm starts too, also when the build or the
# tests are run without make.
set(LW_NODE_BIN_DIR ${CMAKE_BINARY_DIR}/node/bin)
find_program(LW_NODE node HINTS ${LW_NODE_BIN_DIR} REQUIRED)
find_program(LW_NPM npm REQUIRED)
if(EXISTS ${LW_NODE_BIN_DIR}/node)
  set(LW_NODE_ENV "PATH=${LW_NODE_BIN_DIR}:$ENV{PATH}")
  set(LW_WITH_NODE ${CMAKE_COMMAND} -E env ${LW_NODE_ENV})
else()
  set(LW_NODE_ENV "")
  set(LW_WITH_NODE "")
endif()
