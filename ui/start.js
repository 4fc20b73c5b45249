'use strict';
// The last statement of the page script: every view above has been defined by now.
start();
