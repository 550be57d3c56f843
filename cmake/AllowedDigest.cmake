# The one program the service may launch is fixed at build time:
#   -DALLOWED_DIGEST=<64 lowercase hex>   the SHA-256 digest itself, or
#   -DALLOWED_PROGRAM=<file>              a file whose digest the build takes
#                                          (and takes again when it changes).
# With neither, the service allows the demo child program built beside it; a
# build that has no program to launch (the host build) allows none: its
# digest is 64 zeros.
set(ALLOWED_DIGEST "" CACHE STRING "SHA-256 (64 lowercase hex) of the one program the service may launch")
set(ALLOWED_PROGRAM "" CACHE FILEPATH "Program whose SHA-256 the service allows")

set(KESTOVA_DIGEST_FILE "${CMAKE_BINARY_DIR}/generated/allowed_digest.inc")

function(kestova_allowed_digest default_target)
  if(ALLOWED_DIGEST AND ALLOWED_PROGRAM)
    message(FATAL_ERROR "Give ALLOWED_DIGEST or ALLOWED_PROGRAM, not both")
  endif()
  set(script "${CMAKE_SOURCE_DIR}/cmake/write_digest.cmake")
  if(ALLOWED_DIGEST)
    if(NOT ALLOWED_DIGEST MATCHES "^[0-9a-f]+$" OR NOT ALLOWED_DIGEST MATCHES "^................................................................$")
      message(FATAL_ERROR "ALLOWED_DIGEST must be 64 lowercase hexadecimal characters, got '${ALLOWED_DIGEST}'")
    endif()
    set(args -DDIGEST=${ALLOWED_DIGEST})
    set(depends "")
    message(STATUS "Allowed program: digest ${ALLOWED_DIGEST}")
  elseif(ALLOWED_PROGRAM)
    get_filename_component(program "${ALLOWED_PROGRAM}" ABSOLUTE)
    if(NOT EXISTS "${program}" OR IS_DIRECTORY "${program}")
      message(FATAL_ERROR "ALLOWED_PROGRAM '${ALLOWED_PROGRAM}' is not a file")
    endif()
    set(args -DPROGRAM=${program})
    set(depends "${program}")
    message(STATUS "Allowed program: ${program}")
  elseif(default_target)
    set(args -DPROGRAM=$<TARGET_FILE:${default_target}>)
    set(depends ${default_target})
    message(STATUS "Allowed program: the demo child (give -DALLOWED_DIGEST=<hex> or -DALLOWED_PROGRAM=<file> to change it)")
  else()
    string(REPEAT "0" 64 zeros)
    set(args -DDIGEST=${zeros})
    set(depends "")
  endif()
  add_custom_command(
    OUTPUT "${KESTOVA_DIGEST_FILE}"
    COMMAND ${CMAKE_COMMAND} ${args} -DOUT=${KESTOVA_DIGEST_FILE} -P "${script}"
    DEPENDS ${depends} "${script}"
    COMMENT "Fixing the allowed program's digest"
    VERBATIM)
  add_custom_target(kestova_allowed_digest DEPENDS "${KESTOVA_DIGEST_FILE}")
endfunction()
