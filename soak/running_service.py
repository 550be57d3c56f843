"""The service that run_service.sh started, as the checks beside this file
see it: what ping must say, the demo child's Windows path, and the two Linux
processes whose open descriptors stand in for the handle count that Wine
does not report (the service's own Wine process and the wine server)."""

import os

import client as c
import wine_session

DIGEST = os.environ["KESTOVA_DIGEST"].encode()
DEMO = os.environ["KESTOVA_DEMO"]
SERVICE_PID = int(os.environ["KESTOVA_SERVICE_PID"])
WINESERVER_PID = int(os.environ["KESTOVA_WINESERVER_PID"])
# The folder of the run's logs, kept when it fails.
LOGS = os.environ.get("KESTOVA_LOGS")


def session():
    """The service's Wine session, sampled from now on; what appears and goes
    is written to processes.log among the run's logs."""
    log = open(os.path.join(LOGS, "processes.log"), "a", encoding="utf-8") if LOGS else None
    return wine_session.Session(os.environ["WINEPREFIX"], SERVICE_PID, WINESERVER_PID, log)


def descriptor_counts():
    """Open descriptors now: [the service's, the wine server's]."""
    return [c.fd_count(SERVICE_PID), c.fd_count(WINESERVER_PID)]


def descriptors_back(label, baseline, peak=None):
    """Waits for both descriptor counts to come back to `baseline` and prints
    them under `label`, with their peak when one is given. Returns the counts
    then, and the failure text if they did not come back."""
    after, leak = c.descriptors_back([SERVICE_PID, WINESERVER_PID], baseline)

    def course(i):
        return f"{baseline[i]} -> " + (f"peak {peak[i]} -> " if peak else "") + f"{after[i]}"

    print(f"{label}: service {course(0)}; wine server {course(1)}", flush=True)
    return after, leak
