# Finds the libraries installed for this target first (MSYS2, vcpkg, distro
# packages) and otherwise falls back to Debian's header and source packages,
# exposing only what the build needs so that no host header can shadow the
# MinGW ones.

set(KESTOVA_DEPS_DIR "${CMAKE_SOURCE_DIR}/.deps" CACHE PATH "Folder with locally built dependencies")
set(_kestova_shim "${CMAKE_BINARY_DIR}/dep-include")
# The static libraries linked into the service, each of which the image
# test checks for the mitigations on its own.
set(KESTOVA_LINKED_ARCHIVES "")

# Standalone asio: header only.
find_path(ASIO_INCLUDE_DIR asio.hpp)
if(NOT ASIO_INCLUDE_DIR AND EXISTS /usr/include/asio.hpp)
  file(MAKE_DIRECTORY "${_kestova_shim}/asio")
  file(CREATE_LINK /usr/include/asio.hpp "${_kestova_shim}/asio/asio.hpp" SYMBOLIC)
  file(CREATE_LINK /usr/include/asio "${_kestova_shim}/asio/asio" SYMBOLIC)
  set(ASIO_INCLUDE_DIR "${_kestova_shim}/asio" CACHE PATH "" FORCE)
endif()
if(NOT ASIO_INCLUDE_DIR)
  message(FATAL_ERROR "standalone asio not found (install libasio-dev or mingw-w64-x86_64-asio)")
endif()
add_library(deps_asio INTERFACE)
target_include_directories(deps_asio SYSTEM INTERFACE "${ASIO_INCLUDE_DIR}")
target_compile_definitions(deps_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=8)
if(WIN32)
  target_link_libraries(deps_asio INTERFACE ws2_32 mswsock)
else()
  find_package(Threads REQUIRED)
  target_link_libraries(deps_asio INTERFACE Threads::Threads)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # asio looks for clang's coroutines only in libc++'s <experimental/coroutine>;
  # with libstdc++ they are the standard ones.
  target_compile_definitions(deps_asio INTERFACE ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1)
endif()
add_library(deps::asio ALIAS deps_asio)

# llhttp: an installed library, or Debian's C sources compiled here.
find_package(llhttp CONFIG QUIET)
if(TARGET llhttp::llhttp_static)
  add_library(deps::llhttp ALIAS llhttp::llhttp_static)
elseif(TARGET llhttp::llhttp)
  add_library(deps::llhttp ALIAS llhttp::llhttp)
else()
  set(_llhttp_src /usr/share/llhttp)
  if(NOT EXISTS "${_llhttp_src}/llhttp.c")
    message(FATAL_ERROR "llhttp not found (install node-llhttp or an llhttp package)")
  endif()
  file(MAKE_DIRECTORY "${_kestova_shim}/llhttp")
  file(CREATE_LINK /usr/share/include/llhttp/llhttp.h "${_kestova_shim}/llhttp/llhttp.h" SYMBOLIC)
  add_library(deps_llhttp STATIC
    "${_llhttp_src}/llhttp.c" "${_llhttp_src}/api.c" "${_llhttp_src}/http.c")
  target_include_directories(deps_llhttp SYSTEM PUBLIC "${_kestova_shim}/llhttp")
  set_target_properties(deps_llhttp PROPERTIES POSITION_INDEPENDENT_CODE ON)
  add_library(deps::llhttp ALIAS deps_llhttp)
  list(APPEND KESTOVA_LINKED_ARCHIVES "$<TARGET_FILE:deps_llhttp>")
endif()

# nghttp2: an installed library, or the static MinGW build that
# scripts/setup-deps.sh makes from Debian's source package.
if(WIN32 AND EXISTS "${KESTOVA_DEPS_DIR}/mingw/lib/libnghttp2.a")
  # Built with cmake/Hardening.cmake's flags, which its stamp says by the
  # file's digest; one built before or with other flags is not linked.
  file(SHA256 "${CMAKE_CURRENT_LIST_DIR}/Hardening.cmake" hardening_digest)
  set(stamp "${KESTOVA_DEPS_DIR}/mingw/hardening.stamp")
  set(stamped "")
  if(EXISTS "${stamp}")
    file(STRINGS "${stamp}" stamped REGEX "^hardening ")
  endif()
  if(NOT stamped STREQUAL "hardening ${hardening_digest}")
    message(FATAL_ERROR "${KESTOVA_DEPS_DIR}/mingw was not built with the flags of cmake/Hardening.cmake: "
                        "run scripts/setup-deps.sh, which builds it again")
  endif()
  list(PREPEND CMAKE_FIND_ROOT_PATH "${KESTOVA_DEPS_DIR}/mingw")
endif()
find_path(NGHTTP2_INCLUDE_DIR nghttp2/nghttp2.h)
find_library(NGHTTP2_LIBRARY NAMES nghttp2)
if(NOT NGHTTP2_INCLUDE_DIR OR NOT NGHTTP2_LIBRARY)
  message(FATAL_ERROR "nghttp2 not found (install libnghttp2-dev, or run scripts/setup-deps.sh for the MinGW build)")
endif()
add_library(deps_nghttp2 INTERFACE)
target_include_directories(deps_nghttp2 SYSTEM INTERFACE "${NGHTTP2_INCLUDE_DIR}")
target_link_libraries(deps_nghttp2 INTERFACE "${NGHTTP2_LIBRARY}")
if(NGHTTP2_LIBRARY MATCHES "\\.a$")
  target_compile_definitions(deps_nghttp2 INTERFACE NGHTTP2_STATICLIB)
  list(APPEND KESTOVA_LINKED_ARCHIVES "${NGHTTP2_LIBRARY}")
endif()
add_library(deps::nghttp2 ALIAS deps_nghttp2)

# GoogleTest: an installed package, or Debian's sources built with this toolchain.
if(BUILD_TESTING)
  find_package(GTest CONFIG QUIET)
  if(NOT TARGET GTest::gtest_main)
    if(NOT EXISTS /usr/src/googletest/CMakeLists.txt)
      message(FATAL_ERROR "GoogleTest not found (install libgtest-dev)")
    endif()
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
  endif()
endif()
