#pragma once
// Stands in for the vendor SDK's header in the board build's compile check:
// the same declarations the CPU back end serves.
#include "detect/rknn_api_slice.h"
