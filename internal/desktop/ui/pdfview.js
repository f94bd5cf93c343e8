// PDF drawing: the scrolling viewer and the two lower functions of the positioning dialog.
"use strict";
