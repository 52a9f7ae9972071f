# Build stamps: regenerated on every build so that the commit and time are
# never stale; outside a git checkout the git texts are simply empty.
set(TALLYGATE_VERSION_DIR ${CMAKE_BINARY_DIR}/generated)
set(TALLYGATE_VERSION_HEADER ${TALLYGATE_VERSION_DIR}/version.hpp)
add_custom_target(tallygate_version_stamp
  BYPRODUCTS ${TALLYGATE_VERSION_HEADER}
  COMMAND ${CMAKE_COMMAND}
          -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
          -DOUTPUT=${TALLYGATE_VERSION_HEADER}
          -P ${CMAKE_SOURCE_DIR}/cmake/WriteVersion.cmake
  COMMENT "Stamping build version")
add_library(tg_version INTERFACE)
target_include_directories(tg_version INTERFACE ${TALLYGATE_VERSION_DIR})
add_dependencies(tg_version tallygate_version_stamp)
