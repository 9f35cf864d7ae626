// Least form until the netplay screens exist: a stalled session draws nothing.
#include "runtime/netplay/netplay_services.h"

namespace NetplayUi {
void OnSessionStall() {}
}
