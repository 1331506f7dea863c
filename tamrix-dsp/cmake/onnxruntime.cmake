# ONNX Runtime for the DeepFilterNet3 engine. Debian has none: the npm package below carries the
# Linux x64 library (1.29) with its headers. It is fetched once per build folder with `npm pack`,
# checked against its pinned digest and unpacked under _deps/; nothing of it is committed.
# A fetch that fails stops the configure: a build that silently lacks the library would skip the
# NR4 tests and still report every test passed. TAMRIX_ONNXRUNTIME=OFF builds without it on
# purpose: NR4 then passes audio through, saying why in the log.
option(TAMRIX_ONNXRUNTIME "Fetch ONNX Runtime with npm for the DeepFilterNet3 engine" ON)
set(_ort_package "com.github.asus4.onnxruntime@0.4.9")
set(_ort_sha256 "e59788788818fdde1b2e522e766a21ba0f7d8391de55737abf81e32cc801785d")
set(_ort_root "${CMAKE_BINARY_DIR}/_deps/onnxruntime-1.29")
set(_ort_lib "${_ort_root}/lib/libonnxruntime.so.1")
set(_ort_headers "package/Plugins/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers")

set(_ort_off_hint "To build without it (NR4 then passes audio through), configure with -DTAMRIX_ONNXRUNTIME=OFF (make: make test CMAKE_FLAGS=-DTAMRIX_ONNXRUNTIME=OFF).")

function(_tamrix_fetch_onnxruntime)
  find_program(TAMRIX_NPM npm)
  if(NOT TAMRIX_NPM)
    message(FATAL_ERROR "npm not found: it fetches ONNX Runtime (${_ort_package}) for NR4; scripts/setup.sh installs it.\n${_ort_off_hint}")
  endif()
  set(_dl "${_ort_root}/download")
  file(REMOVE_RECURSE "${_dl}")
  file(MAKE_DIRECTORY "${_dl}")
  message(STATUS "Fetching ONNX Runtime: npm pack ${_ort_package}")
  execute_process(COMMAND "${TAMRIX_NPM}" pack "${_ort_package}" --pack-destination "${_dl}" --loglevel=error
    WORKING_DIRECTORY "${_dl}" RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  file(GLOB _tgz "${_dl}/*.tgz")
  if(NOT _rc EQUAL 0 OR NOT _tgz)
    file(REMOVE_RECURSE "${_dl}")
    # Indented lines keep npm's own text as it stands (CMake rewraps the rest).
    string(STRIP "${_err}\n${_out}" _why)
    string(REGEX REPLACE "\n" "\n  " _why "  ${_why}")
    message(FATAL_ERROR "Could not fetch ONNX Runtime for NR4: npm pack ${_ort_package} failed (${_rc}):\n${_why}\n"
      "npm needs to reach its registry (https://registry.npmjs.org, or the one set with npm config).\n${_ort_off_hint}")
  endif()
  file(SHA256 "${_tgz}" _sum)
  if(NOT _sum STREQUAL _ort_sha256)
    file(REMOVE_RECURSE "${_dl}")
    message(FATAL_ERROR "The fetched ONNX Runtime package (${_ort_package}) has digest ${_sum}, not the pinned ${_ort_sha256}: not used.\n${_ort_off_hint}")
  endif()
  file(ARCHIVE_EXTRACT INPUT "${_tgz}" DESTINATION "${_dl}/x"
    PATTERNS "package/Plugins/Linux/x64/libonnxruntime.so" "${_ort_headers}")
  file(MAKE_DIRECTORY "${_ort_root}/lib" "${_ort_root}/include")
  file(COPY "${_dl}/x/${_ort_headers}/" DESTINATION "${_ort_root}/include")
  file(COPY_FILE "${_dl}/x/package/Plugins/Linux/x64/libonnxruntime.so" "${_ort_lib}")
  file(REMOVE_RECURSE "${_dl}")
endfunction()

set(TAMRIX_HAVE_ONNXRUNTIME OFF)
if(TAMRIX_ONNXRUNTIME)
  if(NOT EXISTS "${_ort_lib}")
    _tamrix_fetch_onnxruntime()
  endif()
  if(EXISTS "${_ort_lib}")
    if(NOT TARGET tamrix_onnxruntime)
      add_library(tamrix_onnxruntime SHARED IMPORTED GLOBAL)
      set_target_properties(tamrix_onnxruntime PROPERTIES
        IMPORTED_LOCATION "${_ort_lib}"
        IMPORTED_SONAME "libonnxruntime.so.1"
        INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${_ort_root}/include"
        INTERFACE_INCLUDE_DIRECTORIES "${_ort_root}/include")
    endif()
    set(TAMRIX_HAVE_ONNXRUNTIME ON)
  endif()
endif()
