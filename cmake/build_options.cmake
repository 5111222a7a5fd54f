# The options every target is built with, in one place: warnings (errors with
# FT_WERROR), and the instrumentation of the quality builds (FT_SANITIZE,
# FT_FUZZ). They travel in the interface library ft-build-options, which
# link_libraries() hands to every target made after this file is included.

option(FT_WERROR "Treat warnings as errors" OFF)
option(FT_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(FT_FUZZ "Build the libFuzzer targets in fuzz/ (clang)" OFF)

add_library(ft-build-options INTERFACE)
target_compile_options(ft-build-options INTERFACE -Wall -Wextra $<$<BOOL:${FT_WERROR}>:-Werror>)

if(FT_SANITIZE)
  set(_ft_sanitize_flags -fsanitize=address,undefined -fno-omit-frame-pointer
      -fno-sanitize-recover=all)
  target_compile_options(ft-build-options INTERFACE ${_ft_sanitize_flags})
  target_link_options(ft-build-options INTERFACE ${_ft_sanitize_flags})
  # -O1 with line tables only: a third of the compile time of -O2 -g under
  # the instrumentation, and the reports still name file and line.
  if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
    set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG")
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # The instrumentation makes gcc see std::function members in std::regex
    # as maybe uninitialised, and at -O1 it loses the bounds that show a
    # snprintf cannot be cut short; the ordinary build keeps both warnings.
    target_compile_options(ft-build-options INTERFACE
      -Wno-maybe-uninitialized -Wno-format-truncation)
  endif()
  # Every program gets the sanitizer build's default options.
  target_sources(ft-build-options INTERFACE
    $<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:${PROJECT_SOURCE_DIR}/sanitize/default_options.cpp>)
endif()

if(FT_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "FT_FUZZ needs clang++ (-DCMAKE_CXX_COMPILER=clang++)")
  endif()
  # Coverage instrumentation in all code; build just the fuzz_* targets there.
  target_compile_options(ft-build-options INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=all)
  target_link_options(ft-build-options INTERFACE -fsanitize=address,undefined)
endif()

link_libraries(ft-build-options)
