# The fuzz build: clang with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer on every library, so the targets run the same
# code the gateway runs.
if(ORVANE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ORVANE_FUZZ needs clang (fuzz/run.sh configures clang-16)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer -g)
  # libstdc++ 12 offers std::expected only when the compiler announces
  # C++20 concepts at 202002L; clang 16 implements them but still announces
  # an older value.
  add_compile_options(-D__cpp_concepts=202002L -Wno-macro-redefined -Wno-unknown-warning-option)
  add_link_options(-fsanitize=address,undefined)
endif()
