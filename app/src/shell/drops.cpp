// Files dragged onto the window. WebKitGTK keeps dropped paths from the page, so the shell reads
// them from GTK's drag signals and hands them to the page as events; drags that start inside the
// page, or that carry no files, are left to WebKit.
#include <nlohmann/json.hpp>

#include "shell.h"
#include "text.h"

namespace vel::shell {

struct Shell::DragState {
  enum class Phase { Idle, Peeking, Hovering, Dropping };
  Phase phase = Phase::Idle;
  guint leave_source = 0;
  GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
};

namespace {

using Phase = Shell::DragState::Phase;

bool carries_files(Shell* s, GdkDragContext* ctx) {
  if (gtk_drag_get_source_widget(ctx) != nullptr) return false;  // a drag inside the page
  for (GList* t = gdk_drag_context_list_targets(ctx); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == s->drag_->uri_list) return true;
  return false;
}

void cancel_leave(Shell* s) {
  if (s->drag_->leave_source) {
    g_source_remove(s->drag_->leave_source);
    s->drag_->leave_source = 0;
  }
}

gboolean on_motion(GtkWidget* w, GdkDragContext* ctx, gint, gint, guint time, gpointer self) {
  auto* s = static_cast<Shell*>(self);
  if (!carries_files(s, ctx)) return FALSE;
  cancel_leave(s);
  if (s->drag_->phase == Phase::Idle) {
    // The paths are only known once asked for; drag-enter waits for them.
    s->drag_->phase = Phase::Peeking;
    gtk_drag_get_data(w, ctx, s->drag_->uri_list, time);
  }
  gdk_drag_status(ctx, GDK_ACTION_COPY, time);
  return TRUE;
}

gboolean on_leave_later(gpointer self) {
  auto* s = static_cast<Shell*>(self);
  s->drag_->leave_source = 0;
  if (s->drag_->phase == Phase::Dropping) return G_SOURCE_REMOVE;
  const bool shown = s->drag_->phase == Phase::Hovering;
  s->drag_->phase = Phase::Idle;
  if (shown) s->deliver_drag_leave();
  return G_SOURCE_REMOVE;
}

void on_leave(GtkWidget* w, GdkDragContext* ctx, guint, gpointer self) {
  auto* s = static_cast<Shell*>(self);
  if (!carries_files(s, ctx)) return;
  g_signal_stop_emission_by_name(w, "drag-leave");
  // GTK sends a leave right before every drop; only a leave that no drop follows is real.
  cancel_leave(s);
  s->drag_->leave_source = g_idle_add(on_leave_later, s);
}

gboolean on_drop(GtkWidget* w, GdkDragContext* ctx, gint, gint, guint time, gpointer self) {
  auto* s = static_cast<Shell*>(self);
  if (!carries_files(s, ctx)) return FALSE;
  cancel_leave(s);
  s->drag_->phase = Phase::Dropping;
  gtk_drag_get_data(w, ctx, s->drag_->uri_list, time);
  return TRUE;
}

void on_data(GtkWidget* w, GdkDragContext* ctx, gint, gint, GtkSelectionData* sel, guint, guint time,
             gpointer self) {
  auto* s = static_cast<Shell*>(self);
  if (!carries_files(s, ctx)) return;
  g_signal_stop_emission_by_name(w, "drag-data-received");
  std::vector<std::string> uris;
  if (gchar** list = gtk_selection_data_get_uris(sel)) {
    for (gchar** u = list; *u; ++u) uris.emplace_back(*u);
    g_strfreev(list);
  }
  const auto paths = paths_from_uris(uris);
  switch (s->drag_->phase) {
    case Phase::Peeking:
      s->drag_->phase = Phase::Hovering;
      s->deliver_drag_enter(paths);
      break;
    case Phase::Dropping:
      s->drag_->phase = Phase::Idle;
      s->deliver_drop(paths);
      gtk_drag_finish(ctx, TRUE, FALSE, time);
      break;
    default:
      break;
  }
}

}  // namespace

std::vector<std::string> paths_from_uris(const std::vector<std::string>& uris) {
  std::vector<std::string> out;
  for (const auto& uri : uris) {
    gchar* file = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
    if (!file) continue;
    // Kept as the bytes the system gave: a name made valid would name another file.
    out.emplace_back(file);
    g_free(file);
  }
  return out;
}

std::string json_paths_payload(const std::vector<std::string>& paths) {
  // A name that is not UTF-8 cannot travel to the page and back unchanged; the page names it
  // in a refusal instead of working on whatever file the repaired name would point at.
  nlohmann::json good = nlohmann::json::array(), bad = nlohmann::json::array();
  for (const auto& p : paths) {
    if (is_valid_utf8(p)) good.push_back(p);
    else bad.push_back(display_utf8(p));
  }
  nlohmann::json out{{"paths", good}};
  if (!bad.empty()) out["bad"] = bad;
  return out.dump();
}

void Shell::attach_drops() {
  drag_ = new DragState();
  GtkWidget* w = GTK_WIDGET(view_);
  g_signal_connect(w, "drag-motion", G_CALLBACK(on_motion), this);
  g_signal_connect(w, "drag-leave", G_CALLBACK(on_leave), this);
  g_signal_connect(w, "drag-drop", G_CALLBACK(on_drop), this);
  g_signal_connect(w, "drag-data-received", G_CALLBACK(on_data), this);
}

void Shell::detach_drops() {
  if (!drag_) return;
  if (drag_->leave_source) g_source_remove(drag_->leave_source);
  delete drag_;
  drag_ = nullptr;
}

void Shell::deliver_drag_enter(const std::vector<std::string>& paths) {
  emit_on_main("drag-enter", json_paths_payload(paths));
}
void Shell::deliver_drag_leave() { emit_on_main("drag-leave", "null"); }
void Shell::deliver_drop(const std::vector<std::string>& paths) { emit_on_main("drag-drop", json_paths_payload(paths)); }

}  // namespace vel::shell
