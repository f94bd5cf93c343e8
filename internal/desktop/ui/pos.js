// Filled by the signing screens.
"use strict";
