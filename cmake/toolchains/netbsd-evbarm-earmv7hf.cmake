# The appliance itself: NetBSD evbarm, earmv7hf (ARMv7, EABI, hard float),
# with the tools and the sysroot of a NetBSD build.sh build:
#   ./build.sh -U -m evbarm -a earmv7hf -T TOOLDIR -D DESTDIR tools distribution
# Configure with -DNETBSD_TOOLDIR=TOOLDIR -DNETBSD_SYSROOT=DESTDIR (or set them
# in the environment) and -DFT_APPLIANCE_ONLY=ON.
set(CMAKE_SYSTEM_NAME NetBSD)
set(CMAKE_SYSTEM_PROCESSOR armv7)

# try_compile runs read this file again in a fresh project: hand the paths on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES NETBSD_TOOLDIR NETBSD_SYSROOT)
set(netbsd_tooldir_meaning "build.sh's tool directory (-T)")
set(netbsd_sysroot_meaning "build.sh's destination directory (-D)")
foreach(netbsd_path NETBSD_TOOLDIR NETBSD_SYSROOT)
  if(NOT ${netbsd_path} AND DEFINED ENV{${netbsd_path}})
    set(${netbsd_path} "$ENV{${netbsd_path}}")
  endif()
  if(NOT ${netbsd_path})
    string(TOLOWER ${netbsd_path} meaning)
    message(FATAL_ERROR "netbsd-evbarm-earmv7hf: set ${netbsd_path} to "
                        "${${meaning}_meaning}")
  endif()
endforeach()

set(netbsd_prefix ${NETBSD_TOOLDIR}/bin/armv7--netbsdelf-eabihf-)
set(CMAKE_C_COMPILER ${netbsd_prefix}gcc)
set(CMAKE_CXX_COMPILER ${netbsd_prefix}c++)
set(CMAKE_AR ${netbsd_prefix}ar CACHE FILEPATH "archiver")
set(CMAKE_RANLIB ${netbsd_prefix}ranlib CACHE FILEPATH "ranlib")
set(CMAKE_STRIP ${netbsd_prefix}strip CACHE FILEPATH "strip")

set(CMAKE_SYSROOT ${NETBSD_SYSROOT})
set(CMAKE_FIND_ROOT_PATH ${NETBSD_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
