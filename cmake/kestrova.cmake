# Build helpers shared by every component.
#
# A component is one folder: every .cpp/.c/.S in it is compiled into the static library kx_<name>
# (files ending _linux.* only on Linux, _windows.* only on Windows), every *_test.cpp becomes a
# test program of its own, and *_fuzz.cpp files are left to the fuzzing build.

set(KX_WINDOWS ${WIN32})

# Windows programs link statically and every test program links all it uses: with full debug
# information each is some 200 MB, and the Windows and sanitizer builds several GiB each. Line
# tables (all a backtrace or a sanitizer report needs) keep them small; a later -g1 wins.
if(KX_WINDOWS OR KX_SANITIZE)
  add_compile_options(-g1)
endif()

add_library(kx_flags INTERFACE)
target_compile_options(kx_flags INTERFACE -Wall -Wextra)
if(KX_WERROR)
  target_compile_options(kx_flags INTERFACE -Werror)
endif()
if(KX_SANITIZE)
  target_compile_options(kx_flags INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(kx_flags INTERFACE -fsanitize=address,undefined)
endif()
if(KX_TSAN)
  # Boost.Asio's fences (the SNTP client's UDP socket) are outside what ThreadSanitizer models;
  # the jobs under test never share one across threads, so the warning is no fault here.
  target_compile_options(kx_flags INTERFACE -fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  target_link_options(kx_flags INTERFACE -fsanitize=thread)
endif()
if(KX_THREAD_SAFETY)
  # The GUARDED_BY/REQUIRES rules of internal/base/thread_annotations.h; only clang reads them.
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "KX_THREAD_SAFETY needs clang (CMAKE_CXX_COMPILER=clang++-14)")
  endif()
  target_compile_options(kx_flags INTERFACE -Wthread-safety -Werror=thread-safety)
endif()
if(KX_WINDOWS)
  target_compile_definitions(kx_flags INTERFACE _WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN)
  target_link_options(kx_flags INTERFACE -static -static-libgcc -static-libstdc++)
endif()
target_include_directories(kx_flags INTERFACE ${PROJECT_SOURCE_DIR})

# Header-only libraries. The Windows build sees only their own folders, never all of
# /usr/include (which would pull in glibc's headers).
add_library(kx_headers INTERFACE)
if(KX_WINDOWS)
  set(_kx_inc ${CMAKE_BINARY_DIR}/host-headers)
  file(MAKE_DIRECTORY ${_kx_inc})
  foreach(dir nlohmann boost stb)
    if(EXISTS /usr/include/${dir} AND NOT EXISTS ${_kx_inc}/${dir})
      file(CREATE_LINK /usr/include/${dir} ${_kx_inc}/${dir} SYMBOLIC)
    endif()
  endforeach()
  target_include_directories(kx_headers SYSTEM INTERFACE ${_kx_inc} ${_kx_inc}/stb)
else()
  target_include_directories(kx_headers SYSTEM INTERFACE /usr/include/stb)
endif()

# libgcrypt (hashes, random, public-key verification) and zlib.
add_library(kx_gcrypt INTERFACE)
add_library(kx_zlib INTERFACE)
if(KX_WINDOWS)
  set(_mingw_lib /usr/x86_64-w64-mingw32/lib)
  target_link_libraries(kx_gcrypt INTERFACE ${_mingw_lib}/libgcrypt.a ${_mingw_lib}/libgpg-error.a ws2_32 advapi32)
  target_link_libraries(kx_zlib INTERFACE ${_mingw_lib}/libz.a)
else()
  find_library(GCRYPT_LIB gcrypt REQUIRED)
  find_library(GPGERROR_LIB gpg-error REQUIRED)
  target_link_libraries(kx_gcrypt INTERFACE ${GCRYPT_LIB} ${GPGERROR_LIB})
  find_package(ZLIB REQUIRED)
  target_link_libraries(kx_zlib INTERFACE ZLIB::ZLIB)
endif()

# GoogleTest: the system build on Linux, compiled from Debian's sources for Windows.
if(KX_WINDOWS)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  add_library(kx_gtest INTERFACE)
  target_link_libraries(kx_gtest INTERFACE gtest gmock gtest_main)
else()
  find_package(GTest REQUIRED)
  include(GoogleTest)
  add_library(kx_gtest INTERFACE)
  target_link_libraries(kx_gtest INTERFACE GTest::gtest GTest::gmock GTest::gtest_main)
endif()

# Environment every test sees: where the sources and the build are, for fixtures and scripts.
set(KX_TEST_ENV "KX_SOURCE_DIR=${PROJECT_SOURCE_DIR};KX_BUILD_DIR=${CMAKE_BINARY_DIR}")

function(_kx_platform_filter out)
  set(kept)
  foreach(f ${ARGN})
    get_filename_component(stem ${f} NAME_WE)
    if(stem MATCHES "_linux$" AND KX_WINDOWS)
      continue()
    endif()
    if(stem MATCHES "_windows$" AND NOT KX_WINDOWS)
      continue()
    endif()
    list(APPEND kept ${f})
  endforeach()
  set(${out} ${kept} PARENT_SCOPE)
endfunction()

# kx_add_test(<target> <source> LIBS ...): one test program, registered with ctest.
function(kx_add_test target source)
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  add_executable(${target} ${source} ${PROJECT_SOURCE_DIR}/tests/support/scratch_cleanup.cpp)
  target_link_libraries(${target} PRIVATE ${T_LIBS} kx_testsupport kx_gtest kx_flags)
  if(KX_WINDOWS)
    add_test(NAME ${target} COMMAND ${target} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(${target} PROPERTIES ENVIRONMENT "${KX_TEST_ENV}" TIMEOUT 1800)
  else()
    gtest_discover_tests(${target}
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "${KX_TEST_ENV}" TIMEOUT 1800)
  endif()
endfunction()

# kx_component(<name> [DEPS targets...] [TEST_LIBS targets...])
function(kx_component name)
  cmake_parse_arguments(C "" "" "DEPS;TEST_LIBS" ${ARGN})
  file(GLOB all CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c ${CMAKE_CURRENT_SOURCE_DIR}/*.S)
  set(sources)
  set(tests)
  foreach(f ${all})
    if(f MATCHES "_test\\.cpp$")
      list(APPEND tests ${f})
    elseif(NOT f MATCHES "_fuzz\\.cpp$")
      list(APPEND sources ${f})
    endif()
  endforeach()
  _kx_platform_filter(sources ${sources})
  _kx_platform_filter(tests ${tests})
  if(sources)
    add_library(kx_${name} STATIC ${sources})
    target_link_libraries(kx_${name} PUBLIC ${C_DEPS} kx_flags)
  else()
    add_library(kx_${name} INTERFACE)
    target_link_libraries(kx_${name} INTERFACE ${C_DEPS} kx_flags)
  endif()
  foreach(t ${tests})
    get_filename_component(stem ${t} NAME_WE)
    kx_add_test(${name}_${stem} ${t} LIBS kx_${name} ${C_TEST_LIBS})
  endforeach()
endfunction()

# The npm packages that scripts/setup installs outside the source tree, in a folder named after
# the lock file's hash (KX_NPM_CACHE overrides the root).
if(DEFINED ENV{KX_NPM_CACHE})
  set(_kx_npm_root $ENV{KX_NPM_CACHE})
else()
  set(_kx_npm_root /var/cache/kestrova)
endif()
file(SHA256 ${PROJECT_SOURCE_DIR}/scripts/npm/package-lock.json _kx_npm_hash)
string(SUBSTRING ${_kx_npm_hash} 0 12 _kx_npm_hash)
set(KX_NPM_DIR ${_kx_npm_root}/npm-${_kx_npm_hash}/node_modules)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/scripts/npm/package-lock.json)

# kx_embed_tree(<target> <symbol> <root> <relative file names...>): builds the files into the
# target as a sorted table `const EmbeddedFile <symbol>[]` with `<symbol>_count` (see
# internal/desktop/server/embed.h), through one assembler file of .incbin lines. The target is
# rebuilt whenever one of the files changes.
function(kx_embed_tree target symbol root)
  set(names ${ARGN})
  list(SORT names)
  set(asm "/* Generated by kx_embed_tree; do not edit. */\n#ifdef _WIN32\n#define KX_RODATA .section .rdata,\"dr\"\n#define KX_TABLE .section .rdata,\"dr\"\n#else\n#define KX_RODATA .section .rodata\n#define KX_TABLE .section .data.rel.ro,\"aw\"\n#endif\n")
  set(table "")
  set(deps "")
  set(i 0)
  foreach(name ${names})
    set(abs ${root}/${name})
    list(APPEND deps ${abs})
    string(APPEND asm "KX_RODATA\n.balign 16\n${symbol}_d${i}:\n.incbin \"${abs}\"\n${symbol}_e${i}:\n.byte 0\n${symbol}_n${i}:\n.asciz \"${name}\"\n")
    string(APPEND table ".quad ${symbol}_n${i}, ${symbol}_d${i}, ${symbol}_e${i} - ${symbol}_d${i}\n")
    math(EXPR i "${i} + 1")
  endforeach()
  string(APPEND asm "KX_TABLE\n.balign 8\n.globl ${symbol}\n${symbol}:\n${table}.quad 0, 0, 0\n.balign 8\n.globl ${symbol}_count\n${symbol}_count:\n.quad ${i}\n")
  if(NOT KX_WINDOWS)
    string(APPEND asm ".section .note.GNU-stack,\"\",@progbits\n")
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${symbol}.S)
  file(CONFIGURE OUTPUT ${out} CONTENT "${asm}" @ONLY)
  set_source_files_properties(${out} PROPERTIES OBJECT_DEPENDS "${deps}")
  target_sources(${target} PRIVATE ${out})
endfunction()
