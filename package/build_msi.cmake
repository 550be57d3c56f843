# Builds the Windows Installer package (cmake -P):
#   -DWXS=<.wxs> -DOUT=<.msi> -DVERSION=<major.minor.build> -DSERVICE_EXE=<file>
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
# The product's one identity across all its versions: Windows Installer finds
# the installed product to upgrade by it. Never change it.
set(upgrade_code "5EF67585-26B3-41C7-8384-F7E95219603E")
set(defines -D "Version=${VERSION}" -D "UpgradeCode=${upgrade_code}" -D "ServiceExe=KestovaNetHelperService.exe"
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
# msibuild on the package with one option and its value (quoted, since a
# query may hold semicolons); a failure removes the package, half changed,
# and says what failed.
function(run_msibuild what option value)
  execute_process(COMMAND "${MSIBUILD}" "${OUT}" "${option}" "${value}" RESULT_VARIABLE failed)
  if(failed)
    file(REMOVE "${OUT}")
    message(FATAL_ERROR "msibuild failed ${what}")
  endif()
endfunction()
function(run_query query)
  run_msibuild("on: ${query}" -q "${query}")
endfunction()
run_query("UPDATE `Component` SET `Condition` = 'START_TYPE~=\"manual\"' WHERE `Component` = 'ServiceManual'")
run_query("UPDATE `Component` SET `Condition` = 'START_TYPE~=\"auto\"' WHERE `Component` = 'ServiceAuto'")
run_query("UPDATE `Component` SET `Condition` = 'START_SERVICE' WHERE `Component` = 'StartAtInstall'")
run_query("UPDATE `Property` SET `Value` = 'WIX_DOWNGRADE_DETECTED;WIX_UPGRADE_DETECTED;START_TYPE;START_SERVICE;SERVICE_ACCOUNT;SERVICE_PASSWORD;INSTALLDIR' WHERE `Property` = 'SecureCustomProperties'")
# wixl marks its property-setting custom actions (type 51) no-impersonate
# (2048), a flag that means something only to deferred actions: they are
# plain type 51 here.
run_query("UPDATE `CustomAction` SET `Type` = 51 WHERE `Type` = 2099")

# The upgrade finds the installed product of the same version too (VersionMax
# inclusive, 512, beside migrate features, 1), so that a package rebuilt from
# the same tree replaces the installed one instead of installing a second
# product beside it; an installed higher version still refuses the package
# (the WIX_DOWNGRADE_DETECTED row). wixl writes the bound exclusive, and a
# key column cannot be updated, so the row is written anew.
run_query("DELETE FROM `Upgrade` WHERE `ActionProperty` = 'WIX_UPGRADE_DETECTED'")
run_query("INSERT INTO `Upgrade` (`UpgradeCode`, `VersionMax`, `Attributes`, `ActionProperty`) VALUES ('{${upgrade_code}}', '${VERSION}', 513, 'WIX_UPGRADE_DETECTED')")

# Recovery: the service control manager restarts the service 5 s after a
# failure, 30 s after the next and 60 s after every later one, the count
# going back to zero after a day without failures; the non-crash flag makes
# a stop reported with an exit code other than 0 (a fail-fast end) count as
# a failure too. wixl writes neither table, so they come as .idt files
# beside this script, one row per service component (only one of them is
# installed), and MsiConfigureServices, which reads them, runs between
# InstallServices and StartServices, where Windows Installer requires it.
function(import_table idt)
  run_msibuild("to import ${idt}" -i "${idt}")
endfunction()
import_table("${CMAKE_CURRENT_LIST_DIR}/tables/MsiServiceConfigFailureActions.idt")
# MsiServiceConfig also gives the service an unrestricted service SID
# (ConfigType 5, SERVICE_CONFIG_SERVICE_SID_INFO, argument 1), so that its
# token carries NT SERVICE\KestovaNetHelperService under any account.
import_table("${CMAKE_CURRENT_LIST_DIR}/tables/MsiServiceConfig.idt")
run_query("INSERT INTO `InstallExecuteSequence` (`Action`, `Condition`, `Sequence`) VALUES ('MsiConfigureServices', 'VersionNT', 5850)")

# The service's record of the program it leaves running lives in a key of
# its own, because deleting a service deletes its registry key with every
# value and subkey, and an upgrade deletes the service before it installs the
# new one. The package makes that key ('+') and never removes it: the removal
# of the older version during an upgrade runs that version's uninstall, and
# the key must outlive it for the new service to find the record. Its
# security (MsiLockPermissionsEx, which wixl cannot write either) lets SYSTEM
# and Administrators change it and the service's own SID read it and set its
# values, and nobody else: so the service records its program under any
# account it runs as, and no other account can point it at a process.
run_query("INSERT INTO `Registry` (`Registry`, `Root`, `Key`, `Name`, `Component_`) VALUES ('ProgramRecord', 2, 'SOFTWARE\\Kestova\\KestovaNetHelperService\\Program', '+', 'ProgramRecord')")
import_table("${CMAKE_CURRENT_LIST_DIR}/tables/MsiLockPermissionsEx.idt")
