#pragma once
// Each area of the program gives the command table the bodies it has built.
#include "commands.h"

namespace vel::cmd {

void install_core_commands(CommandTable& t);  // boot, quit, open_url, cfg_set
void install_task_commands(CommandTable& t);  // tasks and the task_ commands
void install_pack_commands(CommandTable& t);  // rar_found
void install_upload_commands(CommandTable& t);  // start_upload
void install_download_commands(CommandTable& t);  // start_download
void install_local_commands(CommandTable& t);  // pick, reveal, local_ls, local_mkdir, measure, volumes
void install_account_commands(CommandTable& t);  // login_start, login_poll, me, logout
void install_google_commands(CommandTable& t);  // albums, drive_ls, drive_mkdir
void install_fm_commands(CommandTable& t);  // fm_list, drive_quota, rename, star, trash, restore, delete
void install_fm_move_commands(CommandTable& t);  // fm_move, fm_copy
void install_share_commands(CommandTable& t);  // share_info, share_set, share_perm, task_share
void install_update_commands(CommandTable& t);  // upd_check, upd_install
void install_sync_commands(CommandTable& t);  // sync_list, sync_save, sync_del, sync_toggle
void install_sync_run_command(CommandTable& t);  // sync_run

}  // namespace vel::cmd
