# g++ 12 reports Asio's coroutine frames as mismatched new/delete once inlined: a false positive.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(${dir}_tests PRIVATE -Wno-mismatched-new-delete)
endif()
