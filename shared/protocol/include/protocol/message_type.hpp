#pragma once
// Wire names of every control message and the direction each travels in.
#include <span>
#include <string>
#include <string_view>

namespace protocol {

// The `type` of a control message: lower-case snake_case ASCII.
using MessageType = std::string;

inline constexpr std::string_view TypeHelloAck = "hello_ack";
inline constexpr std::string_view TypeBye = "bye";
inline constexpr std::string_view TypePing = "ping";
inline constexpr std::string_view TypeUpdateAvailable = "update_available";
inline constexpr std::string_view TypeConfigUpdate = "config_update";
inline constexpr std::string_view TypeHello = "hello";
inline constexpr std::string_view TypePong = "pong";
inline constexpr std::string_view TypeDeviceCert = "device_cert";
inline constexpr std::string_view TypeDeviceCertRequest = "device_cert_request";
inline constexpr std::string_view TypePostureReport = "posture_report";
inline constexpr std::string_view TypeDeviceUpdate = "device_update";
inline constexpr std::string_view TypeHTTPRequest = "http_request";
inline constexpr std::string_view TypeCancel = "cancel";
inline constexpr std::string_view TypeHTTPResponse = "http_response";
inline constexpr std::string_view TypeHTTPError = "http_error";
inline constexpr std::string_view TypeHTTPTrailers = "http_trailers";
inline constexpr std::string_view TypeWindowUpdate = "window_update";
inline constexpr std::string_view TypeWSOpen = "ws_open";
inline constexpr std::string_view TypeWSAccept = "ws_accept";
inline constexpr std::string_view TypeWSClose = "ws_close";
inline constexpr std::string_view TypeStreamOpen = "stream_open";
inline constexpr std::string_view TypeStreamAck = "stream_ack";
inline constexpr std::string_view TypeStreamClose = "stream_close";
inline constexpr std::string_view TypeUDPProbe = "udp_probe";
inline constexpr std::string_view TypeUDPProbeEcho = "udp_probe_echo";
inline constexpr std::string_view TypeUDPAgentStats = "udp_agent_stats";
inline constexpr std::string_view TypeTerminalOpen = "terminal_open";
inline constexpr std::string_view TypeTerminalInput = "terminal_input";
inline constexpr std::string_view TypeTerminalResize = "terminal_resize";
inline constexpr std::string_view TypeTerminalClose = "terminal_close";
inline constexpr std::string_view TypeFileList = "file_list";
inline constexpr std::string_view TypeFileOpen = "file_open";
inline constexpr std::string_view TypeTerminalOutput = "terminal_output";
inline constexpr std::string_view TypeTerminalExit = "terminal_exit";
inline constexpr std::string_view TypeFileListResult = "file_list_result";
inline constexpr std::string_view TypeFileOpenAck = "file_open_ack";
inline constexpr std::string_view TypeFileDone = "file_done";
inline constexpr std::string_view TypeFileAck = "file_ack";
inline constexpr std::string_view TypeFileEnd = "file_end";
inline constexpr std::string_view TypeFileAbort = "file_abort";
inline constexpr std::string_view TypeNetMap = "net_map";
inline constexpr std::string_view TypeNetError = "net_error";
inline constexpr std::string_view TypeNetPunch = "net_punch";
inline constexpr std::string_view TypeNetRegistered = "net_registered";
inline constexpr std::string_view TypeNetShareResult = "net_share_result";
inline constexpr std::string_view TypeNetRegister = "net_register";
inline constexpr std::string_view TypeNetEndpoints = "net_endpoints";
inline constexpr std::string_view TypeNetPunchReq = "net_punch_req";
inline constexpr std::string_view TypeNetMode = "net_mode";
inline constexpr std::string_view TypeNetStatus = "net_status";
inline constexpr std::string_view TypeNetShareCreate = "net_share_create";
inline constexpr std::string_view TypeNetShareDelete = "net_share_delete";
inline constexpr std::string_view TypeNetAccessLog = "net_access_log";
inline constexpr std::string_view TypeScreenOpen = "screen_open";
inline constexpr std::string_view TypeScreenClose = "screen_close";
inline constexpr std::string_view TypeScreenInput = "screen_input";
inline constexpr std::string_view TypeScreenPing = "screen_ping";
inline constexpr std::string_view TypeScreenClipboardWatch = "screen_clipboard_watch";
inline constexpr std::string_view TypeScreen2Layers = "screen2_layers";
inline constexpr std::string_view TypeScreen2Settings = "screen2_settings";
inline constexpr std::string_view TypeScreen2Keyframe = "screen2_keyframe";
inline constexpr std::string_view TypeScreen2Feedback = "screen2_feedback";
inline constexpr std::string_view TypeScreen2Video = "screen2_video";
inline constexpr std::string_view TypeScreenInfo = "screen_info";
inline constexpr std::string_view TypeScreenFrame = "screen_frame";
inline constexpr std::string_view TypeScreenError = "screen_error";
inline constexpr std::string_view TypeScreenPong = "screen_pong";
inline constexpr std::string_view TypeScreenInputStatus = "screen_input_status";
inline constexpr std::string_view TypeScreen2Stats = "screen2_stats";
inline constexpr std::string_view TypeScreenClipboard = "screen_clipboard";
inline constexpr std::string_view TypeDeployApply = "deploy_apply";
inline constexpr std::string_view TypeDeployAction = "deploy_action";
inline constexpr std::string_view TypeDeployLogsSub = "deploy_logs_sub";
inline constexpr std::string_view TypeDeployStatus = "deploy_status";
inline constexpr std::string_view TypeDeployEvent = "deploy_event";
inline constexpr std::string_view TypeDeployLogs = "deploy_logs";

enum class Direction { In, Out, Both };  // In: service to agent

struct MessageTypeInfo {
  std::string_view type;
  Direction direction;
};

// Every control message type of the link, grouped by the feature that owns it.
std::span<const MessageTypeInfo> AllMessageTypes();

}  // namespace protocol
