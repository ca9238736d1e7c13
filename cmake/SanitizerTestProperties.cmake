# Read by CTest (not CMake) in sanitizer builds, once the scheduler's
# discovered tests are defined: runtime settings for single tests that
# measure what a sanitizer changes by design. Every other test runs with the
# options scripts/test sets. A test named here that no longer exists fails
# the listing, so a rename cannot drop its setting unnoticed.

# The event stream's long replay bounds the process's peak resident size.
# AddressSanitizer holds freed blocks back from reuse (its quarantine, 256
# MiB by default) and gives every thread a second stack on the heap for
# detect_stack_use_after_return; both count in that size and grow with the
# number of allocations, not with what the stream holds. Without them the
# bound is checked against the sanitizer's allocator; overflows, leaks and
# undefined behaviour are still reported.
foreach(backend Sqlite Postgres)
  set_tests_properties(
    "Backends/EventStreamApi.ALongHistoryIsReplayedInPagesWithFlatMemory/${backend}  # GetParam() = ${backend}"
    PROPERTIES ENVIRONMENT_MODIFICATION
    "ASAN_OPTIONS=string_append::quarantine_size_mb=0:detect_stack_use_after_return=0")
endforeach()
