// The native file panel. A command body waits on a worker thread while the panel runs on the
// main loop, so the window keeps drawing and answering meanwhile.
#include <future>
#include <memory>

#include "shell.h"

namespace vel::shell {

namespace {

struct PickCall {
  GtkWindow* parent;
  std::string kind;
  std::optional<std::string> title;
  std::promise<std::vector<std::string>> done;
};

std::vector<std::string> chosen_paths(GtkFileChooser* chooser) {
  std::vector<std::string> out;
  GSList* files = gtk_file_chooser_get_files(chooser);
  for (GSList* f = files; f; f = f->next) {
    // Items that are not local files (a remote location the panel offers) have no path.
    // The bytes as the system gave them; the command refuses a name that is not UTF-8.
    if (gchar* path = g_file_get_path(G_FILE(f->data))) {
      out.emplace_back(path);
      g_free(path);
    }
  }
  g_slist_free_full(files, g_object_unref);
  return out;
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer p) {
  auto* call = static_cast<PickCall*>(p);
  std::vector<std::string> paths;
  if (response == GTK_RESPONSE_ACCEPT) paths = chosen_paths(GTK_FILE_CHOOSER(dialog));
  call->done.set_value(std::move(paths));
  delete call;
  g_object_unref(dialog);
}

gboolean show_panel(gpointer p) {
  auto* call = static_cast<PickCall*>(p);
  const bool files = call->kind == "files";
  const bool several = files || call->kind == "folders";
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      call->title ? call->title->c_str() : nullptr, call->parent,
      files ? GTK_FILE_CHOOSER_ACTION_OPEN : GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), several);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), call);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  return G_SOURCE_REMOVE;
}

}  // namespace

std::vector<std::string> run_picker(GtkWindow* parent, const std::string& kind,
                                    const std::optional<std::string>& title) {
  auto* call = new PickCall{parent, kind, title, {}};
  auto result = call->done.get_future();
  g_main_context_invoke(nullptr, show_panel, call);
  return result.get();
}

}  // namespace vel::shell
