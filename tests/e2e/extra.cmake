# Included inside velmor_test_suite(e2e): the tests run the built program.
target_compile_definitions(${dir}_tests PRIVATE VELMOR_TUNNEL_PATH="$<TARGET_FILE:velmor-tunnel>")
add_dependencies(${dir}_tests velmor-tunnel)
if(TARGET velmor-devplatform)
  add_dependencies(${dir}_tests velmor-devplatform)
endif()
# The relay made of the reference Go yamux (bench/reference/relay); without it its cases skip.
set(reference_relay ${CMAKE_CURRENT_BINARY_DIR}/reference-relay)
velmor_go_program(TARGET ${dir}_tests_reference_relay DIR ${PROJECT_SOURCE_DIR}/bench/reference/relay
                  SOURCES ${PROJECT_SOURCE_DIR}/bench/reference/wire OUTPUT ${reference_relay}
                  PACKAGES github.com/hashicorp/yamux github.com/gorilla/websocket
                           github.com/vmihailenco/msgpack/v5
                  RESULT found)
if(found)
  add_dependencies(${dir}_tests ${dir}_tests_reference_relay)
  target_compile_definitions(${dir}_tests PRIVATE VELMOR_REFERENCE_RELAY="${reference_relay}")
endif()
