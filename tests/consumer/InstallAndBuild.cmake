# Installs a finished build into a fresh prefix, checks what landed there, then configures, builds
# and runs the consumer project against that prefix alone.
#
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DCONSUMER_DIR=... -DGENERATOR=... -DCXX_COMPILER=...
#         -DQT5_DIR=... -DSANITIZE=ON|OFF -P InstallAndBuild.cmake
cmake_minimum_required(VERSION 3.16)

foreach(var BUILD_DIR WORK_DIR CONSUMER_DIR GENERATOR CXX_COMPILER QT5_DIR)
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
set(consumer_build ${WORK_DIR}/build)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

run_step("Installing the build" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# The public headers keep their repository paths; the internal ones stay out.
foreach(header
    DownloadManager/DownloadManager.h DownloadManager/Export.h DownloadManager/GetUrlRemoteMetadata.h
    DownloadManager/CreateDefaultDownloader.h DownloadManager/IDownloader.h
    DownloadManager/IDownloadObserver.h DownloadManager/Scheduler.h
    host/AbstractFileCache.h host/ICustomizationManager.h host/IInternetConnectionChecker.h host/ioPath.h)
  if(NOT EXISTS ${prefix}/include/${header})
    message(FATAL_ERROR "Public header ${header} was not installed")
  endif()
endforeach()
file(GLOB_RECURSE installed_headers RELATIVE ${prefix}/include ${prefix}/include/*)
foreach(header ${installed_headers})
  if(header MATCHES "DownloaderQt|FileWriterQt|SafeFileName|TemporaryDir")
    message(FATAL_ERROR "Internal header ${header} was installed")
  endif()
endforeach()

# glog is linked privately: neither the headers nor the package files may ask a consumer for it.
file(GLOB_RECURSE installed_text ${prefix}/include/* ${prefix}/lib*/cmake/*)
foreach(file ${installed_text})
  file(STRINGS ${file} glog_lines REGEX "glog")
  # Only a hint for the linker's search path (-rpath-link); CMake drops it when no such target exists.
  list(FILTER glog_lines EXCLUDE REGEX "IMPORTED_LINK_DEPENDENT_LIBRARIES")
  if(glog_lines)
    message(FATAL_ERROR "${file} refers to glog: ${glog_lines}")
  endif()
endforeach()

set(configure_args
  -S ${CONSUMER_DIR} -B ${consumer_build} -G ${GENERATOR}
  -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
  -DCMAKE_PREFIX_PATH=${prefix}
  -DQt5_DIR=${QT5_DIR}
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
if(SANITIZE)
  # An instrumented library needs the sanitizer runtime loaded first, so the consumer links it too.
  list(APPEND configure_args
    "-DCMAKE_CXX_FLAGS=-fsanitize=address,undefined"
    "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined")
endif()
run_step("Configuring the consumer" ${CMAKE_COMMAND} ${configure_args})

file(STRINGS ${consumer_build}/CMakeCache.txt found_dir REGEX "^BrenvikDownloadManager_DIR:")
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
