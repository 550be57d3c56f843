# kestova_add_gtest(<name> SOURCES ... LIBRARIES ...)
# One CTest test per test executable. Under a cross build CTest runs the .exe
# through CMAKE_CROSSCOMPILING_EMULATOR (Wine) in the project's private prefix,
# which the wine_prefix fixture prepares with a persistent wine server.
set(KESTOVA_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix")

function(kestova_add_gtest name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBRARIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  if(CMAKE_CROSSCOMPILING)
    set_tests_properties(${name} PROPERTIES
      FIXTURES_REQUIRED wine_prefix
      ENVIRONMENT "WINEPREFIX=${KESTOVA_WINEPREFIX};WINEDEBUG=-all")
  endif()
endfunction()
