#include "update.hpp"

bool desktop::installedMode() { return false; }
