// The transfer panel above the task list draws from this script; it arrives together with the
// task list view. Until then the page loads it and it publishes nothing.
'use strict';
