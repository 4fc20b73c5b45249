#pragma once
// The body of an upload task: scan what was chosen, pack it when asked, send it, clean up the
// work folder, and share what was made in Drive when asked.
#include <filesystem>
#include <string>

#include "job_env.h"
#include "task.h"
#include "upload_req.h"
#include "work_folder.h"

namespace vel {

// "{work_dir}/t{task id}-{process id}": the folder a packed upload writes its archive into.
std::filesystem::path upload_work_folder(const std::string& temp_dir, uint64_t task_id, long pid);

// Runs under the task runner; the result text becomes the task's result.
Result<std::string> upload_job(const UpReq& req, const JobEnv& env, const TaskPtr& task);

}  // namespace vel
