# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (posix threads, so std::thread and std::mutex work).
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DTONALIT_WINDOWS_PREFIXES="QT;MODBUS;GTEST" ...
# TONALIT_WINDOWS_PREFIXES lists the prefixes of the libraries built for Windows (scripts/build-windows caches
# them); packages, libraries and headers are looked for there and in MinGW's own root only, never on the host.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TONALIT_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TONALIT_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TONALIT_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TONALIT_MINGW_TRIPLE}-windres)

# try_compile() reads this file again in a project of its own: pass the prefixes on to it.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TONALIT_WINDOWS_PREFIXES)

set(CMAKE_FIND_ROOT_PATH /usr/${TONALIT_MINGW_TRIPLE} ${TONALIT_WINDOWS_PREFIXES})
# Programs (moc, the compilers' helpers) are the host's; everything linked into the result is Windows'.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config sees only the Windows prefixes' .pc files (libmodbus), whose paths are absolute.
set(pkg_config_dirs)
foreach(prefix IN LISTS TONALIT_WINDOWS_PREFIXES)
    list(APPEND pkg_config_dirs ${prefix}/lib/pkgconfig)
endforeach()
string(REPLACE ";" ":" pkg_config_dirs "${pkg_config_dirs}")
set(ENV{PKG_CONFIG_LIBDIR} "${pkg_config_dirs}")
set(ENV{PKG_CONFIG_PATH} "")

# A Qt built for Windows runs its tools (moc, uic, rcc) from the host's Qt of the same version, Debian's.
if(NOT DEFINED QT_HOST_PATH)
    set(QT_HOST_PATH /usr CACHE PATH "The host's Qt, whose tools a Qt built for Windows runs")
endif()
if(NOT DEFINED QT_HOST_PATH_CMAKE_DIR)
    set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake CACHE PATH "CMake packages of the host's Qt")
endif()
