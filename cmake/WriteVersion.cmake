# Invoked with -DSOURCE_DIR=... -DOUTPUT=...; never fails the build.
function(git_text out)
  execute_process(COMMAND git ${ARGN}
    WORKING_DIRECTORY ${SOURCE_DIR}
    RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_QUIET
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    set(text "")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

git_text(commit rev-parse HEAD)
if(commit MATCHES "^[0-9a-f]+$")
  string(SUBSTRING "${commit}" 0 8 commit)
else()
  set(commit "")
endif()
git_text(branch rev-parse --abbrev-ref HEAD)
if(commit STREQUAL "")
  set(branch "")
endif()
git_text(tag describe --tags --exact-match HEAD)
string(TIMESTAMP build_date "%Y-%m-%d")
string(TIMESTAMP build_time "%H:%M:%S")

foreach(v branch tag)
  string(REPLACE "\\" "\\\\" ${v} "${${v}}")
  string(REPLACE "\"" "\\\"" ${v} "${${v}}")
endforeach()

set(content "// Generated at build time; do not edit.
#pragma once

namespace version {
inline constexpr const char GIT_COMMIT[] = \"${commit}\";
inline constexpr const char GIT_BRANCH[] = \"${branch}\";
inline constexpr const char GIT_TAG[] = \"${tag}\";
inline constexpr const char BUILD_DATE[] = \"${build_date}\";
inline constexpr const char BUILD_TIME[] = \"${build_time}\";
}  // namespace version
")
file(WRITE ${OUTPUT}.tmp "${content}")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
