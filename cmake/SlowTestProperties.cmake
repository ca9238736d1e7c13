# Read by CTest (not CMake) once the scheduler's discovered tests are defined:
# tests that must run for most of a minute to show what they check carry the
# label "slow" (`ctest -LE slow` leaves them out). A test named here that no
# longer exists fails the listing, so a rename cannot drop its label unnoticed.
set_tests_properties(
  "ConnectionRoomSlow.StalledStreamsCalledOnEndWithinSeconds"
  PROPERTIES LABELS "integration;slow")
