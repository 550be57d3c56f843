# Used only to try the soak tests in a private build directory before the
# top-level list adds this folder:
#   cmake --preset windows -B build/G-windows -DCMAKE_PROJECT_INCLUDE=$PWD/soak/local_include.cmake
if(WIN32)
  include(CTest)
  add_subdirectory("${CMAKE_CURRENT_LIST_DIR}" "${CMAKE_BINARY_DIR}/soak")
endif()
