# Cross-compiling for the arm64 board with Debian's cross toolchain
# (g++-aarch64-linux-gnu) against an arm64 Debian tree in TALLYGATE_SYSROOT,
# as tools/cross_build_arm64.sh prepares it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

if(NOT TALLYGATE_SYSROOT)
  set(TALLYGATE_SYSROOT "$ENV{TALLYGATE_SYSROOT}")
endif()
if(NOT TALLYGATE_SYSROOT OR NOT EXISTS "${TALLYGATE_SYSROOT}/usr/lib/aarch64-linux-gnu")
  message(FATAL_ERROR "TALLYGATE_SYSROOT must name an arm64 Debian tree")
endif()
# Passed on to the compiler checks cmake runs in scratch projects.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TALLYGATE_SYSROOT)

set(CMAKE_SYSROOT "${TALLYGATE_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH "${TALLYGATE_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# pkg-config reads the tree's own .pc files and prefixes their paths with it.
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${TALLYGATE_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR}
    "${TALLYGATE_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${TALLYGATE_SYSROOT}/usr/share/pkgconfig")
# The libraries' own dependencies are found in the tree, not on the host.
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "-Wl,-rpath-link,${TALLYGATE_SYSROOT}/usr/lib/aarch64-linux-gnu -Wl,-rpath-link,${TALLYGATE_SYSROOT}/lib/aarch64-linux-gnu")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${CMAKE_EXE_LINKER_FLAGS_INIT}")
