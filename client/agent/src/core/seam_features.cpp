#include "core/seam_features.hpp"

#include "wgnet/direct_env.hpp"

namespace agent::core {

bool videoEncoderAvailable() { return false; }

bool clipboardToolFound() { return false; }

bool directDisabledByEnv() { return wgnet::DirectDisabledByEnv(); }

}  // namespace agent::core
