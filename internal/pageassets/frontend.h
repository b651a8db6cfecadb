// The page's files embedded in the program at build time: the output of the
// Vite build of `frontend` (its "dist" folder), generated into a table by
// the build (target pageassets_frontend). The table never changes while the
// program runs.
#pragma once

#include "pageassets/files.h"

namespace pageassets {

// The embedded page files; "index.html" answers "/".
const Files& frontendAssets();

}  // namespace pageassets
