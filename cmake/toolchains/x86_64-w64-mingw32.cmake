# Cross-builds the addon for win32-x64 with MinGW-w64's GCC: the -posix compilers, whose thread
# model has std::thread (the -win32 one lacks it). The DLL links libstdc++, libgcc and
# winpthreads in statically, so that it imports only system DLLs and the host executable.
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/x86_64-w64-mingw32.cmake ...
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(GIF_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${GIF_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${GIF_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${GIF_MINGW_PREFIX}-windres)
set(CMAKE_AR ${GIF_MINGW_PREFIX}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${GIF_MINGW_PREFIX}-ranlib CACHE FILEPATH "")
# CMakeLists.txt makes the import library of the host's Node-API functions with it.
set(GIF_DLLTOOL ${GIF_MINGW_PREFIX}-dlltool CACHE FILEPATH "dlltool of the MinGW-w64 binutils")

set(CMAKE_FIND_ROOT_PATH /usr/${GIF_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs cmake builds while it configures cannot run here.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
