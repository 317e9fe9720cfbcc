#include "core/dispatch.hpp"

#include "base/strings.hpp"
#include "protocol/deploy.hpp"
#include "protocol/envelope.hpp"
#include "protocol/files.hpp"
#include "protocol/frame.hpp"
#include "protocol/http.hpp"
#include "protocol/screen.hpp"
#include "protocol/session_id.hpp"
#include "protocol/terminal.hpp"
#include "protocol/tunnels.hpp"
#include "protocol/window_update.hpp"

// g++ 12 pairs Asio's coroutine-frame delete with the wrong allocation once
// the handlers' coroutines are inlined here (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace agent::core {

namespace asio = boost::asio;
namespace P = protocol;

namespace {

// Decodes a message into its record; false when it does not decode.
template <class Record>
bool decodeInto(std::string_view msg, Record& out) {
  return static_cast<bool>(base::json::decode(msg, out));
}

// For types whose decoding failure is worth a warning: "<type> cozulemedi".
template <class Record>
bool decodeOrWarn(connState& c, std::string_view msg, std::string_view type, Record& out) {
  auto r = base::json::decode(msg, out);
  if (!r) {
    c.log.warn(std::string(type) + " cozulemedi", "hata", r.error());
    return false;
  }
  return true;
}

bool filesAllowed(connState& c) { return c.cs->switches().screenFiles && c.settings.screenAllowed(); }

std::optional<loopEnd> onBye(connState& c, std::string_view msg) {
  P::Bye bye;
  (void)base::json::decode(msg, bye);  // fields that fail stay empty
  c.log.info("sunucu baglantiyi sonlandirdi", "neden", bye.Reason);
  if (bye.Code == "auth_revoked" || base::toLowerASCII(bye.Reason).starts_with("token ")) {
    return loopEnd{FatalError{"sunucu token'i gecersiz kildi: " + bye.Reason, std::nullopt}.toError()};
  }
  if (bye.Code == "replaced") return loopEnd{errSessionReplaced};
  return loopEnd{std::nullopt};
}

asio::awaitable<std::optional<loopEnd>> onPing(connState& c) {
  auto sample = c.settings.cachedMetrics(base::Time::now(), c.collect, c.timings->MetricsReuse);
  P::Pong pong;
  pong.Type = P::TypePong;
  pong.TS = base::Time::nowUTC();
  if (sample) pong.Metrics = *sample;
  auto sent = co_await c.cs->sender().sendControl(c.connCtx, pong, P::TypePong);
  if (!sent) co_return loopEnd{base::errorf("pong gonderilemedi: %w", sent.error())};
  c.log.debug("ping/pong", "cpu", sample ? sample->CPUPercent : 0.0, "mem", sample ? sample->MemoryPercent : 0.0);
  co_return std::nullopt;
}

// Refuses an open whose session id is over the bound, before anything logs or
// keeps the id; the refusal names it once, so that the service can match it.
template <class Refuse>
bool refusedLongSessionID(connState& c, std::string_view what, const std::string& sessionID, Refuse refuse) {
  if (P::SessionIDFits(sessionID)) return false;
  c.log.warn(std::string(what) + " reddedildi (oturum kimligi cok uzun)", "bayt", sessionID.size());
  refuse(c.cs->senderPtr(), c.connCtx, sessionID, sessionIDTooLongText);
  return true;
}

void onTerminalOpen(connState& c, std::string_view msg) {
  P::TerminalOpen req;
  if (!decodeInto(msg, req)) return;
  if (refusedLongSessionID(c, "terminal acma istegi", req.SessionID, refuseTerminal)) return;
  if (!c.settings.terminalAllowed()) {
    c.log.warn("terminal acma istegi reddedildi (izin kapali)", "session", req.SessionID);
    refuseTerminal(c.cs->senderPtr(), c.connCtx, req.SessionID);
    return;
  }
  c.log.info("uzak terminal acildi", "session", req.SessionID);
  c.terminal->open(c.connCtx, req);
  c.statusRefresh();
}

void onScreenOpen(connState& c, std::string_view msg) {
  P::ScreenOpen req;
  if (!decodeInto(msg, req)) return;
  if (refusedLongSessionID(c, "ekran paylasim istegi", req.SessionID, refuseScreen)) return;
  if (!c.settings.screenAllowed()) {
    c.log.warn("ekran paylasim istegi reddedildi (izin kapali)", "session", req.SessionID);
    refuseScreen(c.cs->senderPtr(), c.connCtx, req.SessionID);
    return;
  }
  c.log.info("uzak ekran acildi", "session", req.SessionID);
  c.screen->open(c.connCtx, req);
  c.statusRefresh();
}

void onDeploy(connState& c, std::string_view msg, std::string_view type) {
  std::string appID, deploymentID;
  if (type == P::TypeDeployApply) {
    P::DeployApply req;
    if (!decodeOrWarn(c, msg, type, req)) return;
    appID = req.AppID;
    deploymentID = req.DeploymentID;
  } else {
    P::DeployAction req;
    if (!decodeInto(msg, req)) return;
    appID = req.AppID;
    deploymentID = req.DeploymentID;
  }
  // No app manager exists in this build (deployment comes with its own issue).
  rejectDeployDisabled(c.cs->senderPtr(), c.connCtx, appID, deploymentID);
}

}  // namespace

asio::awaitable<std::optional<loopEnd>> dispatchText(connState& c, std::string_view msg) {
  auto typ = P::PeekType(msg);
  if (!typ) {
    c.log.warn("cozulemeyen mesaj", "hata", typ.error());
    co_return std::nullopt;
  }
  const std::string& t = *typ;

  if (t == P::TypeBye) co_return onBye(c, msg);
  if (t == P::TypePing) co_return co_await onPing(c);

  if (t == P::TypeCancel) {
    P::Cancel req;
    if (decodeInto(msg, req)) c.cs->http().cancelRequest(req.ReqID, req.Reason);
  } else if (t == P::TypeHTTPRequest) {
    P::HTTPRequest req;
    if (decodeOrWarn(c, msg, t, req)) {
      c.log.debug("istek alindi", "req_id", req.ReqID, "metot", req.Method, "yol", req.Path);
      c.cs->http().handleRequest(c.connCtx, std::move(req));
    }
  } else if (t == P::TypeWSOpen) {
    P::WSOpen req;
    if (decodeOrWarn(c, msg, t, req)) c.cs->ws().handleWSOpen(c.connCtx, std::move(req));
  } else if (t == P::TypeWSClose) {
    P::WSClose req;
    if (decodeInto(msg, req)) c.cs->ws().handleWSClose(req.ReqID);
  } else if (t == P::TypeStreamOpen) {
    P::StreamOpen req;
    if (decodeOrWarn(c, msg, t, req)) c.cs->streams().handleStreamOpen(c.connCtx, req);
  } else if (t == P::TypeStreamClose) {
    P::StreamClose req;
    if (decodeInto(msg, req)) c.cs->streams().handleStreamClose(req.ReqID);
  } else if (t == P::TypeWindowUpdate) {
    P::WindowUpdate wu;
    if (decodeInto(msg, wu)) c.cs->flow().windows()->add(wu.ReqID, wu.Increment);
  } else if (t == P::TypeUDPProbe) {
    if (!c.cs->switches().udpProbe) co_return std::nullopt;
    P::UDPProbe p;
    if (decodeInto(msg, p)) {
      spawnSend(c.cs->senderPtr(), c.connCtx,
                P::UDPProbeEcho{std::string(P::TypeUDPProbeEcho), p.TunnelID, p.Seq, p.TS}, P::TypeUDPProbeEcho);
    }
  } else if (t == P::TypeConfigUpdate) {
    P::ConfigUpdate cu;
    if (decodeOrWarn(c, msg, t, cu)) c.configUpdate(cu);
  } else if (t == P::TypeUpdateAvailable) {
    c.log.info("sunucu guncelleme sinyali gonderdi");
    if (c.updateCheck) c.updateCheck("sunucu-push");
  } else if (t == P::TypeDeviceCert) {
    P::DeviceCert reply;
    if (decodeInto(msg, reply)) (void)c.cs->certReply.offer(std::move(reply));
  } else if (t == P::TypeTerminalOpen) {
    onTerminalOpen(c, msg);
  } else if (t == P::TypeTerminalInput) {
    P::TerminalInput req;
    if (decodeInto(msg, req) && c.settings.terminalAllowed()) c.terminal->input(req.SessionID, req.Data);
  } else if (t == P::TypeTerminalResize) {
    P::TerminalResize req;
    if (decodeInto(msg, req) && c.settings.terminalAllowed()) c.terminal->resize(req.SessionID, req.Cols, req.Rows);
  } else if (t == P::TypeTerminalClose) {
    P::TerminalClose req;
    if (decodeInto(msg, req)) {
      c.terminal->closeSession(req.SessionID);
      c.statusRefresh();
    }
  } else if (t == P::TypeFileList) {
    P::FileList req;
    if (!decodeInto(msg, req)) co_return std::nullopt;
    if (filesAllowed(c)) {
      c.fm->list(c.connCtx, req.ReqID);
    } else {
      refuseFileList(c.cs->senderPtr(), c.connCtx, req.ReqID);
    }
  } else if (t == P::TypeFileOpen) {
    P::FileOpen req;
    if (!decodeInto(msg, req)) co_return std::nullopt;
    if (filesAllowed(c)) {
      c.fm->open(c.connCtx, req);
    } else {
      refuseFileOpen(c.cs->senderPtr(), c.connCtx, req.XferID);
    }
  } else if (t == P::TypeFileAck) {
    P::FileAck req;
    if (decodeInto(msg, req) && c.cs->switches().screenFiles) c.fm->ack(req.XferID, req.Bytes);
  } else if (t == P::TypeFileEnd) {
    P::FileEnd req;
    if (decodeInto(msg, req) && c.cs->switches().screenFiles) c.fm->end(c.connCtx, req);
  } else if (t == P::TypeFileAbort) {
    P::FileAbort req;
    if (decodeInto(msg, req) && c.cs->switches().screenFiles) c.fm->abortFromPeer(req.XferID);
  } else if (t == P::TypeScreenOpen) {
    onScreenOpen(c, msg);
  } else if (t == P::TypeScreenClose) {
    P::ScreenClose req;
    if (decodeInto(msg, req)) {
      c.screen->closeSession(req.SessionID);
      c.statusRefresh();
    }
  } else if (t == P::TypeScreenPing) {
    if (!c.cs->switches().screenPing) co_return std::nullopt;
    P::ScreenPing p;
    if (decodeInto(msg, p))
      spawnSend(c.cs->senderPtr(), c.connCtx, P::ScreenPong{std::string(P::TypeScreenPong), p.T}, P::TypeScreenPong);
  } else if (t == P::TypeScreen2Keyframe) {
    P::Screen2Keyframe m;
    if (decodeInto(msg, m)) c.screen->screen2Keyframe(m.SessionID);
  } else if (t == P::TypeScreen2Layers) {
    P::Screen2Layers m;
    if (decodeInto(msg, m)) c.screen->screen2Layers(m);
  } else if (t == P::TypeScreen2Settings) {
    P::Screen2Settings m;
    if (decodeInto(msg, m)) c.screen->screen2Settings(m);
  } else if (t == P::TypeScreen2Feedback) {
    P::Screen2Feedback m;
    if (c.cs->switches().screen2Feedback && decodeInto(msg, m)) c.screen->screen2Feedback(m);
  } else if (t == P::TypeScreenInput || t == P::TypeScreenClipboard || t == P::TypeScreenClipboardWatch ||
             t == P::TypeScreen2Video) {
    // Remote input, the clipboard and the video mode are not part of this build.
  } else if (t == P::TypeNetMap || t == P::TypeNetError || t == P::TypeNetPunch || t == P::TypeNetRegistered ||
             t == P::TypeNetShareResult) {
    // The node's own; without one on this link they are ignored.
    if (c.netNode) c.netNode->HandleControl(c.netCtx, t, msg);
  } else if (t == P::TypeDeployApply || t == P::TypeDeployAction) {
    onDeploy(c, msg, t);
  } else if (t == P::TypeDeployLogsSub) {
    // Without an app manager a log subscription is ignored.
  } else {
    c.log.warn("beklenmeyen mesaj tipi", "tip", t);
  }
  co_return std::nullopt;
}

void dispatchFrame(connState& c, base::ByteView data) {
  auto f = P::DecodeBodyFrame(data);
  if (!f) {
    c.log.warn("bozuk govde cercevesi", "hata", f.error());
    return;
  }
  switch (f->kind) {
    case P::FrameRequestBody:
    case P::FrameResponseBody:
    case P::FrameVideo:
      c.cs->http().routeBody(f->kind, f->id, f->seq, f->fin, f->payload);
      break;
    case P::FrameFileData:
      if (filesAllowed(c)) c.fm->data(c.connCtx, f->id, f->payload);
      break;
    case P::FrameWSData:
      c.cs->ws().routeWSData(f->id, f->payload);
      break;
    case P::FrameStreamData:
    case P::FrameDatagram:
      c.cs->streams().routeStreamData(f->kind, f->id, f->payload);
      break;
    case P::FrameNetRelay:
      if (c.netNode) c.netNode->HandleFrame(f->id, f->payload);
      break;
    default:
      // Kind 6 is ignored; clipboard images (10) are never taken.
      break;
  }
}

}  // namespace agent::core
