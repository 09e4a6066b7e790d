# Sanitizer and fuzzing flags, applied to every target defined after this file is included.
#
# clang before 19 reports __cpp_concepts as 201907 although 16 and later implement what
# libstdc++'s <expected> needs (conditionally trivial special members); without the newer value
# the header declares nothing. clang 14 and 15 cannot compile <expected> at all.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
    message(FATAL_ERROR "clang ${CMAKE_CXX_COMPILER_VERSION} cannot compile std::expected; use clang 16 or later")
  elseif(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
    add_compile_options(-D__cpp_concepts=202002L -Wno-macro-redefined)
  endif()
endif()

if(GIF_SANITIZE)
  add_compile_options(-fsanitize=${GIF_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer -g)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_compile_options(-fsanitize-ignorelist=${PROJECT_SOURCE_DIR}/fuzz/std_ignore.txt)
  endif()
  # Executables get the runtime linked in; the addon leaves its symbols to the runtime that an
  # uninstrumented node preloads (LD_PRELOAD).
  add_link_options(-fsanitize=${GIF_SANITIZE})
endif()

if(GIF_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "GIF_BUILD_FUZZ needs clang (libFuzzer)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link
                      -fsanitize-coverage-ignorelist=${PROJECT_SOURCE_DIR}/fuzz/std_ignore.txt)
endif()
