#include "service/windows/service_host.h"

// The executable exists to be started by the service control manager; all
// its work happens in the service main function.
int main() { return service::windows::run_service_dispatcher(); }
