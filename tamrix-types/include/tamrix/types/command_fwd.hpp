#pragma once
// The command type for headers that only name it (in a declaration, a list, a callback).
// Its definition, comparisons and codec are in command.hpp.

namespace tamrix::types {
struct RadioCommand;
namespace cmd {}  // the alternatives, one struct per command
}  // namespace tamrix::types
