# The process hub (verification, child slot, launch, capture, log ring) and
# the handlers of start and stop. Windows only.
include("${CMAKE_CURRENT_LIST_DIR}/process_text.cmake")

add_library(kestova_hub STATIC
  "${CMAKE_CURRENT_LIST_DIR}/verify.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/child_slot.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/pipe.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/image.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/launch.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/capture.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/handlers.cpp")
target_include_directories(kestova_hub PUBLIC "${CMAKE_SOURCE_DIR}")
# allowed_digest.inc, written by the kestova_allowed_digest target (public:
# the ping reply includes allowed_digest.h too).
target_include_directories(kestova_hub PUBLIC "${CMAKE_BINARY_DIR}/generated")
add_dependencies(kestova_hub kestova_allowed_digest)
# hub::fatal comes with the routing library.
target_link_libraries(kestova_hub PUBLIC kestova_hub_text kestova_hub_routes kestova_win kestova_http
                      PRIVATE bcrypt ntdll)

if(BUILD_TESTING)
  # A program that is not the demo child, for launches that must not run it.
  add_executable(kestova_other_child "${CMAKE_CURRENT_LIST_DIR}/test/other_child.cpp")

  # Process tests run the demo child; a copy beside each test executable has
  # the same bytes (and digest) and a Windows path the test can compute.
  function(kestova_hub_process_test name)
    kestova_add_gtest(${name} ${ARGN})
    add_dependencies(${name} kestova_demo_child kestova_other_child kestova_allowed_digest)
    add_custom_command(TARGET ${name} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:kestova_demo_child> $<TARGET_FILE_DIR:${name}>
      COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:kestova_other_child> $<TARGET_FILE_DIR:${name}>
      VERBATIM)
  endfunction()
  set(_hub_test "${CMAKE_CURRENT_LIST_DIR}/test")
  kestova_hub_process_test(hub_verify_test SOURCES "${_hub_test}/verify_test.cpp" "${_hub_test}/test_files.cpp"
    LIBRARIES kestova_hub)
  kestova_hub_process_test(hub_launch_test SOURCES "${_hub_test}/launch_test.cpp" "${_hub_test}/test_files.cpp"
    LIBRARIES kestova_hub)
  kestova_hub_process_test(hub_capture_test SOURCES "${_hub_test}/capture_test.cpp" "${_hub_test}/test_files.cpp"
    LIBRARIES kestova_hub)
  kestova_hub_process_test(hub_handlers_test SOURCES "${_hub_test}/handlers_test.cpp" "${_hub_test}/test_files.cpp"
    LIBRARIES kestova_hub kestova_hub_serve)
endif()
