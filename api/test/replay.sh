#!/usr/bin/env bash
# replay.sh <service.exe> <demo_child.exe> <digest file> <document>
# Replays every example of the API reference against the service under Wine's
# service control manager, once over HTTP/1.1 and once over h2c, each time
# against a freshly started service (the log starts empty).
set -uo pipefail
service_exe=$1 demo_exe=$2 digest_file=$3 document=$4
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../wine_test_helpers/wine_service.sh"
wine_service_init

digest=$(tr -d '"\n' <"$digest_file")
if [ "$digest" != "$(sha256sum "$demo_exe" | cut -d' ' -f1)" ]; then
  # The examples launch the demo child.
  echo "the build allows another program than the demo child: skipped"
  exit 77
fi
wine_service_prefix "$service_exe" "$demo_exe"

sc create "$name" binPath= 'C:\kestova\KestovaNetHelperService.exe' type= own start= demand
status=0
for protocol in http/1.1 h2c; do
  sc start "$name"
  if ! wait_for 30 port_open; then
    log "FAIL: the service does not listen"; status=1; break
  fi
  python3 "$here/replay.py" --document "$document" --protocol "$protocol" \
    --allowed-digest "$digest" --drive-c "$WINEPREFIX/drive_c" || status=1
  sc stop "$name"
  wait_for 30 service_gone && wait_for 10 port_free || { log "FAIL: the service does not stop"; status=1; break; }
done
exit $status
