# Control API: the route table, routing, refusals and the decoding of the
# `start` body. Portable, so it is tested natively as well as under Wine.
add_library(kestova_hub_routes STATIC
  "${CMAKE_CURRENT_LIST_DIR}/router.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/refusals.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/foreign_request.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/start_params.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/fatal.cpp")
target_include_directories(kestova_hub_routes PUBLIC "${CMAKE_SOURCE_DIR}")
target_link_libraries(kestova_hub_routes PUBLIC kestova_json kestova_media_type kestova_http)
if(WIN32)
  target_link_libraries(kestova_hub_routes PUBLIC kestova_win)
  # The event log's message table: fatal.cpp writes its events by the ids of
  # the header, and the service executable links the resource script.
  find_program(KESTOVA_WINDMC NAMES x86_64-w64-mingw32-windmc windmc REQUIRED)
  add_custom_command(
    OUTPUT "${CMAKE_BINARY_DIR}/generated/fatal_messages.h" "${CMAKE_BINARY_DIR}/generated/fatal_messages.rc"
           "${CMAKE_BINARY_DIR}/generated/MSG00409.bin"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/generated"
    COMMAND ${KESTOVA_WINDMC} -h "${CMAKE_BINARY_DIR}/generated" -r "${CMAKE_BINARY_DIR}/generated"
            "${CMAKE_CURRENT_LIST_DIR}/fatal_messages.mc"
    DEPENDS "${CMAKE_CURRENT_LIST_DIR}/fatal_messages.mc"
    COMMENT "Compiling the event log's message table"
    VERBATIM)
  add_custom_target(kestova_event_messages DEPENDS "${CMAKE_BINARY_DIR}/generated/fatal_messages.h")
  add_dependencies(kestova_hub_routes kestova_event_messages)
  target_include_directories(kestova_hub_routes PRIVATE "${CMAKE_BINARY_DIR}/generated")
endif()

if(BUILD_TESTING)
  kestova_add_gtest(hub_routes_test
    SOURCES
      "${CMAKE_CURRENT_LIST_DIR}/test/routes_test.cpp"
      "${CMAKE_CURRENT_LIST_DIR}/test/start_params_test.cpp"
      "${CMAKE_CURRENT_LIST_DIR}/test/refusals_test.cpp"
      "${CMAKE_CURRENT_LIST_DIR}/test/foreign_request_test.cpp"
    LIBRARIES kestova_hub_routes)
endif()
