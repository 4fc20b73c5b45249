'use strict';
// The task list ("Tác vụ"): one card per task of the core, the transfer panel above them.
