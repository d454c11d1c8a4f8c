# Shared build rules: warnings, sanitizers, platform backends, third-party
# headers, and the helpers that declare modules and test binaries.

if(WIN32)
  set(TELVIX_PLATFORM win)
  set(TELVIX_OTHER_PLATFORM linux)
else()
  set(TELVIX_PLATFORM linux)
  set(TELVIX_OTHER_PLATFORM win)
endif()

add_library(telvix_options INTERFACE)
target_compile_options(telvix_options INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                                                 -Wno-missing-field-initializers)
if(TELVIX_WERROR)
  target_compile_options(telvix_options INTERFACE -Werror)
endif()
if(TELVIX_SANITIZE)
  target_compile_options(telvix_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                                   -fno-sanitize-recover=undefined)
  target_link_options(telvix_options INTERFACE -fsanitize=address,undefined)
endif()
if(TELVIX_FUZZ)
  # Coverage for libFuzzer in every library; the fuzz programs add the driver.
  target_compile_options(telvix_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  target_link_options(telvix_options INTERFACE -fsanitize=address,undefined)
endif()
if(WIN32)
  # Unicode Win32 API, Windows 10 as the oldest target, and a self-contained
  # executable that needs no MinGW runtime DLLs beside it.
  target_compile_definitions(telvix_options INTERFACE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX
                                                     _WIN32_WINNT=0x0A00)
  # MinGW GCC 12 in C++23 mode emits an inline std::type_info::operator==
  # that libstdc++.a defines as well; the two are identical.
  target_link_options(telvix_options INTERFACE -static -static-libgcc -static-libstdc++
                                                -Wl,--allow-multiple-definition)
  # Third-party libraries are linked statically too, so test programs and
  # telvix.exe need no DLLs beside them. (Set here: the platform files reset
  # the suffixes after the toolchain file.)
  set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
  set(ZLIB_USE_STATIC_LIBS ON)
endif()

find_package(Threads REQUIRED)

# The tray application needs Qt 6 (Widgets; D-Bus on Linux, for desktop
# notifications). Without it, telvix is built from src/app with the console
# paths only; with it, from src/tray.
set(TELVIX_GUI OFF)
if(NOT TELVIX_FUZZ)
  if(WIN32)
    find_package(Qt6 6.2 QUIET COMPONENTS Widgets)
  else()
    find_package(Qt6 6.2 QUIET COMPONENTS Widgets DBus)
  endif()
  if(Qt6_FOUND)
    set(TELVIX_GUI ON)
  endif()
endif()
# On Linux the tray application is a module the program loads only for the
# tray path (src/tray), so every library it is linked from must be
# position-independent.
if(TELVIX_GUI AND NOT WIN32)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
endif()

# nlohmann/json is header-only. The cross build must not see the host's
# /usr/include, so it gets a folder holding only that library.
if(CMAKE_CROSSCOMPILING)
  set(TELVIX_JSON_INCLUDE ${CMAKE_BINARY_DIR}/third_party/include)
  file(MAKE_DIRECTORY ${TELVIX_JSON_INCLUDE})
  file(CREATE_LINK /usr/include/nlohmann ${TELVIX_JSON_INCLUDE}/nlohmann SYMBOLIC)
  add_library(telvix_json INTERFACE)
  target_include_directories(telvix_json SYSTEM INTERFACE ${TELVIX_JSON_INCLUDE})
else()
  find_package(nlohmann_json 3.10 REQUIRED)
  add_library(telvix_json INTERFACE)
  target_link_libraries(telvix_json INTERFACE nlohmann_json::nlohmann_json)
endif()

# Keeps the sources of this platform: foo_win.cpp only on Windows,
# foo_linux.cpp only on Linux.
function(telvix_platform_filter out)
  set(result)
  foreach(f IN LISTS ARGN)
    if(NOT f MATCHES "_${TELVIX_OTHER_PLATFORM}(_test)?\\.cpp$")
      list(APPEND result ${f})
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# telvix_module(NAME [DEPS libs...] [PRIVATE libs...]) builds src/NAME/*.cpp
# into the static library telvix_NAME. DEPS are the modules and libraries
# its public headers include, handed on to whoever links it; PRIVATE ones
# only its sources use. (A static library still names its private
# dependencies at the final link, but not to its users' compiles.)
#
# A module may keep its sources in subfolders (src/NAME/a/b.cpp). Two kinds
# of subfolder are not part of the library: `program` (the main() of an
# executable the module's CMakeLists.txt adds itself) and a folder with a
# CMakeLists.txt of its own.
function(telvix_module name)
  cmake_parse_arguments(M "" "" "DEPS;PRIVATE" ${ARGN})
  file(GLOB_RECURSE all_srcs CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(srcs)
  foreach(f IN LISTS all_srcs)
    get_filename_component(dir ${f} DIRECTORY)
    set(own TRUE)
    while(dir)
      if(dir MATCHES "(^|/)program$" OR EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
        set(own FALSE)
        break()
      endif()
      get_filename_component(dir ${dir} DIRECTORY)
    endwhile()
    if(own)
      list(APPEND srcs ${CMAKE_CURRENT_SOURCE_DIR}/${f})
    endif()
  endforeach()
  telvix_platform_filter(srcs ${srcs})
  if(NOT srcs)
    # A module that is being started has no sources yet.
    message(STATUS "module ${name}: no sources yet, skipped")
    return()
  endif()
  add_library(telvix_${name} STATIC ${srcs})
  target_include_directories(telvix_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(telvix_${name} PUBLIC telvix_options Threads::Threads ${M_DEPS})
  if(M_PRIVATE)
    target_link_libraries(telvix_${name} PRIVATE ${M_PRIVATE})
  endif()
endfunction()
