# Weight tables and the model archive that the noise-reduction modes load. None can be had on
# the build machines, so each slot is empty unless a file is named here; an empty slot makes its
# modes pass audio through with one log line.
set(TAMRIX_NR_STOCK_TABLE "" CACHE FILEPATH "Stock RNN weight table (87521 bytes) to embed for NR2")
set(TAMRIX_NR_HAM_TABLE "" CACHE FILEPATH "Ham RNN weight table (87521 bytes) to embed for NR3")
set(TAMRIX_NR_SSB_TABLE "" CACHE FILEPATH "SSB RNN weight table (87521 bytes) to embed for NR6")
set(TAMRIX_DFN3_ARCHIVE "" CACHE FILEPATH "DeepFilterNet3 model archive (.tar.gz) to embed for NR4")

set(_nr_assets_source ${CMAKE_CURRENT_SOURCE_DIR}/src/nr/nr_assets.cpp)
foreach(_slot TAMRIX_NR_STOCK_TABLE TAMRIX_NR_HAM_TABLE TAMRIX_NR_SSB_TABLE TAMRIX_DFN3_ARCHIVE)
  if(NOT "${${_slot}}" STREQUAL "")
    get_filename_component(_file "${${_slot}}" ABSOLUTE)
    if(NOT EXISTS "${_file}")
      message(FATAL_ERROR "${_slot}: no such file: ${_file}")
    endif()
    set_property(SOURCE ${_nr_assets_source} APPEND PROPERTY COMPILE_DEFINITIONS "${_slot}=\"${_file}\"")
    set_property(SOURCE ${_nr_assets_source} APPEND PROPERTY OBJECT_DEPENDS "${_file}")
    message(STATUS "Noise reduction: embedding ${_file}")
  endif()
endforeach()
