// ---------------------------------------------------------------------------
// KELVO shared shader header.
//
// Every compute pass is assembled as: the version and extension lines, the
// pass's own define lines, the local size (8 x 8 x 1), this header, the domain
// pieces its body lists, then the body with its main. The sections below come
// in a fixed order because later ones call earlier ones. A define that a pass
// does not set hides whatever it gates, so each pipeline's reflected
// descriptor layout holds only the bindings that pass uses.
// ---------------------------------------------------------------------------

const float PI = 3.14159265359;
const uint INVALID = 0xffffffffu;
