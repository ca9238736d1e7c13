# Read by CTest (not CMake) once the scheduler's discovered tests are defined:
# tests that bring git to a fixed time limit with a large tree run alone, so
# that the rest of a parallel run does not eat into that limit. A test named
# here that no longer exists fails the listing, so a rename cannot drop its
# setting unnoticed.
foreach(backend Sqlite Postgres)
  set_tests_properties(
    "Backends/SessionWorktree.FiftyThousandNewFilesAreDiffedWithinTheLimit/${backend}  # GetParam() = ${backend}"
    "Backends/GitLimits.ALargeNewFolderIsAnsweredWithBoundedMemory/${backend}  # GetParam() = ${backend}"
    PROPERTIES RUN_SERIAL TRUE)
endforeach()
