#pragma once
struct AppConfig {};
extern AppConfig g_config;
