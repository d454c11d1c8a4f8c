# Where the DLLs a Windows program of this build needs come from: Qt's own
# (bin, and the plugins folder), the runtime DLLs of the compiler that built
# Qt (libstdc++, libgcc), those of its threads (winpthread, beside the
# Windows import libraries that tell a system DLL from a missing one).
function(telvix_windows_dll_dirs)
  get_target_property(qt_core_dll Qt6::Core IMPORTED_LOCATION_RELEASE)
  if(NOT qt_core_dll)
    get_target_property(qt_core_dll Qt6::Core IMPORTED_LOCATION)
  endif()
  get_filename_component(qt_bin ${qt_core_dll} DIRECTORY)
  get_filename_component(qt_prefix ${qt_bin} DIRECTORY)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++-6.dll
                  OUTPUT_VARIABLE gcc_dll OUTPUT_STRIP_TRAILING_WHITESPACE)
  get_filename_component(gcc_runtime ${gcc_dll} DIRECTORY)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libkernel32.a
                  OUTPUT_VARIABLE kernel32_lib OUTPUT_STRIP_TRAILING_WHITESPACE)
  get_filename_component(system_libs ${kernel32_lib} ABSOLUTE)
  get_filename_component(system_libs ${system_libs} DIRECTORY)
  get_filename_component(compiler_bin ${CMAKE_CXX_COMPILER} DIRECTORY)
  set(telvix_qt_bin ${qt_bin} PARENT_SCOPE)
  set(telvix_qt_plugins ${qt_prefix}/plugins PARENT_SCOPE)
  set(telvix_dll_dirs ${qt_bin} ${gcc_runtime} ${system_libs} ${compiler_bin} PARENT_SCOPE)
  set(telvix_system_libs ${system_libs} PARENT_SCOPE)
endfunction()

# telvix_windows_folder(PROGRAM...) gathers the programs into a folder that
# runs as it is on Windows (and under Wine): build/<preset>/Telvix with the
# Qt DLLs, the platform and style plugins, and the MinGW runtime DLLs that
# Qt's DLLs import (tools/win_folder.py). Rebuilt with the programs.
function(telvix_windows_folder)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  telvix_windows_dll_dirs()
  set(folder ${PROJECT_BINARY_DIR}/Telvix)
  set(programs)
  foreach(p IN LISTS ARGN)
    list(APPEND programs $<TARGET_FILE:${p}>)
  endforeach()
  set(search)
  foreach(d IN LISTS telvix_dll_dirs)
    list(APPEND search --search ${d})
  endforeach()
  add_custom_target(
    windows_folder ALL
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/win_folder.py --out ${folder} --objdump ${CMAKE_OBJDUMP}
            ${search} --system-libs ${telvix_system_libs} --plugins ${telvix_qt_plugins}
            --plugin platforms/qwindows.dll --plugin styles/qwindowsvistastyle.dll ${programs}
    DEPENDS ${ARGN} ${PROJECT_SOURCE_DIR}/tools/win_folder.py
    COMMENT "Gathering the Windows program folder ${folder}"
    VERBATIM)
endfunction()
