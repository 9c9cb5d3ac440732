#include "skillfiles/folder_watch.hpp"

#include <gio/gio.h>
#include <spdlog/spdlog.h>

#include "skillfiles/folder_skills.hpp"

namespace pavonix::skillfiles {

namespace fs = std::filesystem;

// Everything the watch's thread owns: its own main context (so it needs no other loop to run),
// the monitors of the last reading, and the timer that lets a burst of changes settle.
struct FolderWatch::Loop {
  FolderWatch::Roots roots;
  FolderWatch::Publish publish;
  std::chrono::milliseconds settle;
  GMainContext* context = g_main_context_new();
  GMainLoop* main_loop = g_main_loop_new(context, FALSE);
  std::vector<GFileMonitor*> monitors;
  GSource* timer = nullptr;

  ~Loop() {
    drop_monitors();
    if (timer) g_source_unref(timer);
    g_main_loop_unref(main_loop);
    g_main_context_unref(context);
  }

  void drop_monitors() {
    for (GFileMonitor* monitor : monitors) {
      g_signal_handlers_disconnect_by_data(monitor, this);
      g_file_monitor_cancel(monitor);
      g_object_unref(monitor);
    }
    monitors.clear();
  }

  void watch(const fs::path& folder) {
    GFile* file = g_file_new_for_path(folder.c_str());
    GError* error = nullptr;
    GFileMonitor* monitor =
        g_file_monitor_directory(file, G_FILE_MONITOR_WATCH_MOVES, nullptr, &error);
    g_object_unref(file);
    if (!monitor) {
      spdlog::warn("Cannot watch the skill folder {}: {}", folder.string(), error->message);
      g_error_free(error);
      return;
    }
    g_signal_connect(monitor, "changed", G_CALLBACK(on_changed), this);
    monitors.push_back(monitor);
  }

  // The roots, or for one that does not exist yet the nearest folder above it that does, so
  // that its making is seen; then every folder under them, so that a SKILL.md appearing in a
  // folder that had none is seen too. Watched before reading, so no change falls between.
  void watch_all(const std::vector<fs::path>& roots) {
    drop_monitors();
    for (const auto& root : roots) {
      fs::path existing = root;
      std::error_code ec;
      while (!fs::is_directory(existing, ec) && existing.has_relative_path()) {
        existing = existing.parent_path();
      }
      if (fs::is_directory(existing, ec)) watch(existing);
    }
    for (const auto& folder : folders_under(roots)) watch(folder);
  }

  void read_now() {
    const auto current_roots = roots();
    watch_all(current_roots);
    publish(read_skill_folders(current_roots));
  }

  void read_soon() {
    if (timer) {
      g_source_destroy(timer);
      g_source_unref(timer);
    }
    timer = g_timeout_source_new(static_cast<guint>(settle.count()));
    g_source_set_callback(timer, on_settled, this, nullptr);
    g_source_attach(timer, context);
  }

  static void on_changed(GFileMonitor*, GFile*, GFile*, GFileMonitorEvent event, gpointer data) {
    // Attribute changes (a file's times read by someone) change no skill.
    if (event == G_FILE_MONITOR_EVENT_ATTRIBUTE_CHANGED) return;
    static_cast<Loop*>(data)->read_soon();
  }

  static gboolean on_settled(gpointer data) {
    auto* loop = static_cast<Loop*>(data);
    g_source_unref(loop->timer);
    loop->timer = nullptr;
    loop->read_now();
    return G_SOURCE_REMOVE;
  }

  static gboolean on_rescan(gpointer data) {
    static_cast<Loop*>(data)->read_soon();
    return G_SOURCE_REMOVE;
  }

  static gboolean on_quit(gpointer data) {
    g_main_loop_quit(static_cast<Loop*>(data)->main_loop);
    return G_SOURCE_REMOVE;
  }

  void run() {
    g_main_context_push_thread_default(context);
    read_now();
    g_main_loop_run(main_loop);
    drop_monitors();
    g_main_context_pop_thread_default(context);
  }

  // Runs `callback` on the watch's thread (a source attached before the loop runs still runs).
  void post(GSourceFunc callback) {
    GSource* source = g_idle_source_new();
    g_source_set_callback(source, callback, this, nullptr);
    g_source_attach(source, context);
    g_source_unref(source);
  }
};

FolderWatch::FolderWatch(Roots roots, Publish publish, std::chrono::milliseconds settle)
    : loop_(std::make_unique<Loop>()) {
  loop_->roots = std::move(roots);
  loop_->publish = std::move(publish);
  loop_->settle = settle;
  thread_ = std::jthread([loop = loop_.get()] { loop->run(); });
}

FolderWatch::~FolderWatch() {
  loop_->post(Loop::on_quit);
  thread_.join();
}

void FolderWatch::rescan() {
  loop_->post(Loop::on_rescan);
}

}  // namespace pavonix::skillfiles
