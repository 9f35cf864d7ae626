// Least forms until the netplay screens exist: nothing is drawn.
#include "runtime/netplay/netplay_services.h"

namespace NetplayUi {
void OnSessionStall() {}
void Draw() {}
}
