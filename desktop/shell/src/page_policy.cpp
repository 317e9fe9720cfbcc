// Where the page comes from and where it may go. The interface is served
// only from quarno://app/ (registered secure, so storage and modern APIs
// work, and CORS-enabled), each response carrying a strict content-security
// policy; a navigation anywhere else and every new window are refused.
#include <libsoup/soup.h>

#include "content_type.hpp"
#include "shell_impl.hpp"

namespace shell {
namespace {

// The same policy the page declares for itself: its own scripts, styles,
// fonts and images, nothing inline and nothing remote.
constexpr const char* kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; "
    "connect-src 'none'; base-uri 'none'; form-action 'none'; frame-src 'none'; frame-ancestors 'none'; "
    "object-src 'none'";

bool isOwn(std::string_view uri) {
  return uri.starts_with(kOrigin) && (uri.size() == kOrigin.size() || uri[kOrigin.size()] == '/');
}

// The request log's export is a blob: URL the page made itself.
bool isOwnBlob(std::string_view uri) { return uri.starts_with("blob:") && isOwn(uri.substr(5)); }

void serve(WebKitURISchemeRequest* request, Impl* self) {
  const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  std::string path = webkit_uri_scheme_request_get_path(request);
  while (path.starts_with('/')) path.erase(0, 1);
  if (path.empty()) path = "index.html";
  std::optional<std::string_view> body;
  if (isOwn(uri) && self->options.assets) body = self->options.assets(path);
  if (!body) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str());
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  // The bytes are the binary's own: the stream reads them in place.
  GInputStream* stream = g_memory_input_stream_new_from_data(body->data(), static_cast<gssize>(body->size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  const std::string type(contentType(path));
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  // With headers of its own the response takes its type from them.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", kPolicy);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

gboolean decide(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, Impl* self) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      const std::string_view uri = raw != nullptr ? raw : "";
      if (isOwn(uri)) {
        webkit_policy_decision_use(decision);
      } else if (isOwnBlob(uri)) {
        webkit_policy_decision_download(decision);
      } else {
        self->options.log.warn("sayfa disariya gitmek istedi, engellendi", "adres", std::string(uri.substr(0, 200)));
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* r = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (webkit_response_policy_decision_is_mime_type_supported(r))
        webkit_policy_decision_use(decision);
      else
        webkit_policy_decision_download(decision);
      return TRUE;
    }
    default:  // new windows, and anything newer
      webkit_policy_decision_ignore(decision);
      return TRUE;
  }
}

}  // namespace

void GtkShell::Impl::registerScheme() {
  webkit_web_context_register_uri_scheme(
      context, kScheme,
      +[](WebKitURISchemeRequest* request, gpointer data) { serve(request, static_cast<Impl*>(data)); }, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
}

void GtkShell::Impl::connectPolicy() {
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide), this);
  // No window of any kind may be opened from the page.
  g_signal_connect(view, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
                   nullptr);
  if (!options.developerExtras)
    g_signal_connect(view, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                    gpointer) -> gboolean { return TRUE; }),
                     nullptr);
}

}  // namespace shell
