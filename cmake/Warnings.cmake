# Warnings are errors for our own code only; third-party headers are included as system headers.
function(lw_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror
    -Wno-missing-field-initializers)
endfunction()
