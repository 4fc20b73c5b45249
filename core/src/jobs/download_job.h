#pragma once
// The body of a download task: list the picked Drive items, walk their folders, plan a local
// target for every file, and fetch the plan as plain files or gathered into one zip or 7z.
#include <filesystem>
#include <string>

#include "download_req.h"
#include "job_env.h"
#include "task.h"

namespace vel {

// "{work_dir}/d{process id}-{task id}": where the archive branches stage files.
std::filesystem::path download_work_folder(const std::string& temp_dir, long pid, uint64_t task_id);

// Runs under the task runner; the result text becomes the task's result.
Result<std::string> download_job(const DlReq& rq, const JobEnv& env, const TaskPtr& task);

}  // namespace vel
