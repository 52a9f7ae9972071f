#pragma once
// A web client that connects to 127.0.0.1:`port`, asks for `path` and never
// reads a byte, with the smallest receive buffer so the server's writes fill
// it at once. The socket, or -1; the caller closes it.
#include <string>

int stuck_viewer(int port, const std::string& path);
