# Compiler warnings for our own targets.
#
# Warnings are errors only where we want them to stop the build: our CI and
# the developers' builds (scripts/build turns LOOMWRIGHT_WERROR on). A user or
# a packager building with another compiler or other flags must never be
# stopped by a new warning, so the option is off by default.
#
# Third-party headers never reach these flags: they come from the compiler's
# own directories or through imported targets, whose include directories
# CMake passes as system directories (-isystem).
option(LOOMWRIGHT_WERROR "Treat compiler warnings in our own code as errors" OFF)

function(lw_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
  if(LOOMWRIGHT_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
    # g++ 12 at -O3 reports a false -Wrestrict from std::string::replace once
    # it is inlined into our code (here through valijson's JSON pointer code);
    # the location lies in a system header, but the inlining defeats the
    # system-header suppression. Keep it visible, not fatal.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
      target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-Wno-error=restrict>)
    endif()
  endif()
endfunction()
