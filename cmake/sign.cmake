# Signs one file in place with Authenticode, SHA-256 (cmake -P):
#   -DFILE=<.exe or .msi> -DPKCS12=<certificate and key, PKCS#12>
#   -DPASSWORD_ENV=<name of the environment variable holding its password>
#   [-DDESCRIPTION=<program name shown by Windows>] [-DTIMESTAMP_URL=<RFC 3161 server>]
#   [-DOSSLSIGNCODE=<osslsigncode>]
# The build signs the service executable and the installer package with this
# one script.
#
# The password never appears on a command line, where any process on the
# machine can read it and build tools echo it into their logs: it is read
# from the environment here, and osslsigncode reads it from a file that only
# this user can open (on Windows the build folder's own access rights apply),
# removed as soon as osslsigncode has run.
#
# If signing fails the file is removed: an unsigned file left in place would
# count as built, and the package would take it in unsigned.
include("${CMAKE_CURRENT_LIST_DIR}/script_args.cmake")
require_script_args(sign.cmake FILE PKCS12 PASSWORD_ENV)
default_script_arg(OSSLSIGNCODE osslsigncode)

function(fail message)
  file(REMOVE "${FILE}")
  message(FATAL_ERROR "${message}")
endfunction()

if(NOT DEFINED ENV{${PASSWORD_ENV}})
  fail("Signing ${FILE}: set the environment variable ${PASSWORD_ENV} to the password of ${PKCS12} "
       "(empty for a certificate file without one)")
endif()

# A folder of its own, closed to other users before the password goes in.
set(work "${FILE}.signing")
file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${work}")
file(CHMOD "${work}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
set(args sign -pkcs12 "${PKCS12}" -h sha256)
set(password_file "${work}/password")
# osslsigncode refuses an empty password file; given no password at all it
# opens a PKCS#12 file that has none.
if(NOT "$ENV{${PASSWORD_ENV}}" STREQUAL "")
  file(TOUCH "${password_file}")
  file(CHMOD "${password_file}" PERMISSIONS OWNER_READ OWNER_WRITE)
  file(WRITE "${password_file}" "$ENV{${PASSWORD_ENV}}")
  list(APPEND args -readpass "${password_file}")
endif()
if(DESCRIPTION)
  list(APPEND args -n "${DESCRIPTION}")
endif()
if(TIMESTAMP_URL)
  list(APPEND args -ts "${TIMESTAMP_URL}")
endif()
set(signed "${work}/signed")
execute_process(COMMAND "${OSSLSIGNCODE}" ${args} -in "${FILE}" -out "${signed}"
                RESULT_VARIABLE failed OUTPUT_VARIABLE output ERROR_VARIABLE output)
file(REMOVE "${password_file}")
if(failed)
  file(REMOVE_RECURSE "${work}")
  fail("osslsigncode could not sign ${FILE}:\n${output}")
endif()
file(RENAME "${signed}" "${FILE}")
file(REMOVE_RECURSE "${work}")
message(STATUS "Signed ${FILE}")
