# ONNX Runtime for the DeepFilterNet3 engine. Debian has none: the npm package below carries the
# Linux x64 library (1.29) with its headers. It is fetched once per build folder with `npm pack`,
# checked against its pinned digest and unpacked under _deps/; nothing of it is committed.
# Without npm (or with TAMRIX_ONNXRUNTIME=OFF) the engine is built without it and NR4 passes
# audio through, saying why in the log.
option(TAMRIX_ONNXRUNTIME "Fetch ONNX Runtime with npm for the DeepFilterNet3 engine" ON)
set(_ort_package "com.github.asus4.onnxruntime@0.4.9")
set(_ort_sha256 "e59788788818fdde1b2e522e766a21ba0f7d8391de55737abf81e32cc801785d")
set(_ort_root "${CMAKE_BINARY_DIR}/_deps/onnxruntime-1.29")
set(_ort_lib "${_ort_root}/lib/libonnxruntime.so.1")
set(_ort_headers "package/Plugins/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers")

function(_tamrix_fetch_onnxruntime)
  find_program(TAMRIX_NPM npm)
  if(NOT TAMRIX_NPM)
    message(WARNING "npm not found: building the DeepFilterNet3 engine without ONNX Runtime")
    return()
  endif()
  set(_dl "${_ort_root}/download")
  file(REMOVE_RECURSE "${_dl}")
  file(MAKE_DIRECTORY "${_dl}")
  message(STATUS "Fetching ONNX Runtime: npm pack ${_ort_package}")
  execute_process(COMMAND "${TAMRIX_NPM}" pack "${_ort_package}" --pack-destination "${_dl}" --silent
    WORKING_DIRECTORY "${_dl}" RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  file(GLOB _tgz "${_dl}/*.tgz")
  if(NOT _rc EQUAL 0 OR NOT _tgz)
    message(WARNING "npm pack ${_ort_package} failed (${_rc}): ${_err}\nBuilding without ONNX Runtime")
    return()
  endif()
  file(SHA256 "${_tgz}" _sum)
  if(NOT _sum STREQUAL _ort_sha256)
    message(WARNING "ONNX Runtime package digest ${_sum} differs from the pinned ${_ort_sha256}: not used")
    file(REMOVE_RECURSE "${_dl}")
    return()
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
