# kesa_library(name SOURCES ... DEPS ...): one static library per engine subsystem, compiled with
# the project's warnings. Headers are included as "kesa/<subsystem>/<file>.h".
function(kesa_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  kesa_warnings(${name})
endfunction()

function(kesa_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(KESA_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
