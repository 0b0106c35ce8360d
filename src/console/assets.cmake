# Compiles the console page and the chart library into the server (included by the top-level
# CMakeLists.txt after the orvanel_console library is defined). The page's files are assembled at build
# time by assemble.cmake; editing any file in src/console re-runs the step.
set(ORVANEL_CONSOLE_DIR ${PROJECT_SOURCE_DIR}/src/console)
set(ORVANEL_CONSOLE_OUT ${CMAKE_BINARY_DIR}/generated)
file(GLOB ORVANEL_CONSOLE_FILES CONFIGURE_DEPENDS
  ${ORVANEL_CONSOLE_DIR}/*.html ${ORVANEL_CONSOLE_DIR}/*.css ${ORVANEL_CONSOLE_DIR}/*.js
  ${ORVANEL_CONSOLE_DIR}/vendor/*.css ${ORVANEL_CONSOLE_DIR}/vendor/*.js)
add_custom_command(
  OUTPUT ${ORVANEL_CONSOLE_OUT}/console_assets.cpp ${ORVANEL_CONSOLE_OUT}/console.html
  COMMAND ${CMAKE_COMMAND} -DCONSOLE_DIR=${ORVANEL_CONSOLE_DIR} -DOUT_DIR=${ORVANEL_CONSOLE_OUT}
          -P ${ORVANEL_CONSOLE_DIR}/assemble.cmake
  DEPENDS ${ORVANEL_CONSOLE_DIR}/assemble.cmake ${ORVANEL_CONSOLE_FILES}
  COMMENT "Assembling the console page"
  VERBATIM)
target_sources(orvanel_console PRIVATE ${ORVANEL_CONSOLE_OUT}/console_assets.cpp)
