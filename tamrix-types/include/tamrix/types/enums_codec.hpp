/*
 * Gives each enumeration of enums.hpp a formatter, so code that prints or stores the values
 * includes this header and number-crunching code keeps the lighter one.
 */
#pragma once
// The shared enumerations with their JSON codec (the table-driven one of json_record.hpp) and
// fmt formatters printing the variant name.
#include "tamrix/base/json_record.hpp"
#include "tamrix/types/enums.hpp"

// Invoked outside tamrix::types with qualified names, since a fmt::formatter specialization cannot
// be declared inside an unrelated namespace.
TAMRIX_DEBUG_FORMATTER(tamrix::types::Mode);
TAMRIX_DEBUG_FORMATTER(tamrix::types::NrMode);
TAMRIX_DEBUG_FORMATTER(tamrix::types::AgcMode);
TAMRIX_DEBUG_FORMATTER(tamrix::types::FilterPreset);
TAMRIX_DEBUG_FORMATTER(tamrix::types::WaterfallPalette);
TAMRIX_DEBUG_FORMATTER(tamrix::types::UiTheme);
TAMRIX_DEBUG_FORMATTER(tamrix::types::Deemphasis);
// Diagnostics show the name here, whereas display_text() gives the label.
TAMRIX_DEBUG_FORMATTER(tamrix::types::CompressorMode);
TAMRIX_DEBUG_FORMATTER(tamrix::types::SpectralPreset);
TAMRIX_DEBUG_FORMATTER(tamrix::types::KeyerMode);
TAMRIX_DEBUG_FORMATTER(tamrix::types::KeyLine);
TAMRIX_DEBUG_FORMATTER(tamrix::types::PaddleMemory);
TAMRIX_DEBUG_FORMATTER(tamrix::types::MidiMessageKind);
TAMRIX_DEBUG_FORMATTER(tamrix::types::PaddleEvent);
TAMRIX_DEBUG_FORMATTER(tamrix::types::Vfo);
TAMRIX_DEBUG_FORMATTER(tamrix::types::RxAudioSource);
// Prints the variant name; length() yields the number, 2048 for S2048.
TAMRIX_DEBUG_FORMATTER(tamrix::types::FilterSize);
