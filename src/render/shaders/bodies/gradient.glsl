// ---- Temporal gradient -------------------------------------------------------
// One invocation per 3 x 3 pixel tile. The gradient that adapts the temporal
// blend is 0 over the whole tile grid: A-SVGF then keeps the blend weight as
// it is and only caps the stored history length at 1 / alpha, so history
// never outgrows what the blend weight can forget.

void main() {
  uvec2 tile = balancedInvocation();
  ivec2 dim = gradDim();
  if (tile.x >= uint(dim.x) || tile.y >= uint(dim.y)) return;
  gradStore(tile, 0.0);
}
