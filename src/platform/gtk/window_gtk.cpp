// The desktop window: GTK 3 and WebKitGTK 4.1, built as the module pavonix-window.so (the
// only code that includes their headers). The page is served from the embedded assets through
// the pavonix:// scheme, talks to the core through the `pavonix` script message handler, and
// gets answers and channel events as scripts run on the GTK main loop.
#include "platform/window_module.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <spdlog/spdlog.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/assets.hpp"
#include "platform/json_reader.hpp"

namespace pavonix::platform {

namespace {

constexpr const char* kScheme = "pavonix";
constexpr std::string_view kAppOrigin = "pavonix://app/";
constexpr const char* kStartPage = "pavonix://app/index.html";
constexpr const char* kMessageHandler = "pavonix";
constexpr const char* kApplicationId = "com.pavonix.app";
constexpr int kDefaultWidth = 1200;
constexpr int kDefaultHeight = 800;
constexpr int kMinimumWidth = 900;
constexpr int kMinimumHeight = 600;

// Shown when the program was built without the page, so the window still says something.
constexpr std::string_view kNoPage =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Pavonix</title>"
    "</head><body style=\"font-family: sans-serif; margin: 3em\"><h1>Pavonix</h1>"
    "<p>This build of Pavonix has no page. Build the UI and Pavonix again.</p></body></html>";

constexpr std::string_view kNotFound = "Not found";

bool env_flag(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' && std::string_view(value) != "0";
}

// GTK calls us from C: nothing may be thrown back into it.
template <class Function>
void without_exceptions(const char* what, Function&& function) noexcept {
  try {
    function();
  } catch (const std::exception& ex) {
    spdlog::error("{} failed: {}", what, ex.what());
  } catch (...) {
    spdlog::error("{} failed", what);
  }
}

// Scripts for the page, posted from any thread and run on the main loop in the order posted.
// Posts queue up and are run as one batch, so a fast stream of events costs one round trip to
// the web process per main-loop turn. Kept alive by whoever still holds it (a command's reply
// may arrive after the window is gone; it is then dropped).
class PageScripts {
 public:
  explicit PageScripts(GMainContext* context) : context_(context) {}

  void attach(WebKitWebView* view) { view_ = view; }  // main thread
  void detach() {
    std::lock_guard lock(mutex_);
    view_ = nullptr;
    queue_.clear();
    closed_ = true;
  }

  static void post(const std::shared_ptr<PageScripts>& self, std::string script) {
    {
      std::lock_guard lock(self->mutex_);
      if (self->closed_) return;
      self->queue_.push_back(std::move(script));
      if (self->scheduled_) return;
      self->scheduled_ = true;
    }
    g_main_context_invoke_full(self->context_, G_PRIORITY_DEFAULT, &PageScripts::flush,
                               new std::shared_ptr<PageScripts>(self), [](gpointer data) {
                                 delete static_cast<std::shared_ptr<PageScripts>*>(data);
                               });
  }

 private:
  static gboolean flush(gpointer data) {
    auto& self = *static_cast<std::shared_ptr<PageScripts>*>(data);
    std::vector<std::string> batch;
    WebKitWebView* view = nullptr;
    {
      std::lock_guard lock(self->mutex_);
      batch.swap(self->queue_);
      self->scheduled_ = false;
      view = self->view_;
    }
    if (view == nullptr || batch.empty()) return G_SOURCE_REMOVE;
    if (!self->delivered_any_) {
      self->delivered_any_ = true;  // main thread only
      spdlog::debug("First answer handed to the page");
    }
    // One failing handler in the page must not keep the later scripts from running.
    std::string script;
    for (const auto& one : batch) {
      script += "try{";
      script += one;
      script += "}catch(e){console.error(e)}\n";
    }
    webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
    return G_SOURCE_REMOVE;
  }

  GMainContext* context_;
  std::mutex mutex_;
  std::vector<std::string> queue_;
  WebKitWebView* view_ = nullptr;
  bool scheduled_ = false;
  bool closed_ = false;
  bool delivered_any_ = false;
};

void post_resolve(const std::shared_ptr<PageScripts>& scripts, std::uint64_t id, bool ok,
                  const std::string& payload) {
  // An answer's payload is JSON already; an error's text becomes a JSON string.
  std::string value = ok ? payload : json_string(payload);
  PageScripts::post(scripts, fmt::format("window.__pavonix&&window.__pavonix.resolve({},{},{})", id,
                                         ok ? "true" : "false", value));
}

void post_event(const std::shared_ptr<PageScripts>& scripts, const std::string& channel,
                const std::string& event_json) {
  PageScripts::post(scripts, fmt::format("window.__pavonix&&window.__pavonix.emit({},{})",
                                         json_string(channel), event_json));
}

// One message from the page: {"id":N,"cmd":"...","args":{...}}.
struct PageMessage {
  std::uint64_t id = 0;
  std::string cmd;
  std::string args_json;
};

// The message's id when it has a usable one (so that a refusal can be answered).
std::optional<std::uint64_t> message_id(const JsonValue& root) {
  auto object = root.object("struct Message");
  if (!object) return std::nullopt;
  auto id = object->required("id");
  if (!id) return std::nullopt;
  auto number = id->u64();
  if (!number) return std::nullopt;
  return *number;
}

Result<PageMessage> read_message(const JsonValue& root) {
  auto object = PAVONIX_TRY(root.object("struct Message"));
  PageMessage message;
  message.id = PAVONIX_TRY(PAVONIX_TRY(object.required("id")).u64());
  message.cmd = PAVONIX_TRY(object.required_string("cmd"));
  auto args = PAVONIX_TRY(object.optional_json("args"));
  message.args_json = args ? to_compact(*args) : "{}";
  return message;
}

// The text the page posted; the bridge posts a JSON text, anything else is taken as JSON.
std::string message_text(JSCValue* value) {
  gchar* text =
      jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
  std::string result = text != nullptr ? text : "";
  g_free(text);
  return result;
}

bool is_app_uri(std::string_view uri) {
  return uri.starts_with(kAppOrigin);
}

bool opens_externally(std::string_view uri) {
  for (std::string_view scheme : {"http:", "https:", "mailto:", "tel:"}) {
    if (uri.size() >= scheme.size() &&
        g_ascii_strncasecmp(uri.data(), scheme.data(), scheme.size()) == 0) {
      return true;
    }
  }
  return false;
}

// Asynchronous, so that a slow handler (one started over D-Bus, say) cannot stall the window.
void open_with_system(GtkWidget* window, const char* uri) {
  GdkAppLaunchContext* launch = gdk_display_get_app_launch_context(gtk_widget_get_display(window));
  g_app_info_launch_default_for_uri_async(
      uri, G_APP_LAUNCH_CONTEXT(launch), nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<gchar, decltype(&g_free)> uri(static_cast<gchar*>(data), &g_free);
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri_finish(result, &error)) {
          spdlog::warn("Could not open {}: {}", uri.get(), error->message);
          g_error_free(error);
        }
      },
      g_strdup(uri));
  g_object_unref(launch);
}

// The page's path inside the app origin, without query or fragment.
std::string asset_path(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string result = path != nullptr ? path : "";
  gchar* unescaped = g_uri_unescape_string(result.c_str(), nullptr);
  if (unescaped != nullptr) {
    result = unescaped;
    g_free(unescaped);
  }
  return result;
}

void finish_request(WebKitURISchemeRequest* request, guint status, std::string_view mime,
                    std::string_view body) {
  // The assets live as long as the program, so the stream can point at them without a copy.
  GInputStream* stream =
      g_memory_input_stream_new_from_data(body.data(), static_cast<gssize>(body.size()), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  const std::string content_type(mime);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy",
                              std::string(kContentSecurityPolicy).c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void serve_asset_unguarded(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (uri == nullptr || !is_app_uri(uri)) {
    finish_request(request, 404, "text/plain; charset=utf-8", kNotFound);
    return;
  }
  std::string path = asset_path(request);
  if (const Asset* asset = find_asset(path)) {
    finish_request(request, 200, asset->mime, asset->data);
  } else if (embedded_assets().empty() && (path.empty() || path == "/" || path == "/index.html")) {
    finish_request(request, 200, "text/html; charset=utf-8", kNoPage);
  } else {
    finish_request(request, 404, "text/plain; charset=utf-8", kNotFound);
  }
}

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  without_exceptions("Serving a file of the page", [&] { serve_asset_unguarded(request); });
}

// Runs `job` on the main loop: at once when called there, else at its next turn.
void run_on_main(std::function<void()> job) {
  g_main_context_invoke_full(
      g_main_context_default(), G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        without_exceptions("A job on the main loop",
                           [&] { (*static_cast<std::function<void()>*>(data))(); });
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(job)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// The window that dialogs are shown over, for as long as it exists (a dialog asked for from a
// worker thread may be shown after the window has gone).
struct DialogParent {
  GtkWindow* window = nullptr;  // main thread only
};

// The answer of one native dialog, kept until the dialog answers.
struct PendingChoice {
  FileDialogs::Choice done;
};

void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<PendingChoice> pending(static_cast<PendingChoice*>(data));
  std::optional<std::string> path;
  if (response == GTK_RESPONSE_ACCEPT) {
    gchar* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    if (chosen != nullptr) path = chosen;
    g_free(chosen);
  }
  without_exceptions("Answering a file dialog", [&] { pending->done(std::move(path)); });
  g_object_unref(dialog);
}

// Shows a native file chooser (a portal's under Flatpak or a sandboxed desktop, GTK's own
// otherwise); `done` gets its answer.
void show_file_dialog(GtkWindow* parent, GtkFileChooserAction action,
                      const std::function<void(GtkFileChooser*)>& set_up,
                      FileDialogs::Choice done) {
  const bool saving = action == GTK_FILE_CHOOSER_ACTION_SAVE;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      saving ? "Save As" : "Open", parent, action, saving ? "_Save" : "_Open", "_Cancel");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  set_up(GTK_FILE_CHOOSER(dialog));
  g_signal_connect(dialog, "response", G_CALLBACK(&on_dialog_response),
                   new PendingChoice{std::move(done)});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

class GtkWebWindow final : public Window {
 public:
  GtkWebWindow(const WindowOptions& options, WindowHost& host)
      : host_(host), scripts_(std::make_shared<PageScripts>(g_main_context_default())) {
    build_context(options.automation);
    build_view(options.automation);
    scripts_->attach(view_);
    // The web process starts with the first load; the window is built while it comes up.
    webkit_web_view_load_uri(view_, kStartPage);
    build_window();
  }

  ~GtkWebWindow() override {
    scripts_->detach();
    dialog_parent_->window = nullptr;
    if (window_ != nullptr) {
      g_signal_handlers_disconnect_by_data(window_, this);
      g_signal_handlers_disconnect_by_data(view_, this);
      gtk_widget_destroy(window_);
    }
    g_signal_handlers_disconnect_by_data(content_manager_, this);
    g_signal_handlers_disconnect_by_data(context_, this);
    g_object_unref(content_manager_);
    g_object_unref(context_);
  }

  void emit(std::string channel, std::string event_json) override {
    post_event(scripts_, channel, event_json);
  }

  int run() override {
    gtk_widget_show_all(window_);
    gtk_main();
    return 0;
  }

  void choose_save_path(std::string suggested_name, Choice done) override {
    show_over_window(
        GTK_FILE_CHOOSER_ACTION_SAVE,
        [name = std::move(suggested_name)](GtkFileChooser* chooser) {
          gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
          if (const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS)) {
            gtk_file_chooser_set_current_folder(chooser, documents);
          }
          gtk_file_chooser_set_current_name(chooser, name.c_str());
        },
        std::move(done));
  }

  void choose_open_path(std::vector<FileFilter> filters, Choice done) override {
    show_over_window(
        GTK_FILE_CHOOSER_ACTION_OPEN,
        [filters = std::move(filters)](GtkFileChooser* chooser) {
          for (const auto& filter : filters) {
            GtkFileFilter* gtk_filter = gtk_file_filter_new();  // the chooser takes it
            gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
            for (const auto& pattern : filter.patterns)
              gtk_file_filter_add_pattern(gtk_filter, pattern.c_str());
            gtk_file_chooser_add_filter(chooser, gtk_filter);
          }
        },
        std::move(done));
  }

 private:
  void build_context(bool automation) {
    // Nothing the page needs is kept between starts (the core stores everything), so the web
    // view writes no caches or site data into the user's folders.
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(context_, kScheme, &serve_asset, nullptr, nullptr);
    // Secure: the page is a secure context. CORS-enabled: module scripts and fonts of the
    // page's own origin load in CORS mode.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    if (automation) {
      webkit_web_context_set_automation_allowed(context_, TRUE);
      g_signal_connect(context_, "automation-started", G_CALLBACK(&on_automation_started), this);
    }
  }

  void build_view(bool automation) {
    content_manager_ = webkit_user_content_manager_new();
    g_signal_connect(content_manager_, "script-message-received::pavonix",
                     G_CALLBACK(&on_script_message), this);
    webkit_user_content_manager_register_script_message_handler(content_manager_, kMessageHandler);

    WebKitSettings* settings = webkit_settings_new();
    // Compositing costs about 80 MB and buys nothing for a page of text. Under the driver it is
    // allowed when the page asks for it: WebKitGTK 2.50 answers a driver's screenshot only
    // after a composited frame, which never comes with acceleration off.
    webkit_settings_set_hardware_acceleration_policy(
        settings, automation ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND
                             : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_page_cache(settings, FALSE);
    webkit_settings_set_enable_webgl(settings, FALSE);
    webkit_settings_set_enable_webaudio(settings, FALSE);
    webkit_settings_set_enable_media(settings, FALSE);
    webkit_settings_set_enable_media_stream(settings, FALSE);
    webkit_settings_set_enable_webrtc(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, env_flag("PAVONIX_DEVTOOLS"));

    view_ = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content_manager_,
        "settings", settings, "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&on_decide_policy), this);
    g_signal_connect(view_, "close", G_CALLBACK(&on_view_close), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&on_web_process_terminated), this);
  }

  void build_window() {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), "Pavonix");
    gtk_window_set_default_size(GTK_WINDOW(window_), kDefaultWidth, kDefaultHeight);
    gtk_window_set_icon_name(GTK_WINDOW(window_), kApplicationId);
    GdkGeometry minimum{};
    minimum.min_width = kMinimumWidth;
    minimum.min_height = kMinimumHeight;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &minimum, GDK_HINT_MIN_SIZE);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "destroy", G_CALLBACK(&on_window_destroy), this);
    dialog_parent_->window = GTK_WINDOW(window_);
  }

  // ---- file dialogs

  void show_over_window(GtkFileChooserAction action, std::function<void(GtkFileChooser*)> set_up,
                        Choice done) {
    run_on_main([parent = dialog_parent_, action, set_up = std::move(set_up),
                 done = std::move(done)]() mutable {
      if (parent->window == nullptr) {
        done(std::nullopt);
        return;
      }
      show_file_dialog(parent->window, action, set_up, std::move(done));
    });
  }

  // ---- the bridge

  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                gpointer self) {
    without_exceptions("A request from the page", [&] {
      static_cast<GtkWebWindow*>(self)->dispatch(
          message_text(webkit_javascript_result_get_js_value(result)));
    });
  }

  void dispatch(const std::string& text) {
    auto doc = JsonDocument::parse(text);
    if (!doc) {
      spdlog::warn("Ignored a message from the page that is not JSON: {}", doc.error().message);
      return;
    }
    auto id = message_id(doc->root());
    if (!id) {
      spdlog::warn("Ignored a message from the page without a request id");
      return;
    }
    if (!received_any_) {
      received_any_ = true;  // start-up time is measured up to here (bench/window_startup)
      spdlog::debug("First request from the page");
    }
    auto message = read_message(doc->root());
    if (!message) {
      post_resolve(scripts_, *id, false, "Invalid request: " + message.error().message);
      return;
    }
    host_.invoke(std::move(message->cmd), std::move(message->args_json),
                 [scripts = scripts_, id = *id](bool ok, std::string payload) {
                   post_resolve(scripts, id, ok, payload);
                 });
  }

  // ---- navigation

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self) {
    auto* window = static_cast<GtkWebWindow*>(self);
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
        return window->decide_navigation(WEBKIT_NAVIGATION_POLICY_DECISION(decision), false);
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        return window->decide_navigation(WEBKIT_NAVIGATION_POLICY_DECISION(decision), true);
      case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
        return decide_response(WEBKIT_RESPONSE_POLICY_DECISION(decision));
      default:
        return FALSE;
    }
  }

  // What the view cannot show is not saved as a download either.
  static gboolean decide_response(WebKitResponsePolicyDecision* decision) {
    if (webkit_response_policy_decision_is_mime_type_supported(decision)) return FALSE;
    webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
    return TRUE;
  }

  // Pages of the app load in place; a link the user opens in a new window (target "_blank",
  // or a control- or shift-click) with a web, mail or phone address goes to the system's
  // handler; everything else is refused.
  gboolean decide_navigation(WebKitNavigationPolicyDecision* decision, bool new_window) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(decision);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    std::string_view target = uri != nullptr ? uri : "";
    auto* policy = WEBKIT_POLICY_DECISION(decision);

    if (!new_window && is_app_uri(target)) {
      webkit_policy_decision_use(policy);
      return TRUE;
    }
    webkit_policy_decision_ignore(policy);
    if (opened_by_user(action, new_window) && opens_externally(target)) {
      open_with_system(window_, uri);
    } else {
      spdlog::info("Refused navigation to {}", target);
    }
    return TRUE;
  }

  static bool opened_by_user(WebKitNavigationAction* action, bool new_window) {
    if (!webkit_navigation_action_is_user_gesture(action)) return false;
    if (new_window) return true;
    if (webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED)
      return false;
    const guint modifiers = webkit_navigation_action_get_modifiers(action);
    return webkit_navigation_action_get_mouse_button(action) == 1 &&
           (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
  }

  // ---- life cycle

  static void on_view_close(WebKitWebView*, gpointer self) {
    auto* window = static_cast<GtkWebWindow*>(self);
    if (window->window_ != nullptr) gtk_widget_destroy(window->window_);
  }

  static void on_window_destroy(GtkWidget*, gpointer self) {
    auto* window = static_cast<GtkWebWindow*>(self);
    window->scripts_->detach();
    window->dialog_parent_->window = nullptr;
    window->window_ = nullptr;
    gtk_main_quit();
  }

  static void on_web_process_terminated(WebKitWebView* view,
                                        WebKitWebProcessTerminationReason reason, gpointer self) {
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    auto* window = static_cast<GtkWebWindow*>(self);
    // Start the page again, unless it keeps dying right after it starts.
    const auto now = std::chrono::steady_clock::now();
    const bool recent = now - window->last_restart_ < std::chrono::seconds(10);
    window->last_restart_ = now;
    if (recent) {
      spdlog::error("The page stopped again ({}); not restarting it", static_cast<int>(reason));
      return;
    }
    spdlog::error("The page stopped ({}); restarting it", static_cast<int>(reason));
    webkit_web_view_load_uri(view, kStartPage);
  }

  // ---- automation (WebKitGTK's WebDriver)

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer self) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "Pavonix");
    unsigned major = 0, minor = 0, micro = 0;
    std::sscanf(PAVONIX_VERSION, "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, major, minor, micro);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&on_create_web_view), self);
  }

  // The driver works in the one window there is.
  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer self) {
    return static_cast<GtkWebWindow*>(self)->view_;
  }

  WindowHost& host_;
  std::shared_ptr<PageScripts> scripts_;
  std::shared_ptr<DialogParent> dialog_parent_ = std::make_shared<DialogParent>();
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_manager_ = nullptr;
  WebKitWebView* view_ = nullptr;  // owned by window_
  GtkWidget* window_ = nullptr;
  std::chrono::steady_clock::time_point last_restart_{};
  bool received_any_ = false;
};

bool display_reachable() {
  // The application id names the window to the desktop (WM_CLASS, the Wayland app id), which
  // finds the launcher entry and the icon installed under the same name.
  g_set_prgname(kApplicationId);
  g_set_application_name("Pavonix");
  return gtk_init_check(nullptr, nullptr);
}

}  // namespace

}  // namespace pavonix::platform

// The module's entry points (see platform/window_module.hpp); nothing else is exported.
extern "C" __attribute__((visibility("default"))) pavonix::platform::Window* pavonix_window_create(
    const pavonix::platform::WindowOptions& options, pavonix::platform::WindowHost& host,
    std::string& error) {
  using namespace pavonix::platform;
  try {
    if (!display_reachable()) {
      error = "Cannot open a window: no display is available (run `pavonix serve` instead)";
      return nullptr;
    }
    return new GtkWebWindow(options, host);
  } catch (const std::exception& ex) {
    error = std::string("Cannot open a window: ") + ex.what();
    return nullptr;
  }
}

extern "C" __attribute__((visibility("default"))) void pavonix_window_error_dialog(
    const std::string& title, const std::string& message) {
  using namespace pavonix::platform;
  if (!display_reachable()) return;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_CLOSE, "%s", title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Pavonix");
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
}
