// The program: builds the shared state, opens the window and runs the loop until the
// application ends. Start-up failures end with exit code 101.
#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string_view>

#include "open_files.h"
#include "page_assets.h"
#include "page_files.h"
#include "shell.h"
#include "startup.h"
#include "test_task.h"

namespace {

constexpr int kStartFailed = 101;

// What must hold of the embedded page before anything is shown: every page file decodes.
bool check_context() {
  for (const char* key : {"/index.html", "/app.css", "/app.js", "/pipe.js", "/logo.png"})
    if (!vel::shell::load_asset(key)) return false;
  return !vel::shell::bridge_js.empty() && !vel::shell::icon_png.empty();
}

void* context_thread(void* out) {
  *static_cast<bool*>(out) = check_context();
  return nullptr;
}

[[noreturn]] void start_failed(const char* why) {
  std::fprintf(stderr, "không khởi động được Velantra: %s\n", why);
  std::fflush(stderr);
  std::_Exit(kStartFailed);
}

// A second start on the same data folder would run every schedule twice and write its own copy
// of the settings and pairs over the first one's: it says so and ends before touching anything.
[[noreturn]] void already_running(bool automation, int* argc, char*** argv) {
  constexpr const char* kText = "Velantra đang chạy rồi.";
  std::fprintf(stderr, "%s\n", kText);
  std::fflush(stderr);
  if (!automation && gtk_init_check(argc, argv)) {
    GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", kText);
    gtk_window_set_title(GTK_WINDOW(box), "Velantra");
    gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
  }
  std::_Exit(kStartFailed);
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread: the soft open-file limit up to the hard one, and the transfers' budget
  // sized from it. The programs we start get the old limit back.
  (void)vel::raise_open_file_limit();

  vel::shell::ShellOptions opt;
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--automation") opt.automation = true;

  // The embedded context is checked on a thread with a roomy stack, as the decoders may need it.
  bool context_ok = false;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t th;
  if (pthread_create(&th, &attr, context_thread, &context_ok) != 0) start_failed("unable to create thread with 8MiB stack");
  pthread_join(th, nullptr);
  pthread_attr_destroy(&attr);
  if (!context_ok) start_failed("the embedded page failed during creation");

  // Taken before the window opens and before anything reads or writes the data folder.
  const std::filesystem::path data = vel::resolve_data_dir();
  std::error_code ec;
  std::filesystem::create_directories(data, ec);
  if (vel::lock_data_dir(data) == vel::DataLock::Busy) already_running(opt.automation, &argc, &argv);

  if (!gtk_init_check(&argc, &argv)) start_failed("không mở được màn hình");

  vel::shell::Shell shell(opt);
  shell.install_hooks();
  shell.open_window();
  if (opt.automation) vel::shell::maybe_use_memory_keychain();
  try {
    vel::StartupEnv env = vel::default_startup_env();
    env.data_dir = data;
    vel::AppPtr app = vel::build_app_state(env);
    if (!app) start_failed("không tạo được trạng thái ứng dụng");
    shell.set_app(app);
    if (opt.automation) vel::shell::maybe_start_test_task(*app);
  } catch (const std::exception& e) {
    start_failed(e.what());
  }

  const int code = shell.run();
  // Workers may still be winding down after a quit; the process ends here without waiting for
  // them or running global destructors under their feet.
  std::fflush(nullptr);
  std::_Exit(code);
}
