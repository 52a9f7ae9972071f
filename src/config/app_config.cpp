#include "config/app_config.hpp"
AppConfig g_config;
