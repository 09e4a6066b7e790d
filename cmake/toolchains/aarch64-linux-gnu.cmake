# Cross-builds for linux-arm64 (glibc) with Debian's g++-aarch64-linux-gnu:
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake ...
# Programs built here (the C++ tests) run through qemu-user-static with the target's libraries
# from /usr/aarch64-linux-gnu; GIF_QEMU_AARCH64 names another emulator command.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(GIF_CROSS_PREFIX aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${GIF_CROSS_PREFIX}-gcc)
set(CMAKE_CXX_COMPILER ${GIF_CROSS_PREFIX}-g++)
set(CMAKE_AR ${GIF_CROSS_PREFIX}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${GIF_CROSS_PREFIX}-ranlib CACHE FILEPATH "")
set(CMAKE_STRIP ${GIF_CROSS_PREFIX}-strip CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${GIF_CROSS_PREFIX} /usr/lib/${GIF_CROSS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(DEFINED ENV{GIF_QEMU_AARCH64})
  separate_arguments(CMAKE_CROSSCOMPILING_EMULATOR UNIX_COMMAND "$ENV{GIF_QEMU_AARCH64}")
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static -L /usr/${GIF_CROSS_PREFIX})
endif()
