# Instrumented builds, each in a build directory of its own (never the
# developers' build/): scripts/test --sanitize for the test suite under
# AddressSanitizer/UndefinedBehaviorSanitizer or ThreadSanitizer, and
# scripts/fuzz for the libFuzzer targets under fuzz/.
#
# The flags go on every target of the project, libraries included, so a fault
# is caught where it happens and not only in the test executables.

set(LOOMWRIGHT_SANITIZE "" CACHE STRING
  "Sanitizers for the whole build: empty, \"address,undefined\" or \"thread\"")
option(LOOMWRIGHT_FUZZ "Build the libFuzzer targets under fuzz/ (clang only)" OFF)

if(LOOMWRIGHT_SANITIZE)
  if(LOOMWRIGHT_SANITIZE MATCHES "thread" AND LOOMWRIGHT_SANITIZE MATCHES "address")
    message(FATAL_ERROR "ThreadSanitizer cannot be combined with AddressSanitizer")
  endif()
  # A report must fail the test that caused it, not scroll past in its log.
  add_compile_options(-fsanitize=${LOOMWRIGHT_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${LOOMWRIGHT_SANITIZE} -fno-sanitize-recover=all)
  # mimalloc replaces malloc; the sanitizers must see every allocation.
  set(LW_NO_MIMALLOC ON)
  # g++'s flow analysis is misled by the sanitizers' instrumentation (its
  # manual says so): it reports uninitialised reads inside libstdc++'s
  # std::function and <regex>, and a mismatched delete of asio's coroutine
  # frames (allocated and freed by asio's own operator new and delete), that
  # the plain build does not. Keep them shown, not fatal. (g++ also warns that it cannot instrument asio's fences under
  # ThreadSanitizer; scripts/sanitizers/tsan.supp covers what follows from it.)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-error=maybe-uninitialized -Wno-error=mismatched-new-delete)
    if(LOOMWRIGHT_SANITIZE MATCHES "thread")
      add_compile_options(-Wno-error=tsan)
    endif()
  endif()
endif()

if(LOOMWRIGHT_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "LOOMWRIGHT_FUZZ needs clang (libFuzzer); scripts/fuzz sets it up")
  endif()
  # Coverage feedback for every library the targets link; the fuzzer's own
  # main is linked into the targets alone (fuzz/CMakeLists.txt).
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  set(LW_NO_MIMALLOC ON)
endif()

# libstdc++ 12 offers <expected> only where the compiler announces the C++20
# concepts level (202002L). clang 16 to 18 implement it (conditionally
# trivial special members included) yet still announce 201907L.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 16
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts> $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>)
endif()
