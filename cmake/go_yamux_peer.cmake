# Go programs built offline from Debian's Go source tree (GOPATH mode, /usr/share/gocode): the
# reference yamux peer of the interop tests and the reference tunnel peers of the benchmarks.

set(VELMOR_GOPATH /usr/share/gocode)
find_program(VELMOR_GO go)

# velmor_go_program(TARGET name DIR dir OUTPUT file [PACKAGES import paths...] [SOURCES dirs...]
#                   [RESULT var])
# Adds the custom target `name`, built only on request or as a dependency, that builds the
# program in `dir` into `file`. The .go files of `dir` and of each SOURCES directory (the local
# packages it imports) are its dependencies. Without Go or one of PACKAGES it adds nothing and
# sets `var` to FALSE (TRUE otherwise).
function(velmor_go_program)
  cmake_parse_arguments(arg "" "TARGET;DIR;OUTPUT;RESULT" "PACKAGES;SOURCES" ${ARGN})
  set(missing "")
  if(NOT VELMOR_GO)
    set(missing "go")
  endif()
  foreach(pkg IN LISTS arg_PACKAGES)
    if(NOT EXISTS ${VELMOR_GOPATH}/src/${pkg})
      list(APPEND missing ${pkg})
    endif()
  endforeach()
  if(missing)
    message(STATUS "${arg_TARGET} not available: missing ${missing}")
    if(arg_RESULT)
      set(${arg_RESULT} FALSE PARENT_SCOPE)
    endif()
    return()
  endif()
  set(deps "")
  foreach(d IN ITEMS ${arg_DIR} ${arg_SOURCES})
    file(GLOB go_files CONFIGURE_DEPENDS ${d}/*.go)
    list(APPEND deps ${go_files})
  endforeach()
  add_custom_command(
    OUTPUT ${arg_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -E env GO111MODULE=off GOPATH=${VELMOR_GOPATH}
            GOCACHE=${CMAKE_CURRENT_BINARY_DIR}/gocache GOFLAGS=
            ${VELMOR_GO} build -o ${arg_OUTPUT} .
    WORKING_DIRECTORY ${arg_DIR}
    DEPENDS ${deps}
    COMMENT "Building the Go program ${arg_TARGET}"
    VERBATIM)
  add_custom_target(${arg_TARGET} DEPENDS ${arg_OUTPUT})
  if(arg_RESULT)
    set(${arg_RESULT} TRUE PARENT_SCOPE)
  endif()
endfunction()

# velmor_go_yamux_peer(TARGET) builds the reference yamux peer (tests/yamux/goyamux) next to
# TARGET and hands its path to TARGET's sources as VELMOR_GOYAMUX. Without Go or the package it
# does nothing and TARGET's Go cases skip.
function(velmor_go_yamux_peer target)
  set(bin ${CMAKE_CURRENT_BINARY_DIR}/goyamux)
  velmor_go_program(TARGET ${target}_go_peer DIR ${PROJECT_SOURCE_DIR}/tests/yamux/goyamux
                    OUTPUT ${bin} PACKAGES github.com/hashicorp/yamux RESULT found)
  if(found)
    add_dependencies(${target} ${target}_go_peer)
    target_compile_definitions(${target} PRIVATE VELMOR_GOYAMUX="${bin}")
  endif()
endfunction()
