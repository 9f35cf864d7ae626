// Where guest memory lives on the host: see runtime/platform/guest_memory_base.h.
#pragma once

#include "runtime/platform/guest_memory_base.h"
