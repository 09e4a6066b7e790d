# WebAssembly (wasm32-wasi) with Debian's clang 16, wasi-libc and libc++-16-dev-wasm32: the build
# that every platform without a native binary loads through emnapi (lib/wasm.js). WASI's libc++
# has no exceptions and no threads, so the core is built without either. The Node-API functions
# come from emnapi's libemnapi-basic.a (the emnapi npm package, a development dependency) and
# from its JavaScript runtime at instantiation.
# Usage: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/wasm32-wasi.cmake ...
# CMake 3.25 knows no WASI platform: a generic one, with GIF_WASM telling CMakeLists.txt.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_VERSION 1)
set(CMAKE_SYSTEM_PROCESSOR wasm32)

set(GIF_WASI_CLANG_SUFFIX "-16" CACHE STRING "suffix of the clang and lld commands")
set(CMAKE_CXX_COMPILER "clang++${GIF_WASI_CLANG_SUFFIX}")
set(CMAKE_CXX_COMPILER_TARGET wasm32-wasi)
set(CMAKE_LINKER "wasm-ld${GIF_WASI_CLANG_SUFFIX}")
# Debian puts WASI's libc under /usr (include/wasm32-wasi, lib/wasm32-wasi) and libc++ under
# llvm-16; a wasi-sdk sets GIF_WASI_SYSROOT to its share/wasi-sysroot instead.
set(GIF_WASI_SYSROOT "/usr" CACHE PATH "sysroot with WASI's libc")
set(CMAKE_SYSROOT "${GIF_WASI_SYSROOT}")
set(GIF_WASI_LIBCXX "/usr/lib/llvm-16/include/wasm32-wasi/c++/v1" CACHE PATH "libc++ headers for wasm32-wasi")
# SIMD and bulk memory: every engine Node 20 and later runs has both.
set(CMAKE_CXX_FLAGS_INIT "-nostdinc++ -isystem ${GIF_WASI_LIBCXX} -fno-exceptions -msimd128 -mbulk-memory")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=lld -Wno-unused-command-line-argument")
# Both C++23 and the compile check in test/drivers/wasm-compile.sh: clang 16 knows it as c++2b.
set(CMAKE_CXX_STANDARD 23)

set(CMAKE_FIND_ROOT_PATH "${GIF_WASI_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(GIF_EXCEPTIONS OFF CACHE BOOL "WASI's libc++abi has no exceptions" FORCE)
set(GIF_THREADS OFF CACHE BOOL "no wasi-threads sysroot: every task on the calling thread" FORCE)
set(GIF_WASM ON CACHE BOOL "the WebAssembly build" FORCE)
