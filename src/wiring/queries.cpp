// What the core's screen queries must know of the screens the features draw.
#include "core/context.h"
#include "files/newfolder.h"

namespace {
using shown_fn = int (*)();
} // namespace

// New Folder's box sits over the browser's rows: no row is selected under it.
constinit const shown_fn context_fsel_covered = newfolder_shown;
