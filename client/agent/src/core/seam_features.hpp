#pragma once
// Answers of neighbouring subsystems that decide the hello's features.
namespace agent::core {

// The platform video encoder of the remote screen; none in this build.
bool videoEncoderAvailable();
// A clipboard tool of the remote screen; none in this build.
bool clipboardToolFound();
// "QUARNO_NET_DIRECT" switches direct private-network paths off when it reads
// "0", "no", "off" or "false" (trimmed, any case); read at each call.
bool directDisabledByEnv();

}  // namespace agent::core
