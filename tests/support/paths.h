// Where the tests and benchmarks find the tree, the build and its programs.
//
// Every object of the tests includes this header first (a compile option of
// the support library). The paths themselves are compiled into one object
// of the build (paths.cpp, generated there), not defined on every command
// line, so that no other object depends on where the tree or the build lies
// and a compiler cache serves any checkout of the same sources.
#pragma once

namespace zem_paths {
const char* source_dir();      // the tree: "/.../zem"
const char* binary_dir();      // the build: "/.../zem/build"
const char* setup_exe();       // the program: "/.../zem/build/zemsetup"
const char* echo_exe();        // the terminal test's program: ".../tests/terminal_echo"
const char* mapwrite_boot();   // the real-mode program on a boot floppy ("" without nasm)
const char* mapwrite_com();    // the same as a DOS .COM program ("" without nasm)
}  // namespace zem_paths

#define ZEM_SOURCE_DIR (::zem_paths::source_dir())
#define ZEM_BINARY_DIR (::zem_paths::binary_dir())
#define ZEM_SETUP_EXE (::zem_paths::setup_exe())
#define TERMINAL_ECHO_EXE (::zem_paths::echo_exe())
#define ZEM_MAPWRITE_BOOT (::zem_paths::mapwrite_boot())
#define ZEM_MAPWRITE_COM (::zem_paths::mapwrite_com())
