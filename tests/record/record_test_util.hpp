#pragma once
// Helpers shared by the recorder's tests.
#include <ctime>

#include "local_time.hpp"
