#!/usr/bin/env bash
# msi_test.sh <package.msi> <build_msi.cmake> <wxs> <service.exe> <demo_child.exe> <digest file> \
#             <version> <product name> <description> <manufacturer>
# The installer package under Wine's msiexec, in a private prefix made and
# removed here, one step building on the last:
#  1. a start type other than manual or auto is refused, and so is a named
#     account without its password;
#  2. install: the service registered (image path, start type, account,
#     display name, description), its event source, the key of its program
#     record, the file in place, the service not started, the product listed
#     with its version, what it was given remembered in its key; then
#     started by hand, it answers ping and launches a program with a helper;
#  3. a higher version (built here with a changed executable and the demo
#     child as the allowed program) over it, asked for auto start, a start at
#     install and another account (the service stopped first, as the
#     package asks): the old process gone, one product and
#     one service, what the old service wrote in its record key kept, the
#     new file, the allowed program beside it and launched through start;
#     the program with a helper that the old service launched runs on, and
#     the new service, under the other account, adopts both because it may
#     open them (Wine runs every process as one user) and its stop ends
#     them; each package carries the service's
#     recovery actions, its unrestricted service SID and the record key's
#     security;
#  4. packages rebuilt at the higher version, each over the one before, one
#     product afterwards each time: with no property given, the account,
#     start type and folder of the install before are kept; given a named
#     account with its password, another folder and start type, those are
#     used, the package hides the password from the log and the password is
#     in none of the product's keys; without it again, such an install is
#     refused; given
#     the virtual account, the service runs as it;
#  5. the lower version over the higher one is refused with its message;
#  6. uninstall by the product code the product's key names: the service,
#     its event source, the files, the remembered choices and the product
#     gone.
# On a failure the tail of the installer's verbose log (/l*v) is printed.
set -uo pipefail
msi=$1 build_msi=$2 wxs=$3 service_exe=$4 demo_exe=$5 digest_file=$6 version=$7 product=$8 description=$9
manufacturer=${10}
source "$(dirname "$0")/../../wine_test_helpers/wine_service.sh"
wine_service_init
failures=0 passes=0 last_log= shown_log=

check() {  # check <description> <command...>
  local what=$1; shift
  if "$@"; then passes=$((passes + 1)); log "ok: $what"
  else
    failures=$((failures + 1)); log "FAIL: $what"
    if [ -n "$last_log" ] && [ "$shown_log" != "$last_log" ]; then
      echo "--- tail of $last_log"; tail -n 40 "$last_log" | tr -d '\r\0'; echo "---"; shown_log=$last_log
    fi
  fi
}
# msiexec <log name> <arguments...>: runs Windows Installer, its verbose log
# in $work/<log name>.log; the exit code is msiexec's.
msiexec() {
  local name=$1; shift
  last_log="$work/$name.log"
  wine msiexec "$@" /qn /l*v "C:\\packages\\$name.log" </dev/null >"$work/$name.out" 2>&1
  local code=$?
  cp "$packages/$name.log" "$last_log" 2>/dev/null
  return $code
}
reg_value() {  # reg_value <key> <name>: the data of one registry value
  wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | sed -n "s/^    $2    REG_[A-Z_]*    //p"
}
reg_key_there() { wine reg query "$1" >/dev/null 2>&1; }
reg_key_gone() { ! reg_key_there "$1"; }
http() { curl -s --max-time 20 "$@"; }
pinged() { [ "$(http "http://127.0.0.1:$port/ping")" = "$digest" ]; }
service_pid() { prefix_pids "$name.exe" | head -n1; }
# exit_code_was <Windows exit code> <exit status>: a Unix exit status keeps the
# low 8 bits of the code (1603, ERROR_INSTALL_FAILURE, arrives as 67).
exit_code_was() { [ "$2" = $(($1 & 255)) ]; }
process_gone() { [ -n "$1" ] && ! prefix_pids "$name.exe" | grep -qx "$1"; }
# Wine's installer writes no launch condition's message to its log, so the
# log shows which condition failed and the package the message it carries.
refused_by() {  # the last install ended in its launch conditions
  tr -d '\r\0' <"$last_log" | grep -q '^Action ended .*: LaunchConditions\. Return value 0\.$'
}
package_says() {  # package_says <condition> <message>: the package's launch condition
  msiinfo export "$msi" LaunchCondition | tr -d '\r' | grep -qxF "$1	$2"
}
# Windows Installer stops the service before it replaces or removes the
# executable, as the package's ServiceControl rows ask: stop at install and
# at uninstall (2 + 32), delete at uninstall (128), and wait for each.
package_stops_the_service() {  # package_stops_the_service <package.msi...>
  local package
  for package in "$@"; do
    [ "$(msiinfo export "$package" ServiceControl | tr -d '\r' |
      awk -F'\t' -v n="$name" '$2 == n && $3 == 162 && $5 == 1' | wc -l)" = 2 ] || return 1
  done
}
# Each package has the service control manager restart the service after a
# failure (in 5 s, then 30 s, then every 60 s; the count reset after a day)
# and count a stop with an exit code other than 0 as a failure, whichever of
# the two service components is installed; MsiConfigureServices, which reads
# those tables, runs after InstallServices and before StartServices.
package_recovers_the_service() {  # package_recovers_the_service <package.msi...>
  local package component
  for package in "$@"; do
    for component in ServiceManual ServiceAuto; do
      # Event is a bit field: 1 is the component's install.
      [ "$(msiinfo export "$package" MsiServiceConfigFailureActions | tr -d '\r' |
        awk -F'\t' -v n="$name" -v c="$component" '$2 == n && $3 % 2 == 1 && $4 == 86400 &&
          $7 == "1[~]1[~]1" && $8 == "5000[~]30000[~]60000" && $9 == c' | wc -l)" = 1 ] || return 1
      # ConfigType 4 is SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, set to true.
      [ "$(msiinfo export "$package" MsiServiceConfig | tr -d '\r' |
        awk -F'\t' -v n="$name" -v c="$component" '$2 == n && $3 % 2 == 1 && $4 == 4 && $5 == 1 &&
          $6 == c' | wc -l)" = 1 ] || return 1
    done
    msiinfo export "$package" InstallExecuteSequence | tr -d '\r' | awk -F'\t' '
      { sequence[$1] = $3 }
      END { exit !(sequence["InstallServices"] < sequence["MsiConfigureServices"] &&
                   sequence["MsiConfigureServices"] < sequence["StartServices"]) }' || return 1
  done
}
# The service's own SID, NT SERVICE\<name>, as the system derives it: S-1-5-80
# and the SHA-1 digest of the upper-cased name in UTF-16 as five
# little-endian numbers.
service_sid() {
  python3 -c 'import hashlib, struct, sys
digest = hashlib.sha1(sys.argv[1].upper().encode("utf-16-le")).digest()
print("S-1-5-80-" + "-".join(str(n) for n in struct.unpack("<5I", digest)))' "$name"
}
# Each package gives the service an unrestricted service SID (MsiServiceConfig
# ConfigType 5, argument 1) whichever service component is installed, and
# makes the record's key granting SYSTEM and Administrators full control, the
# service's SID its values (read and set), and nobody else.
package_secures_the_record() {  # package_secures_the_record <package.msi...>
  local package component sid
  sid=$(service_sid)
  for package in "$@"; do
    for component in ServiceManual ServiceAuto; do
      [ "$(msiinfo export "$package" MsiServiceConfig | tr -d '\r' |
        awk -F'\t' -v n="$name" -v c="$component" '$2 == n && $3 % 2 == 1 && $4 == 5 && $5 == 1 &&
          $6 == c' | wc -l)" = 1 ] || return 1
    done
    msiinfo export "$package" Registry | tr -d '\r' |
      grep -qxF "ProgramRecord	2	SOFTWARE\\Kestova\\KestovaNetHelperService\\Program	+		ProgramRecord" || return 1
    msiinfo export "$package" MsiLockPermissionsEx | tr -d '\r' | grep -qxF \
      "ProgramRecordSecurity	ProgramRecord	Registry	D:P(A;OICI;KA;;;SY)(A;OICI;KA;;;BA)(A;OICI;0x2001b;;;$sid)	" ||
      return 1
  done
}
reg_value_is() { [ "$(reg_value "$1" "$2")" = "$3" ]; }
# Wine's msiexec sends the stop control but does not wait for the stopped
# state, so it finds the executable still in use and leaves the old file. The
# tests stop the service first, as one would on Windows for a program whose
# files are in use.
stop_before_the_installer() {
  wine sc stop "$name" >>"$work/sc.log" 2>&1
  wait_for 30 service_gone
}
# The program the old service launches before the upgrade: a first process
# and the helper it starts, both told apart by their argument.
program_args='spawn:sleep:600001;sleep:600001'
program_pids() { prefix_pids 'sleep:600001' | sort; }
program_runs_as() { [ -n "$1" ] && [ "$(program_pids | tr '\n' ' ')" = "$1" ]; }
program_count_is() { [ "$(program_pids | wc -l)" = "$1" ]; }
program_gone() { program_count_is 0; }
start_program() {  # start_program <Windows path> <argument>: the reply's body
  local path=${1//\\/\\\\}
  http -X POST -H 'content-type: application/json' --data "{\"path\":\"$path\",\"arg\":\"$2\"}" \
    "http://127.0.0.1:$port/start"
}
published_by() {  # how many installed products name $1 as their publisher
  wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s 2>/dev/null | tr -d '\r' |
    grep -cxF "    Publisher    REG_SZ    $1"
}
log_sets() { tr -d '\r\0' <"$last_log" | grep -q "^Property(S): $1 = "; }
product_code() { msiinfo export "$1" Property | tr -d '\r' | sed -n 's/^ProductCode\t//p'; }
# The package finds the installed product of its own version or a lower one
# to upgrade (VersionMax inclusive, 512, and migrate features, 1), and one of
# a higher version only to refuse itself (only detect, 2).
package_upgrades_its_version() {  # package_upgrades_its_version <package.msi> <version>
  local rows
  rows=$(msiinfo export "$1" Upgrade | tr -d '\r' | tail -n +4 | cut -f2-5,7 | sort)
  [ "$rows" = "$(printf '\t%s\t\t513\tWIX_UPGRADE_DETECTED\n%s\t\t\t2\tWIX_DOWNGRADE_DETECTED' "$2" "$2")" ]
}
# What the installed product was given, as its key remembers it.
remembers() {  # remembers <start type> <account> <folder>
  reg_value_is "$product_key" StartType "$1" && reg_value_is "$product_key" ServiceAccount "$2" &&
    reg_value_is "$product_key" InstallDir "$3"
}
nothing_remembered() {
  local value
  for value in StartType ServiceAccount InstallDir ProductCode; do
    [ -z "$(reg_value "$product_key" "$value")" ] || return 1
  done
}
password_in_no_key() {  # password_in_no_key <package.msi>: $password in none of the product's keys
  ! wine reg query "$product_key" /s 2>/dev/null | grep -qF "$password" &&
    ! wine reg query "$uninstall_key\\$(product_code "$1")" /s 2>/dev/null | grep -qF "$password"
}
# The package asks Windows Installer to keep the password out of its log
# (Wine's installer writes it anyway, in the list of properties that ends its
# log, so the log itself cannot show this here), and writes it to no
# registry value.
package_hides_the_password() {  # package_hides_the_password <package.msi>
  msiinfo export "$1" Property | tr -d '\r' | grep -qxF "MsiHiddenProperties	SERVICE_PASSWORD" &&
    ! msiinfo export "$1" Registry | grep -qF SERVICE_PASSWORD
}
# The executable's fixed file version (VS_FIXEDFILEINFO, found by its
# signature) as a.b.c.d, and its FileVersion text.
file_version() {
  python3 -c 'import struct, sys
data = open(sys.argv[1], "rb").read()
at = data.index(struct.pack("<I", 0xFEEF04BD))
ms, ls = struct.unpack_from("<II", data, at + 8)
print(f"{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}")' "$1"
}
version_text() { strings -e l "$1" | grep -A1 -xF FileVersion | sed -n 2p; }
installed_is() {  # installed_is <package.msi>: the one product installed is that package's
  local code
  code=$(product_code "$1")
  [ "$(products_named "$product")" = 1 ] && reg_key_there "$uninstall_key\\$code" &&
    reg_value_is "$product_key" ProductCode "$code"
}
build_package() {  # build_package <package name> <version> <text appended to the executable>
  mkdir -p "$work/$1"
  { cat "$service_exe"; printf '%s' "$3"; } >"$work/$1/$name.exe"
  cmake -DWXS="$wxs" -DOUT="$packages/$1.msi" -DVERSION="$2" -DSERVICE_EXE="$work/$1/$name.exe" \
    -DPRODUCT_NAME="$product" -DDESCRIPTION="$description" -DMANUFACTURER="$manufacturer" \
    -DALLOWED_PROGRAM="$demo_exe" -P "$build_msi" >"$work/build_$1.log" 2>&1 || { cat "$work/build_$1.log"; exit 1; }
}
products_named() {  # how many installed products carry the display name $1
  wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s 2>/dev/null | tr -d '\r' |
    grep -cxF "    DisplayName    REG_SZ    $1"
}

service_key='HKLM\System\CurrentControlSet\Services\KestovaNetHelperService'
event_key='HKLM\System\CurrentControlSet\Services\EventLog\Application\KestovaNetHelperService'
record_key='HKLM\Software\Kestova\KestovaNetHelperService\Program'
product_key='HKLM\Software\Kestova\KestovaNetHelperService'
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
installed="$WINEPREFIX/drive_c/Program Files/Kestova"
win_installed='C:\Program Files\Kestova'
digest=$(tr -d '"\n' <"$digest_file")
wine_service_prefix "$service_exe" "$demo_exe"
packages="$WINEPREFIX/drive_c/packages"
mkdir -p "$packages"
cp "$msi" "$packages/service.msi"

# The higher version: the next build number, and an executable whose bytes
# differ (data appended after the image, which the loader ignores); then the
# same version rebuilt three times, each with bytes of its own, as a tree
# rebuilt with another allowed program or another change would be.
IFS=. read -r major minor build <<<"$version"
higher="$major.$minor.$((build + 1))"
demo_name=$(basename "$demo_exe")
build_package higher "$higher" 'higher version'
build_package rebuilt "$higher" 'rebuilt'
build_package rebuilt_named "$higher" 'rebuilt for a named account'
build_package rebuilt_virtual "$higher" 'rebuilt for the virtual account'

# --- 1: a start type that is neither manual nor auto ----------------------
msiexec bad_start_type /i 'C:\packages\service.msi' START_TYPE=sometimes
check "START_TYPE=sometimes is refused" exit_code_was 1603 $?
check "  by the launch condition" refused_by
check "  whose message names the values" \
  package_says 'START_TYPE~="manual" OR START_TYPE~="auto"' "START_TYPE must be manual or auto."
check "  and nothing installed" reg_key_gone "$service_key"
msiexec no_password /i 'C:\packages\service.msi' 'SERVICE_ACCOUNT=.\kestova'
check "a named account without its password is refused" exit_code_was 1603 $?
check "  by the launch condition" refused_by
check "  whose message names the password's property and the accounts that need none" \
  package_says 'REMOVE~="ALL" OR SERVICE_PASSWORD OR SERVICE_ACCOUNT~="LocalSystem" OR SERVICE_ACCOUNT~="NT AUTHORITY\LocalService" OR SERVICE_ACCOUNT~="NT AUTHORITY\NetworkService" OR SERVICE_ACCOUNT~="NT SERVICE\KestovaNetHelperService" OR SERVICE_ACCOUNT>>"$"' \
  'SERVICE_ACCOUNT [SERVICE_ACCOUNT] needs its password in SERVICE_PASSWORD, or give one of LocalSystem, NT AUTHORITY\LocalService, NT AUTHORITY\NetworkService, NT SERVICE\KestovaNetHelperService.'
check "  and nothing installed" reg_key_gone "$service_key"

# --- 2: install ----------------------------------------------------------
msiexec install /i 'C:\packages\service.msi'
check "install succeeds" exit_code_was 0 $?
check "the key of the service's program record made" reg_key_there "$record_key"
image=$(reg_value "$service_key" ImagePath)
check "image path ($image)" grep -Eqx '"?C:\\Program Files\\Kestova\\KestovaNetHelperService\.exe"?' <<<"$image"
check "start type manual" [ "$(reg_value "$service_key" Start)" = 0x3 ]
check "own process" [ "$(reg_value "$service_key" Type)" = 0x10 ]
check "runs as LocalSystem" [ "$(reg_value "$service_key" ObjectName)" = LocalSystem ]
display_name=$(reg_value "$service_key" DisplayName)
check "display name ($display_name)" [ "$display_name" = "$product" ]
service_description=$(reg_value "$service_key" Description)
check "description ($service_description)" [ "$service_description" = "$description" ]
check "the publisher is the manufacturer given" [ "$(published_by "$manufacturer")" = 1 ]
check "the product is listed under its product code" installed_is "$msi"
check "  with its version, which carries the build ($version)" \
  reg_value_is "$uninstall_key\\$(product_code "$msi")" DisplayVersion "$version"
check "what it was given is remembered" remembers manual LocalSystem "$win_installed\\"
check "event source message file" [ "$(reg_value "$event_key" EventMessageFile)" = "$win_installed\\$name.exe" ]
check "event source types" [ "$(reg_value "$event_key" TypesSupported)" = 0x7 ]
check "the executable installed" cmp -s "$service_exe" "$installed/$name.exe"
check "  its version resource carries the build ($(file_version "$service_exe"))" \
  [ "$(file_version "$service_exe")" = "$version.0" -a "$(version_text "$service_exe")" = "$version" ]
check "no allowed program in a build that names none" [ ! -e "$installed/$demo_name" ]
check "not started at install" port_free
wine sc start "$name" >>"$work/sc.log" 2>&1
check "started by hand, it answers ping" wait_for 30 pinged
old_pid=$(service_pid)
# Launched from outside the installed folder, which the upgrade replaces.
reply=$(start_program 'C:\kestova\demo_child.exe' "$program_args")
check "a program with a helper launched (reply '$reply')" [ -z "$reply" ]
check "  both of its processes run" wait_for 60 program_count_is 2
program=$(program_pids | tr '\n' ' ')

# --- 3: a higher version over it ------------------------------------------
check "each package stops the running service before it replaces it" \
  package_stops_the_service "$msi" "$packages/higher.msi"
check "each package restarts the service after a failure" \
  package_recovers_the_service "$msi" "$packages/higher.msi"
check "each package makes the record's key for the service's own SID" \
  package_secures_the_record "$msi" "$packages/higher.msi"
check "each package upgrades its own version and lower ones, and only detects higher ones" \
  package_upgrades_its_version "$msi" "$version"
check "  the higher one too" package_upgrades_its_version "$packages/higher.msi" "$higher"
# What the service writes in its key stands for the record of its program.
wine reg add "$record_key" /v Kept /t REG_SZ /d before-the-upgrade /f >>"$work/reg.log" 2>&1
# The old service runs as LocalSystem, and the new one as LocalService. On
# Windows the record then names the account S-1-5-18; the new service may
# not open the program and leaves it running, its record kept. Under Wine
# every process runs as one user, so the record is given the account
# LocalSystem would write, and the new service, which may open the program,
# adopts it: the recorded account decides nothing, what the account may
# open does.
wine reg add "$record_key" /v Account /t REG_BINARY /d 010100000000000512000000 /f >>"$work/reg.log" 2>&1
stop_before_the_installer
msiexec upgrade /i 'C:\packages\higher.msi' START_TYPE=auto START_SERVICE=1 'SERVICE_ACCOUNT=NT AUTHORITY\LocalService'
check "upgrade succeeds" exit_code_was 0 $?
check "the old service process is gone" process_gone "$old_pid"
check "one product installed, the higher version's" installed_is "$packages/higher.msi"
check "what the old service recorded in its key is kept" reg_value_is "$record_key" Kept before-the-upgrade
check "the new executable installed" cmp -s "$work/higher/$name.exe" "$installed/$name.exe"
check "the allowed program beside it" cmp -s "$demo_exe" "$installed/$demo_name"
check "start type auto" [ "$(reg_value "$service_key" Start)" = 0x2 ]
check "runs as the account given" [ "$(reg_value "$service_key" ObjectName)" = 'NT AUTHORITY\LocalService' ]
check "what it was given is remembered" remembers auto 'NT AUTHORITY\LocalService' "$win_installed\\"
check "started at install, it answers ping" wait_for 30 pinged
check "one service process" [ "$(prefix_pids "$name.exe" | wc -l)" = 1 ]
check "the old service's program and its helper run on, the same processes" program_runs_as "$program"
reply=$(http -X POST "http://127.0.0.1:$port/stop")
check "the new service's stop succeeds (reply '$reply')" [ -z "$reply" ]
check "  and ends the other account's program and its helper, which it may open" wait_for 20 program_gone
check "  its record forgotten" [ -z "$(reg_value "$record_key" ProcessId)" ]
reply=$(start_program "$win_installed\\$demo_name" lines:1)
check "the installed allowed program launches (reply '$reply')" [ -z "$reply" ]

# --- 4: the same version rebuilt -------------------------------------------
stop_before_the_installer
msiexec rebuilt /i 'C:\packages\rebuilt.msi'
check "a rebuilt package of the same version, given no property, installs over it" exit_code_was 0 $?
check "  one product installed, the rebuilt one's" installed_is "$packages/rebuilt.msi"
check "  the rebuilt executable installed" cmp -s "$work/rebuilt/$name.exe" "$installed/$name.exe"
check "  the account kept" [ "$(reg_value "$service_key" ObjectName)" = 'NT AUTHORITY\LocalService' ]
check "  the start type kept" [ "$(reg_value "$service_key" Start)" = 0x2 ]
check "  and remembered again" remembers auto 'NT AUTHORITY\LocalService' "$win_installed\\"

# A named account with its password, in another folder, started by hand.
password='Kestova-never-written-7d1c'
other_installed="$WINEPREFIX/drive_c/Program Files/Kestova Net Helper"
win_other_installed='C:\Program Files\Kestova Net Helper'
msiexec rebuilt_named /i 'C:\packages\rebuilt_named.msi' 'SERVICE_ACCOUNT=.\kestova' \
  "SERVICE_PASSWORD=$password" START_TYPE=manual "INSTALLDIR=$win_other_installed\\"
check "a named account with its password, another folder and start type given" exit_code_was 0 $?
check "  one product installed" installed_is "$packages/rebuilt_named.msi"
check "  runs as the account given" [ "$(reg_value "$service_key" ObjectName)" = '.\kestova' ]
check "  start type manual" [ "$(reg_value "$service_key" Start)" = 0x3 ]
image=$(reg_value "$service_key" ImagePath)
check "  installed in the folder given ($image)" \
  grep -Eqx '"?C:\\Program Files\\Kestova Net Helper\\KestovaNetHelperService\.exe"?' <<<"$image"
check "  the executable there" cmp -s "$work/rebuilt_named/$name.exe" "$other_installed/$name.exe"
check "  and gone from the folder before" [ ! -e "$installed/$name.exe" ]
check "  the event source follows it" \
  reg_value_is "$event_key" EventMessageFile "$win_other_installed\\$name.exe"
check "  what it was given is remembered" remembers manual '.\kestova' "$win_other_installed\\"
check "  the package keeps the password out of the log and the registry" \
  package_hides_the_password "$packages/rebuilt_named.msi"
check "  and the password is in none of the product's keys" password_in_no_key "$packages/rebuilt_named.msi"
msiexec rebuilt_no_password /i 'C:\packages\rebuilt_virtual.msi'
check "the next package without the named account's password is refused" exit_code_was 1603 $?
check "  by the launch condition" refused_by
check "  and the named account's install stays" installed_is "$packages/rebuilt_named.msi"
msiexec rebuilt_virtual /i 'C:\packages\rebuilt_virtual.msi' 'SERVICE_ACCOUNT=NT SERVICE\KestovaNetHelperService'
check "given the virtual account instead, it installs over it" exit_code_was 0 $?
check "  one product installed" installed_is "$packages/rebuilt_virtual.msi"
check "  runs as the virtual account" \
  [ "$(reg_value "$service_key" ObjectName)" = 'NT SERVICE\KestovaNetHelperService' ]
check "  the folder and the start type kept" remembers manual 'NT SERVICE\KestovaNetHelperService' "$win_other_installed\\"
check "  the executable in the folder kept" cmp -s "$work/rebuilt_virtual/$name.exe" "$other_installed/$name.exe"
installed=$other_installed
wine sc start "$name" >>"$work/sc.log" 2>&1
check "  started by hand, it answers ping" wait_for 30 pinged

# --- 5: the lower version over the higher one ------------------------------
msiexec downgrade /i 'C:\packages\service.msi'
check "the lower version is refused" exit_code_was 1603 $?
check "  having found the newer one" log_sets WIX_DOWNGRADE_DETECTED
check "  by the launch condition" refused_by
check "  whose message says why" package_says "NOT WIX_DOWNGRADE_DETECTED" \
  "A newer version of [ProductName] is already installed. Uninstall it first to install this version."
check "  and the higher version stays" cmp -s "$work/rebuilt_virtual/$name.exe" "$installed/$name.exe"

# --- 6: uninstall by product code --------------------------------------------
stop_before_the_installer
code=$(reg_value "$product_key" ProductCode)
msiexec uninstall /x "$code"
check "uninstall by the product code in the product's key ($code) succeeds" exit_code_was 0 $?
check "the service process ends" wait_for 30 service_gone
check "the port closes" wait_for 10 port_free
check "the service is removed" reg_key_gone "$service_key"
check "the event source is removed" reg_key_gone "$event_key"
check "the files are removed" [ ! -e "$installed/$name.exe" -a ! -e "$installed/$demo_name" ]
check "no product left" [ "$(products_named "$product")" = 0 ]
check "nothing remembered" nothing_remembered

echo "msi test: $passes passed, $failures failed"
[ "$failures" -eq 0 ]
