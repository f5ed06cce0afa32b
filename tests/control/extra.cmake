# The fake platform APIs run in-process behind a loopback HTTP server of the tests.
target_sources(${dir}_tests PRIVATE ${PROJECT_SOURCE_DIR}/tools/devplatform/fake_api.cpp)
target_include_directories(${dir}_tests PRIVATE ${PROJECT_SOURCE_DIR}/tools)
velmor_asio_pch(${dir}_tests)
# The open-flow tests run the development relay.
if(TARGET velmor-devplatform)
  add_dependencies(${dir}_tests velmor-devplatform)
endif()
