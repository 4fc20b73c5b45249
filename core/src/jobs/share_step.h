#pragma once
// After a Drive upload that asked for it: every item the upload made gets an anyone-with-link
// permission with the chosen role, and its link is kept in the task.
#include <string>

#include "job_env.h"
#include "task.h"

namespace vel {

// Label of a link role in the result text: "chỉnh sửa", "nhận xét" or "xem".
std::string share_role_label(const std::string& role);

// Shares every made item, one after another; never fails, and goes through all items even when
// the task is cancelled meanwhile. Returns the text appended to the upload's result.
std::string share_links(const JobEnv& env, Task& task, const std::string& role);

}  // namespace vel
