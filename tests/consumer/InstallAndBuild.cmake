# Installs a finished build into a fresh prefix, checks what landed there, then configures, builds
# and runs the consumer project against that prefix alone.
#
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DCONSUMER_DIR=... -DGENERATOR=... -DCXX_COMPILER=...
#         -DQT_MAJOR=5|6 -DQT_DIR=... -DPACKAGE=... [-DINCLUDE_SUBDIR=...] -DSANITIZE=ON|OFF
#         -P InstallAndBuild.cmake
cmake_minimum_required(VERSION 3.16)

foreach(var BUILD_DIR WORK_DIR CONSUMER_DIR GENERATOR CXX_COMPILER QT_MAJOR QT_DIR PACKAGE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

function(run_step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${what} failed (${result}):\n${out}\n${err}")
  endif()
  set(step_output "${out}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK_DIR}/prefix)
set(include_dir ${prefix}/include)
if(INCLUDE_SUBDIR)
  set(include_dir ${include_dir}/${INCLUDE_SUBDIR})
endif()
set(consumer_build ${WORK_DIR}/build)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

run_step("Installing the build" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# The public headers keep their repository paths; the internal ones stay out.
foreach(header
    DownloadManager/DownloadManager.h DownloadManager/Export.h DownloadManager/GetUrlRemoteMetadata.h
    DownloadManager/CreateDefaultDownloader.h DownloadManager/IDownloader.h
    DownloadManager/IDownloadObserver.h DownloadManager/Scheduler.h DownloadManager/SafeFileName.h
    host/AbstractFileCache.h host/ICustomizationManager.h host/IInternetConnectionChecker.h host/ioPath.h
    host/TemporaryDir.h host/Export.h)
  if(NOT EXISTS ${include_dir}/${header})
    message(FATAL_ERROR "Public header ${header} was not installed")
  endif()
endforeach()
file(GLOB_RECURSE installed_headers RELATIVE ${prefix}/include ${prefix}/include/*)
foreach(header ${installed_headers})
  if(header MATCHES "DownloaderQt|FileWriterQt")
    message(FATAL_ERROR "Internal header ${header} was installed")
  endif()
endforeach()

# The host headers stand on their own: a host that brings its own services replaces them whole.
file(GLOB host_headers ${include_dir}/host/*.h)
foreach(header ${host_headers})
  file(STRINGS ${header} lines REGEX "DownloadManager/")
  if(lines)
    message(FATAL_ERROR "${header} includes a download library header: ${lines}")
  endif()
endforeach()

# The Qt 6 build installs beside a Qt 5 one: nothing of it may take a Qt 5 build's file name.
file(GLOB_RECURSE installed_files RELATIVE ${prefix} ${prefix}/*)
if(QT_MAJOR EQUAL 6)
  foreach(file ${installed_files})
    if(file MATCHES "^lib[^/]*/libBrenvik(DownloadManager|HostServices)\\.|^lib[^/]*/cmake/BrenvikDownloadManager/|^include/(DownloadManager|host)/")
      message(FATAL_ERROR "The Qt 6 build installed ${file}, which a Qt 5 build installs too")
    endif()
  endforeach()
endif()

# A consumer gets C++17 from the package; it sets no standard of its own.
file(GLOB targets_files ${prefix}/lib*/cmake/${PACKAGE}/${PACKAGE}Targets.cmake)
if(NOT targets_files)
  message(FATAL_ERROR "No ${PACKAGE}Targets.cmake was installed")
endif()
file(STRINGS ${targets_files} features REGEX "INTERFACE_COMPILE_FEATURES.*cxx_std_17")
if(NOT features)
  message(FATAL_ERROR "${PACKAGE}Targets.cmake does not require cxx_std_17 of its consumers")
endif()

# glog is linked privately: neither the headers nor the package files may ask a consumer for it.
file(GLOB_RECURSE installed_text ${prefix}/include/* ${prefix}/lib*/cmake/*)
foreach(file ${installed_text})
  file(STRINGS ${file} glog_lines REGEX "glog")
  # Only a hint for the linker's search path (-rpath-link); CMake drops it when no such target exists.
  list(FILTER glog_lines EXCLUDE REGEX "IMPORTED_LINK_DEPENDENT_LIBRARIES")
  # A header may tell the host how to set up logging; only code can ask for glog.
  list(FILTER glog_lines EXCLUDE REGEX "^[ \t]*//")
  if(glog_lines)
    message(FATAL_ERROR "${file} refers to glog: ${glog_lines}")
  endif()
endforeach()

set(configure_args
  -S ${CONSUMER_DIR} -B ${consumer_build} -G ${GENERATOR}
  -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
  -DCMAKE_PREFIX_PATH=${prefix}
  -DQt${QT_MAJOR}_DIR=${QT_DIR}
  -DBRENVIK_QT_MAJOR_VERSION=${QT_MAJOR}
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
if(SANITIZE)
  # An instrumented library needs the sanitizer runtime loaded first, so the consumer links it too.
  list(APPEND configure_args
    "-DCMAKE_CXX_FLAGS=-fsanitize=address,undefined"
    "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined")
endif()
run_step("Configuring the consumer" ${CMAKE_COMMAND} ${configure_args})

file(STRINGS ${consumer_build}/CMakeCache.txt found_dir REGEX "^${PACKAGE}_DIR:")
string(REGEX REPLACE "^[^=]*=" "" found_dir "${found_dir}")
get_filename_component(found_dir "${found_dir}" REALPATH)
get_filename_component(real_prefix "${prefix}" REALPATH)
string(FIND "${found_dir}" "${real_prefix}/" at)
if(NOT at EQUAL 0)
  message(FATAL_ERROR "The consumer found the package in ${found_dir}, not below ${prefix}")
endif()

run_step("Building the consumer" ${CMAKE_COMMAND} --build ${consumer_build})
run_step("Running the consumer" ${consumer_build}/consumer)
if(NOT step_output MATCHES "consumer: ok")
  message(FATAL_ERROR "The consumer did not finish: ${step_output}")
endif()
message(STATUS "${step_output}")
