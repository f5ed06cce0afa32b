# Included inside velmor_test_suite(e2e): the tests run the built program.
target_compile_definitions(${dir}_tests PRIVATE VELMOR_TUNNEL_PATH="$<TARGET_FILE:velmor-tunnel>")
add_dependencies(${dir}_tests velmor-tunnel)
if(TARGET velmor-devplatform)
  add_dependencies(${dir}_tests velmor-devplatform)
endif()
