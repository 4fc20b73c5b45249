'use strict';
// The destination picker shared by the upload views: Drive folder, Photos album or NAS folder.
