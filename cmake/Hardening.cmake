# Exploit mitigations of every Windows program the build makes (the service,
# the demo child, the tests and benchmarks that run the same code), asked for
# by name rather than left to whatever a toolchain's defaults are. Included
# before the dependencies, so that the libraries compiled here (llhttp,
# GoogleTest) get them too. docs/hardening.md says why each is there and what
# this toolchain cannot give; scripts/check_pe_hardening.py reads the built
# images and fails when one is missing.
if(NOT MINGW)
  return()
endif()

# The oldest Windows the programs run on: Windows 10 (NT 10.0), the first
# with the job-list process attribute that puts a child into its job before
# it runs. The loader refuses an image whose subsystem version is newer than
# the system, so an older Windows says so at once instead of failing the
# first start.
set(KESTOVA_WINDOWS_MAJOR 10)
set(KESTOVA_WINDOWS_MINOR 0)

# Stack cookies on every function with an array or an address-taken local,
# and the checked copies (__memcpy_chk, ...) wherever the compiler knows the
# destination's size. Fortification needs optimisation (MinGW's headers
# ignore it at -O0), so a Debug build has the cookies only.
add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:-fstack-protector-strong>")
add_compile_definitions("$<$<COMPILE_LANGUAGE:C,CXX>:_FORTIFY_SOURCE=2>")

# -fstack-protector-strong at the link brings in libssp (the cookie's random
# value, __stack_chk_fail, the _chk functions); -static (CMakeLists.txt)
# makes that libssp.a, so the executable stays one file with no libssp-0.dll
# beside it. ASLR with a 64-bit address space, relocatable, DEP: binutils
# 2.40 sets them by default, but a default can change with the toolchain.
add_link_options(
  -fstack-protector-strong
  LINKER:--dynamicbase LINKER:--high-entropy-va LINKER:--nxcompat
  LINKER:--major-os-version,${KESTOVA_WINDOWS_MAJOR} LINKER:--minor-os-version,${KESTOVA_WINDOWS_MINOR}
  LINKER:--major-subsystem-version,${KESTOVA_WINDOWS_MAJOR}
  LINKER:--minor-subsystem-version,${KESTOVA_WINDOWS_MINOR})

# The application manifest (supported systems, execution level) of a
# program: kestova_application_manifest(<target>).
enable_language(RC)
function(kestova_application_manifest target)
  set(script "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/application_manifest.rc")
  target_sources(${target} PRIVATE "${script}")
  # windres finds the manifest beside its script; its dependency scan sees
  # only #include, so the manifest is named as a dependency too.
  set_property(SOURCE "${script}" TARGET_DIRECTORY ${target} APPEND PROPERTY
               OBJECT_DEPENDS "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/application.manifest")
endfunction()
