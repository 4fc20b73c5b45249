#pragma once
// The send step of an upload: every file of the list to the destination (a Drive folder, Google
// Photos, a NAS folder) through the worker pool, and the one-line summary of what happened.
#include <string>
#include <vector>

#include "dest.h"
#include "job_env.h"
#include "local_files.h"
#include "task.h"

namespace vel {

Result<std::string> send_files(const std::vector<LocalFile>& files, const JobEnv& env, const TaskPtr& task,
                               const Dest& dest);

// "Xong: {ok} tệp ({size}){ · bỏ qua {skip} tệp {reason}}"
std::string send_summary(const Task& task, bool photos);

}  // namespace vel
