# The whole program built on Windows (MSVC, or the MinGW kit of Qt's
# installer): the libraries pkg-config finds on Linux, as the same target
# names (PkgConfig::sodium, PkgConfig::isal), so the rest of the tree does
# not tell the platforms apart. They come from vcpkg's packages
# (CMakePresets.json, packaging/windows/vcpkg.json) or from any prefix in
# CMAKE_PREFIX_PATH. README.md, "Building for Windows", has the steps.

# libsodium: vcpkg's package, else headers and library found on the prefixes.
find_package(unofficial-sodium CONFIG QUIET)
if(TARGET unofficial-sodium::sodium)
  add_library(PkgConfig::sodium INTERFACE IMPORTED)
  target_link_libraries(PkgConfig::sodium INTERFACE unofficial-sodium::sodium)
else()
  find_path(TW_SODIUM_INCLUDE_DIR sodium.h)
  find_library(TW_SODIUM_LIBRARY NAMES sodium libsodium)
  if(NOT TW_SODIUM_INCLUDE_DIR OR NOT TW_SODIUM_LIBRARY)
    message(FATAL_ERROR "libsodium not found: use the vcpkg toolchain (see README.md, Building for Windows) "
                        "or add its folder to CMAKE_PREFIX_PATH")
  endif()
  add_library(PkgConfig::sodium UNKNOWN IMPORTED)
  set_target_properties(PkgConfig::sodium PROPERTIES IMPORTED_LOCATION "${TW_SODIUM_LIBRARY}"
                                                     INTERFACE_INCLUDE_DIRECTORIES "${TW_SODIUM_INCLUDE_DIR}")
  # A static libsodium (libsodium.lib of a static build) wants SODIUM_STATIC.
  option(TW_SODIUM_STATIC "The libsodium found is a static library" OFF)
  if(TW_SODIUM_STATIC)
    set_property(TARGET PkgConfig::sodium PROPERTY INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC)
  endif()
endif()

# ISA-L (the loss protection's erasure code). The sources include
# <isa-l/erasure_code.h>, as Debian installs it; packages that put the
# headers elsewhere (vcpkg: include/isal) get a forwarding header.
find_package(unofficial-isal CONFIG QUIET)
if(TARGET unofficial::isal::isal)
  set(TW_ISAL_LINK unofficial::isal::isal)
  get_target_property(TW_ISAL_HINTS unofficial::isal::isal INTERFACE_INCLUDE_DIRECTORIES)
else()
  find_library(TW_ISAL_LIBRARY NAMES isal isa-l isa-l_static)
  if(NOT TW_ISAL_LIBRARY)
    message(FATAL_ERROR "ISA-L not found: use the vcpkg toolchain (port isal) or add its folder to CMAKE_PREFIX_PATH")
  endif()
  set(TW_ISAL_LINK "${TW_ISAL_LIBRARY}")
  set(TW_ISAL_HINTS)
endif()
find_path(TW_ISAL_HEADER_DIR erasure_code.h HINTS ${TW_ISAL_HINTS} PATH_SUFFIXES isa-l isal)
if(NOT TW_ISAL_HEADER_DIR)
  message(FATAL_ERROR "ISA-L's erasure_code.h not found")
endif()
get_filename_component(TW_ISAL_HEADER_FOLDER "${TW_ISAL_HEADER_DIR}" NAME)
if(TW_ISAL_HEADER_FOLDER STREQUAL "isa-l")
  get_filename_component(TW_ISAL_INCLUDE_DIR "${TW_ISAL_HEADER_DIR}" DIRECTORY)
else()
  set(TW_ISAL_INCLUDE_DIR "${PROJECT_BINARY_DIR}/tw-isal")
  file(WRITE "${TW_ISAL_INCLUDE_DIR}/isa-l/erasure_code.h.in"
       "#pragma once\n#include \"${TW_ISAL_HEADER_DIR}/erasure_code.h\"\n")
  configure_file("${TW_ISAL_INCLUDE_DIR}/isa-l/erasure_code.h.in" "${TW_ISAL_INCLUDE_DIR}/isa-l/erasure_code.h"
                 COPYONLY)
endif()
add_library(PkgConfig::isal INTERFACE IMPORTED)
target_link_libraries(PkgConfig::isal INTERFACE ${TW_ISAL_LINK})
target_include_directories(PkgConfig::isal INTERFACE "${TW_ISAL_INCLUDE_DIR}")
