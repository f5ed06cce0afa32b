# Included inside velmor_test_suite(link): the TLS peer on Go's crypto/tls (tests/link/gotls);
# without Go its cases skip.
set(gotls_bin ${CMAKE_CURRENT_BINARY_DIR}/gotls)
velmor_go_program(TARGET ${dir}_tests_gotls DIR ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/gotls
                  OUTPUT ${gotls_bin} RESULT found)
if(found)
  add_dependencies(${dir}_tests ${dir}_tests_gotls)
  target_compile_definitions(${dir}_tests PRIVATE VELMOR_GOTLS="${gotls_bin}")
endif()
