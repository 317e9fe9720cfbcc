// The records of the local control exchange are header-only; this unit keeps
// them compiling on their own.
#include "localctl/tunnel_info.hpp"
