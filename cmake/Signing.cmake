# Authenticode signing of what ships, when a certificate is given:
#   -DSIGN_PKCS12=<file.p12>          certificate, its chain and private key
#   -DSIGN_PASSWORD_ENV=<name>        environment variable that holds the
#                                      password at build time (default
#                                      KESTOVA_SIGN_PASSWORD)
#   -DSIGN_TIMESTAMP_URL=<url>        RFC 3161 timestamp server (optional)
# The service executable is signed right after it is linked, so the package
# takes in the signed file, and the package is signed once it is built. The
# password is read only while the build runs: it is in neither the cache nor
# any command line. Without SIGN_PKCS12 nothing is signed.
set(SIGN_PKCS12 "" CACHE FILEPATH "PKCS#12 file to sign the executable and the package with (none: unsigned)")
set(SIGN_PASSWORD_ENV "KESTOVA_SIGN_PASSWORD" CACHE STRING
    "Name of the environment variable that holds the PKCS#12 password while the build runs")
set(SIGN_TIMESTAMP_URL "" CACHE STRING "RFC 3161 timestamp server for the signatures (optional)")

set(KESTOVA_SIGN_SCRIPT "${CMAKE_SOURCE_DIR}/cmake/sign.cmake")
set(KESTOVA_SIGNING OFF)
if(SIGN_PKCS12)
  get_filename_component(KESTOVA_SIGN_PKCS12 "${SIGN_PKCS12}" ABSOLUTE)
  if(NOT EXISTS "${KESTOVA_SIGN_PKCS12}" OR IS_DIRECTORY "${KESTOVA_SIGN_PKCS12}")
    message(FATAL_ERROR "SIGN_PKCS12 '${SIGN_PKCS12}' is not a file")
  endif()
  if(NOT SIGN_PASSWORD_ENV MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
    message(FATAL_ERROR "SIGN_PASSWORD_ENV must name an environment variable, got '${SIGN_PASSWORD_ENV}'")
  endif()
  find_program(KESTOVA_OSSLSIGNCODE osslsigncode)
  if(NOT KESTOVA_OSSLSIGNCODE)
    message(FATAL_ERROR "SIGN_PKCS12 is set but osslsigncode is not found: bash scripts/setup-deps.sh")
  endif()
  set(KESTOVA_SIGNING ON)
  message(STATUS "Signing: ${KESTOVA_SIGN_PKCS12}, password from the environment variable ${SIGN_PASSWORD_ENV}")
endif()

# kestova_sign_command(<out var> <file> <description>): the command that signs
# <file> in place, for add_custom_command; empty when the build signs nothing.
function(kestova_sign_command out_var file description)
  set(command "")
  if(KESTOVA_SIGNING)
    set(command COMMAND "${CMAKE_COMMAND}" "-DFILE=${file}" "-DPKCS12=${KESTOVA_SIGN_PKCS12}"
                "-DPASSWORD_ENV=${SIGN_PASSWORD_ENV}" "-DDESCRIPTION=${description}"
                "-DOSSLSIGNCODE=${KESTOVA_OSSLSIGNCODE}")
    if(SIGN_TIMESTAMP_URL)
      list(APPEND command "-DTIMESTAMP_URL=${SIGN_TIMESTAMP_URL}")
    endif()
    list(APPEND command -P "${KESTOVA_SIGN_SCRIPT}")
  endif()
  set(${out_var} "${command}" PARENT_SCOPE)
endfunction()

# kestova_sign_after_link(<target> <description>): signs the target's file
# each time it is linked, before anything that depends on the target can take
# it in. A changed certificate or signing script links it again.
function(kestova_sign_after_link target description)
  kestova_sign_command(command "$<TARGET_FILE:${target}>" "${description}")
  if(command)
    add_custom_command(TARGET ${target} POST_BUILD ${command} VERBATIM)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${KESTOVA_SIGN_PKCS12}" "${KESTOVA_SIGN_SCRIPT}")
  endif()
endfunction()

# What a command that signs depends on, for its DEPENDS.
set(KESTOVA_SIGN_DEPENDS "")
if(KESTOVA_SIGNING)
  set(KESTOVA_SIGN_DEPENDS "${KESTOVA_SIGN_PKCS12}" "${KESTOVA_SIGN_SCRIPT}")
endif()
