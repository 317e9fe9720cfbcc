#include "protocol/message_type.hpp"

#include <array>

namespace protocol {

namespace {

constexpr auto In = Direction::In;
constexpr auto Out = Direction::Out;
constexpr auto Both = Direction::Both;

constexpr std::array<MessageTypeInfo, 76> kTypes{{
    {TypeHelloAck, In},
    {TypeBye, In},
    {TypePing, In},
    {TypeUpdateAvailable, In},
    {TypeConfigUpdate, In},
    {TypeHello, Out},
    {TypePong, Out},
    {TypeDeviceCert, In},
    {TypeDeviceCertRequest, Out},
    {TypePostureReport, Out},
    {TypeDeviceUpdate, Out},
    {TypeHTTPRequest, In},
    {TypeCancel, In},
    {TypeHTTPResponse, Out},
    {TypeHTTPError, Out},
    {TypeHTTPTrailers, Out},
    {TypeWindowUpdate, Both},
    {TypeWSOpen, In},
    {TypeWSAccept, Out},
    {TypeWSClose, Both},
    {TypeStreamOpen, In},
    {TypeStreamAck, Out},
    {TypeStreamClose, Both},
    {TypeUDPProbe, In},
    {TypeUDPProbeEcho, Out},
    {TypeUDPAgentStats, Out},
    {TypeTerminalOpen, In},
    {TypeTerminalInput, In},
    {TypeTerminalResize, In},
    {TypeTerminalClose, In},
    {TypeFileList, In},
    {TypeFileOpen, In},
    {TypeTerminalOutput, Out},
    {TypeTerminalExit, Out},
    {TypeFileListResult, Out},
    {TypeFileOpenAck, Out},
    {TypeFileDone, Out},
    {TypeFileAck, Both},
    {TypeFileEnd, Both},
    {TypeFileAbort, Both},
    {TypeNetMap, In},
    {TypeNetError, In},
    {TypeNetPunch, In},
    {TypeNetRegistered, In},
    {TypeNetShareResult, In},
    {TypeNetRegister, Out},
    {TypeNetEndpoints, Out},
    {TypeNetPunchReq, Out},
    {TypeNetMode, Out},
    {TypeNetStatus, Out},
    {TypeNetShareCreate, Out},
    {TypeNetShareDelete, Out},
    {TypeNetAccessLog, Out},
    {TypeScreenOpen, In},
    {TypeScreenClose, In},
    {TypeScreenInput, In},
    {TypeScreenPing, In},
    {TypeScreenClipboardWatch, In},
    {TypeScreen2Layers, In},
    {TypeScreen2Settings, In},
    {TypeScreen2Keyframe, In},
    {TypeScreen2Feedback, In},
    {TypeScreen2Video, In},
    {TypeScreenInfo, Out},
    {TypeScreenFrame, Out},
    {TypeScreenError, Out},
    {TypeScreenPong, Out},
    {TypeScreenInputStatus, Out},
    {TypeScreen2Stats, Out},
    {TypeScreenClipboard, Both},
    {TypeDeployApply, In},
    {TypeDeployAction, In},
    {TypeDeployLogsSub, In},
    {TypeDeployStatus, Out},
    {TypeDeployEvent, Out},
    {TypeDeployLogs, Out},
}};

}  // namespace

std::span<const MessageTypeInfo> AllMessageTypes() { return kTypes; }

}  // namespace protocol
