// The page's side of the bound operations: one script message handler with
// reply. A call's Promise is settled on the GTK thread once the operation,
// run on the call pool, has its result. Events go the other way as string
// arguments of one page function, so no payload is ever part of script text.
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "host_script.hpp"
#include "shell_impl.hpp"

namespace shell {
namespace {

namespace json = boost::json;

// Calls are a name and a few arguments; anything larger is not a call.
constexpr std::size_t kMaxCallBytes = 1 << 20;
constexpr std::size_t kEventBatch = 256;

struct Message {
  std::string kind;
  std::string name;
  json::array args;
};

base::Result<Message> parseMessage(JSCValue* value) {
  if (!jsc_value_is_string(value)) return base::fail("gecersiz cagri");
  gchar* raw = jsc_value_to_string(value);
  std::string text(raw != nullptr ? raw : "");
  g_free(raw);
  if (text.size() > kMaxCallBytes) return base::fail("cagri cok buyuk");
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  const json::object* o = ec ? nullptr : v.if_object();
  if (o == nullptr) return base::fail("gecersiz cagri");
  const json::value* kind = o->if_contains("kind");
  const json::value* name = o->if_contains("name");
  const json::value* args = o->if_contains("args");
  if (kind == nullptr || !kind->is_string() || name == nullptr || !name->is_string() || args == nullptr ||
      !args->is_array())
    return base::fail("gecersiz cagri");
  return Message{std::string(kind->get_string()), std::string(name->get_string()), args->get_array()};
}

// Settles the page's Promise; takes over one reference of each.
void settle(WebKitScriptMessageReply* reply, JSCContext* ctx, const base::Result<std::string>& result) {
  if (result) {
    JSCValue* v = jsc_value_new_string(ctx, result->c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  } else {
    webkit_script_message_reply_return_error_message(reply, result.error().text().c_str());
  }
  webkit_script_message_reply_unref(reply);
  g_object_unref(ctx);
}

gboolean onMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, Impl* self) {
  webkit_script_message_reply_ref(reply);
  JSCContext* ctx = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  auto msg = parseMessage(value);
  if (!msg) {
    settle(reply, ctx, std::unexpected(msg.error()));
  } else if (msg->kind == "names") {
    json::array names;
    for (const auto& n : self->options.operations) names.emplace_back(n);
    settle(reply, ctx, json::serialize(names));
  } else if (msg->kind == "window") {
    settle(reply, ctx, self->windowCall(msg->name, msg->args));
  } else if (msg->kind == "app") {
    // The operation may wait for seconds: it runs on the pool, and its
    // answer comes back to this thread, where WebKit may be touched.
    auto job = [self, reply, ctx, name = std::move(msg->name), args = std::move(msg->args)] {
      auto result = self->options.invoke ? self->options.invoke(name, args) : base::fail("cagri yok");
      self->gtk.post([reply, ctx, result = std::move(result)] { settle(reply, ctx, result); });
    };
    if (!self->pool.submit(std::move(job))) settle(reply, ctx, base::fail("cok fazla bekleyen cagri"));
  } else {
    settle(reply, ctx, base::fail("gecersiz cagri"));
  }
  return TRUE;
}

}  // namespace

void GtkShell::Impl::connectBridge(WebKitUserContentManager* manager) {
  const std::string_view text = hostScript();
  WebKitUserScript* script = webkit_user_script_new(std::string(text).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  const std::string handler(kMessageHandler);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, handler.c_str(), nullptr);
  const std::string signal = "script-message-with-reply-received::" + handler;
  g_signal_connect(manager, signal.c_str(), G_CALLBACK(onMessage), this);
}

void GtkShell::Impl::drainEvents() {
  if (!pageReady || view == nullptr || draining) return;
  std::vector<QueuedEvent> batch = events.take(kEventBatch);
  if (batch.empty()) return;
  // One string argument: a JSON array of [name, payload] pairs, parsed by the
  // page, never evaluated.
  json::array pairs;
  for (auto& ev : batch) pairs.emplace_back(json::array{json::string(ev.name), json::string(ev.payload)});
  const std::string text = json::serialize(pairs);
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert_value(&dict, "batch", g_variant_new_string(text.c_str()));
  draining = true;
  // The next batch goes once the page has taken this one, so a burst never
  // queues more script calls than one.
  webkit_web_view_call_async_javascript_function(
      view, kDeliverCall.data(), static_cast<gssize>(kDeliverCall.size()), g_variant_dict_end(&dict), nullptr, nullptr,
      nullptr,
      +[](GObject* source, GAsyncResult* res, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &err);
        if (v != nullptr) g_object_unref(v);
        if (err != nullptr) {
          self->options.log.debug("olay iletilemedi", "hata", err->message);
          g_error_free(err);
        }
        self->draining = false;
        self->drainEvents();
      },
      this);
}

}  // namespace shell
