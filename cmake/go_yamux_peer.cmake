# The reference yamux peer: a Go program on Debian's hashicorp/yamux, built offline from the
# system's Go source tree (tests/yamux/goyamux).
#
# velmor_go_yamux_peer(TARGET) builds it next to TARGET and hands its path to TARGET's sources as
# VELMOR_GOYAMUX. Without Go or the package it does nothing and TARGET's Go cases skip.
function(velmor_go_yamux_peer target)
  find_program(VELMOR_GO go)
  if(NOT VELMOR_GO OR NOT EXISTS /usr/share/gocode/src/github.com/hashicorp/yamux)
    message(STATUS "Go or golang-github-hashicorp-yamux-dev missing: ${target} runs without the Go peer")
    return()
  endif()
  set(src ${PROJECT_SOURCE_DIR}/tests/yamux/goyamux)
  set(bin ${CMAKE_CURRENT_BINARY_DIR}/goyamux)
  add_custom_command(
    OUTPUT ${bin}
    COMMAND ${CMAKE_COMMAND} -E env GO111MODULE=off GOPATH=/usr/share/gocode
            GOCACHE=${CMAKE_CURRENT_BINARY_DIR}/gocache GOFLAGS=
            ${VELMOR_GO} build -o ${bin} .
    WORKING_DIRECTORY ${src}
    DEPENDS ${src}/main.go
    COMMENT "Building the Go yamux peer"
    VERBATIM)
  add_custom_target(${target}_go_peer DEPENDS ${bin})
  add_dependencies(${target} ${target}_go_peer)
  target_compile_definitions(${target} PRIVATE VELMOR_GOYAMUX="${bin}")
endfunction()
