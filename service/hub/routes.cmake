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
