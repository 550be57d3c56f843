# Builds the Windows Installer package (cmake -P):
#   -DWXS=<.wxs> -DOUT=<.msi> -DVERSION=<x.y.z> -DSERVICE_EXE=<file>
#   -DPRODUCT_NAME=<text> -DDESCRIPTION=<text> -DMANUFACTURER=<text>
#   [-DALLOWED_PROGRAM=<file>]
#   [-DWIXL=<wixl>] [-DMSIBUILD=<msibuild>]
# The build and the installer tests make their packages with this one script.
include("${CMAKE_CURRENT_LIST_DIR}/../cmake/script_args.cmake")
require_script_args(build_msi.cmake WXS OUT VERSION SERVICE_EXE PRODUCT_NAME DESCRIPTION MANUFACTURER)
default_script_arg(WIXL wixl)
default_script_arg(MSIBUILD msibuild)

# wixl finds sources only relative to its working directory, so the files are
# staged there under the names they are installed with.
get_filename_component(WXS "${WXS}" ABSOLUTE)
get_filename_component(OUT "${OUT}" ABSOLUTE)
set(stage "${OUT}.files")
file(REMOVE_RECURSE "${stage}")
file(MAKE_DIRECTORY "${stage}")
file(COPY_FILE "${SERVICE_EXE}" "${stage}/KestovaNetHelperService.exe")
set(defines -D "Version=${VERSION}" -D "ServiceExe=KestovaNetHelperService.exe"
            -D "ProductName=${PRODUCT_NAME}" -D "Description=${DESCRIPTION}"
            -D "Manufacturer=${MANUFACTURER}")
if(ALLOWED_PROGRAM)
  get_filename_component(allowed_name "${ALLOWED_PROGRAM}" NAME)
  if(allowed_name STREQUAL "KestovaNetHelperService.exe")
    message(FATAL_ERROR "the allowed program cannot have the service's file name")
  endif()
  file(COPY_FILE "${ALLOWED_PROGRAM}" "${stage}/${allowed_name}")
  list(APPEND defines -D "AllowedProgram=${allowed_name}")
endif()
execute_process(COMMAND "${WIXL}" --arch x64 ${defines} -o "${OUT}" "${WXS}"
                WORKING_DIRECTORY "${stage}" RESULT_VARIABLE failed)
if(failed)
  file(REMOVE "${OUT}")
  message(FATAL_ERROR "wixl failed")
endif()

# wixl writes no component conditions, so they are set here, in the tables
# themselves; the public properties the administrator may pass are declared
# secure, so that they reach the installation's elevated part.
function(run_query query)
  execute_process(COMMAND "${MSIBUILD}" "${OUT}" -q "${query}" RESULT_VARIABLE failed)
  if(failed)
    file(REMOVE "${OUT}")
    message(FATAL_ERROR "msibuild failed on: ${query}")
  endif()
endfunction()
run_query("UPDATE `Component` SET `Condition` = 'START_TYPE~=\"manual\"' WHERE `Component` = 'ServiceManual'")
run_query("UPDATE `Component` SET `Condition` = 'START_TYPE~=\"auto\"' WHERE `Component` = 'ServiceAuto'")
run_query("UPDATE `Component` SET `Condition` = 'START_SERVICE' WHERE `Component` = 'StartAtInstall'")
run_query("UPDATE `Property` SET `Value` = 'WIX_DOWNGRADE_DETECTED;WIX_UPGRADE_DETECTED;START_TYPE;START_SERVICE;SERVICE_ACCOUNT;SERVICE_PASSWORD;INSTALLDIR' WHERE `Property` = 'SecureCustomProperties'")
