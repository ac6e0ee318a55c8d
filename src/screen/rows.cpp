// Row numbers to layers, and the owners' paint functions of the Paint layers.
#include "screen/rows.h"

#include "core/api.h"


namespace {
// Inverts the layer table at compile time, so that finding a row's layer is one array read, and
// looks up the paint function of a layer. Row 23, for example, gives layer 0.
struct row_index {
    int8_t z[k_overlay_rows];
    constexpr row_index() : z{} {
        for (int r = 0; r < k_overlay_rows; r++) z[r] = -1;
        for (int i = 0; i < k_overlay_layers; i++)
            if (k_layer_defs[i].row >= 0) z[k_layer_defs[i].row] = (int8_t)i;
    }
};
constexpr row_index k_rows;
// 56 layers share the 56 rows, so a row used twice leaves another without a layer and also stops
// the build.
static_assert([] {
    for (int r = 0; r < k_overlay_rows; r++)
        if (k_rows.z[r] < 0) return false;
    return true;
}(), "every row names a layer");
} // namespace

int rows_layer_of(int row) {
    if (row < 0 || row >= k_overlay_rows) return -1;
    return k_rows.z[row];
}

overlay_paint_fn rows_paint_of(int z) {
    if (z < 0 || z >= k_overlay_layers) return nullptr;
    const int id = k_layer_defs[z].paint;
    return id < OVP_COUNT ? overlay_paints[id] : nullptr;
}
