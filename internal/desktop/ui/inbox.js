// Filled by the settings and workflow screens.
"use strict";
