// Services of the host layer (platform/) that the core of the VM calls, each a free function
// with word arguments and answers. A thin include of its parts: a file that needs one of them
// includes that part alone.
#pragma once

#include <cstdio>
#include "vmtypes.h"
#include "errors.h"
#include "hostapplication.h"
#include "hostmemory.h"
#include "hostclocks.h"
