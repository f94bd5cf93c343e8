// The verification screen and the report drawing shared with other screens.
"use strict";
