# The platform-independent part of the process hub: command-line quoting,
# the text of captured lines, the log ring. Builds and is tested natively too.
include_guard(GLOBAL)

add_library(kestova_hub_text STATIC
  "${CMAKE_CURRENT_LIST_DIR}/command_line.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/capture_text.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/log_ring.cpp")
target_include_directories(kestova_hub_text PUBLIC "${CMAKE_SOURCE_DIR}")
target_link_libraries(kestova_hub_text PRIVATE kestova_utf8)
if(NOT WIN32)
  find_package(Threads REQUIRED)
  target_link_libraries(kestova_hub_text PUBLIC Threads::Threads)
endif()

if(BUILD_TESTING)
  kestova_add_gtest(hub_text_test
    SOURCES
      "${CMAKE_CURRENT_LIST_DIR}/test/command_line_test.cpp"
      "${CMAKE_CURRENT_LIST_DIR}/test/capture_text_test.cpp"
      "${CMAKE_CURRENT_LIST_DIR}/test/log_ring_test.cpp"
    LIBRARIES kestova_hub_text)
endif()
