# Adds bench/ to a build of the whole tree without touching the top-level
# CMakeLists.txt:
#   cmake --preset host -B build/bench-host \
#         -DCMAKE_PROJECT_TOP_LEVEL_INCLUDES=bench/attach.cmake
# The file is read inside the first project() call, before the libraries
# exist, so bench/CMakeLists.txt is included at the end of the top-level
# file (CMake allows no add_subdirectory from a deferred call).
if(NOT KESTOVA_BENCH_ATTACHED)
  set(KESTOVA_BENCH_ATTACHED ON)
  # A deferred call reads its variables when it runs: keep the path now.
  set(KESTOVA_BENCH_LISTS "${CMAKE_CURRENT_LIST_DIR}/CMakeLists.txt")
  cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL include "${KESTOVA_BENCH_LISTS}")
endif()
