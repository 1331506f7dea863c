// The console's process entry. No command-line arguments.
#include "tamrix/gui/console.hpp"

int main() { return tamrix::gui::run_console(); }
