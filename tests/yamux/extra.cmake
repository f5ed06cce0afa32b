# Included inside velmor_test_suite(yamux): ${dir}_tests is yamux_tests.
velmor_asio_pch(${dir}_tests)

# The reference peer of the interop tests: a Go program on Debian's hashicorp/yamux, built
# offline from the system's Go source tree.
find_program(VELMOR_GO go)
set(goyamux_src ${CMAKE_CURRENT_LIST_DIR}/goyamux)
if(VELMOR_GO AND EXISTS /usr/share/gocode/src/github.com/hashicorp/yamux)
  set(goyamux_bin ${CMAKE_CURRENT_BINARY_DIR}/goyamux)
  add_custom_command(
    OUTPUT ${goyamux_bin}
    COMMAND ${CMAKE_COMMAND} -E env GO111MODULE=off GOPATH=/usr/share/gocode
            GOCACHE=${CMAKE_CURRENT_BINARY_DIR}/gocache GOFLAGS=
            ${VELMOR_GO} build -o ${goyamux_bin} .
    WORKING_DIRECTORY ${goyamux_src}
    DEPENDS ${goyamux_src}/main.go
    COMMENT "Building the Go yamux peer"
    VERBATIM)
  add_custom_target(yamux_go_peer DEPENDS ${goyamux_bin})
  add_dependencies(${dir}_tests yamux_go_peer)
  target_compile_definitions(${dir}_tests PRIVATE VELMOR_GOYAMUX="${goyamux_bin}")
else()
  message(STATUS "Go or golang-github-hashicorp-yamux-dev missing: yamux interop tests skip")
endif()
