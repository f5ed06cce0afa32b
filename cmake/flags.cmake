# Warnings and sanitizers for every target of the project.
add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)
add_compile_options($<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)  # g++ 12 misreads inlined Asio coroutine frames
if(VELMOR_WERROR)
  add_compile_options(-Werror)
endif()
if(VELMOR_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(VELMOR_TSAN)
  # -Wno-tsan: Asio's reference counts end with an acquire fence, which g++ warns TSan cannot
  # follow (tests/tsan.supp covers what that hides).
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
endif()
if(VELMOR_FUZZ)
  # clang 14 cannot assemble coroutines under -fsanitize=function, which "undefined" includes.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function)
  add_link_options(-fsanitize=address,undefined)
endif()
if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # A unity batch includes the .cpp files, which g++ then takes for headers and warns about each
  # anonymous-namespace type in a coroutine frame; that warning is meant for real headers.
  add_compile_options(-Wno-subobject-linkage)
endif()
